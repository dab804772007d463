// SPDX-License-Identifier: GPL-2.0-or-later
#include "lava/job.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "base/layout.hpp"
#include "base/sys.hpp"
#include "base/text.hpp"
#include "base/tool.hpp"
#include "vm/run_on_kernel.hpp"

namespace fs = std::filesystem;

namespace dkc {

namespace {

// Runs a tool of the tree beside the others; its standard output and error
// are kept in files of dir.
struct Step {
  std::string out;
  std::string err;
  std::optional<Process> process;
  Exit exit;
  std::string output() const { return read_file(out).value_or(""); }
  std::string errors() const { return read_file(err).value_or(""); }
};

void start(Step& s, const std::vector<std::string>& argv, const std::string& dir,
           const std::string& name, bool keep_stderr = true) {
  s.out = dir + "/" + name + ".out";
  s.err = keep_stderr ? dir + "/" + name + ".err" : "";
  Spawn spawn;
  spawn.argv = argv;
  spawn.stdout_path = s.out;
  spawn.stderr_path = s.err;
  s.process.emplace(spawn);
}

Exit finish(Step& s) {
  if (!s.process) throw std::logic_error("a step finished that was never started");
  s.exit = s.process->wait();
  return s.exit;
}

void check_readable(const std::string& kernel) {
  struct stat st = {};
  if (::stat(kernel.c_str(), &st) != 0) throw Fail(kernel + ": no such file");
  if (!S_ISREG(st.st_mode) || ::access(kernel.c_str(), R_OK) != 0)
    throw Fail(kernel + ": not a readable file");
}

// A target's qemu device, which a kernel of its own needs.
const Vm& vm_of(const Target& target) {
  if (!target.vm)
    throw Fail("target " + target.name + " has no qemu device (it has no kernel of its own)");
  return *target.vm;
}

// The kernel's target, one with a qemu device of lava/devices that boots it.
const Target& target_of(const Targets& targets, const JobOptions& o) {
  const std::vector<std::uint8_t> header = read_head(o.kernel, 4096);
  const Target* target = o.target.empty() ? targets.image_target(header) : targets.find(o.target);
  if (!target)
    throw Fail(o.kernel + ": not a kernel image of any target (" + targets.names() + ")");
  vm_of(*target);
  if (!target->lava)
    throw Fail("target " + target->name +
               " has no LAVA qemu device (lava/devices has none for it)");
  // A kind of kernel that boots only on a machine of its own (arm64's 16K
  // pages) would hang on the target's device.
  if (const Machine* m = targets.image_machine(header))
    throw Fail(o.kernel + " boots on machine " + m->name + ", which the qemu-" + target->name +
               " device of lava/devices is not");
  return *target;
}

// What goes into the ramdisk, made at once: what qemu is given (the
// runner's choice, the inflated kernel where the target boots one), the
// target's static busybox from Debian's package (unpacked into the cache,
// never installed), and the builds of the check.
struct Parts {
  std::string boot, busybox;
};

// The tool's command line with args after it.
std::vector<std::string> tool(const Layout& here, const std::string& name,
                              const std::vector<std::string>& args) {
  std::vector<std::string> argv = here.command(name);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// What qemu boots: the runner's choice, in process (the PVH kernel is
// inflated once into the cache).
std::string boot_of(const Targets& targets, const Target& target, const std::string& kernel) {
  if (!vm_of(target).pvh) return kernel;
  try {
    return boot_image(kernel, targets, default_cache_dir());
  } catch (const std::exception& e) {
    throw Fail(e.what());
  }
}

Parts make_parts(const Layout& here, const Targets& targets, const Target& target,
                 const std::vector<std::string>& abis, const std::string& kernel,
                 const std::string& busybox_dir, const std::string& work) {
  Step busybox_step;
  if (busybox_dir.empty())
    start(busybox_step,
          tool(here, "kernel-matrix",
               {"--unpack", "busybox-static:" + target.deb, "--line", "6.1,6.12"}),
          work, "busybox");
  // The target's own build first, with its try-exec and no-kill-detach;
  // installed, they are prebuilt.
  std::vector<std::string> builds;
  if (!here.installed) builds.push_back(target.name);
  for (const auto& abi : abis)
    if (!here.installed && std::find(builds.begin(), builds.end(), abi) == builds.end())
      builds.push_back(abi);
  std::vector<Step> build_steps(builds.size());
  for (std::size_t i = 0; i < builds.size(); i++) {
    std::vector<std::string> argv = tool(here, "build-abi", {builds[i]});
    if (builds[i] == target.name)
      argv.insert(argv.end(), {"detach-kill-check", "try-exec", "no-kill-detach"});
    else
      argv.emplace_back("detach-kill-check");
    start(build_steps[i], argv, work, "build-" + builds[i], false);
  }
  Parts p{kernel, ""};
  try {
    p.boot = boot_of(targets, target, kernel);
  } catch (const Fail&) {
    for (auto& s : build_steps) finish(s);
    if (busybox_step.process) finish(busybox_step);
    throw;
  }
  const bool have_busybox = !busybox_step.process || finish(busybox_step).ok();
  for (auto& s : build_steps) finish(s);
  if (!have_busybox)
    throw Fail("no busybox-static for " + target.deb + ": " +
               without_prefix(last_line(busybox_step.errors()), "kernel-matrix: "));
  const std::string unpacked = busybox_step.process ? trim_end(busybox_step.output()) : busybox_dir;
  // In /bin up to bookworm, in /usr/bin from trixie.
  p.busybox = unpacked + "/bin/busybox";
  if (!fs::is_regular_file(p.busybox)) p.busybox = unpacked + "/usr/bin/busybox";
  if (!fs::is_regular_file(p.busybox))
    throw Fail("busybox-static:" + target.deb + " has no bin/busybox or usr/bin/busybox");
  for (std::size_t i = 0; i < builds.size(); i++)
    if (!build_steps[i].exit.ok()) throw Fail("cannot build the " + builds[i] + " programs");
  return p;
}

// The shared ramdisk in out, as a hard link (a copy across filesystems).
std::string link_ramdisk(const std::string& made, const std::string& out) {
  std::string ramdisk = out + "/ramdisk.cpio";
  std::error_code ec;
  if (fs::equivalent(made, ramdisk, ec)) return ramdisk;
  fs::remove(ramdisk, ec);
  fs::create_hard_link(made, ramdisk, ec);
  if (ec) fs::copy_file(made, ramdisk, fs::copy_options::overwrite_existing, ec);
  if (ec) throw Fail("cannot put " + made + " into " + out + ": " + ec.message());
  return ramdisk;
}

// The out folder, made, as an absolute path.
std::string out_dir(const Layout& here, const std::string& wanted) {
  // Nothing is written beside an installed program: the user's cache then.
  const std::string fallback =
      here.installed ? default_cache_dir() + "/lava" : here.data + "/build/lava";
  std::string out = wanted.empty() ? fallback : wanted;
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec || !fs::is_directory(out)) throw Fail("cannot make " + out);
  out = fs::absolute(out).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string write_ramdisk(const Layout& here, const Target& target,
                          const std::vector<std::string>& abis, const Parts& parts,
                          const std::string& work, const std::string& out) {
  const fs::path built = here.guests;
  std::vector<std::pair<std::string, std::string>> programs;
  programs.reserve(abis.size() + 3);
  for (const auto& abi : abis)
    programs.emplace_back((built / abi / "detach-kill-check").string(),
                          "usr/bin/detach-kill-check-" + abi);
  // The target's own build where its package puts it, for a job that runs
  // the installed check (no ABIS).
  for (const char* prog : {"detach-kill-check", "try-exec", "no-kill-detach"})
    programs.emplace_back((built / target.name / prog).string(), std::string("usr/bin/") + prog);
  std::string ramdisk = out + "/ramdisk.cpio";
  try {
    pack_ramdisk(work, parts.busybox, programs, ramdisk);
  } catch (const std::exception& e) {
    throw Fail(e.what());
  }
  return ramdisk;
}

// The kernel beside the ramdisk, for a job that fetches both from
// url_base: a hard link where out is on the kernel's filesystem, a copy
// otherwise.
void serve_from(LavaJob& job, const std::string& boot, const std::string& out,
                const std::string& url_base) {
  const fs::path served = fs::path(out) / fs::path(boot).filename();
  std::error_code ec;
  fs::remove(served, ec);
  fs::create_hard_link(boot, served, ec);
  if (ec) fs::copy_file(boot, served, fs::copy_options::overwrite_existing, ec);
  if (ec) throw Fail("cannot put " + boot + " into " + out + ": " + ec.message());
  std::string base = url_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  job.kernel_url = base + "/" + served.filename().string();
  job.ramdisk_url = base + "/ramdisk.cpio";
}

}  // namespace

std::string Ramdisks::find(const std::string& key) {
  const std::lock_guard<std::mutex> hold(mu_);
  const auto it = made_.find(key);
  return it == made_.end() ? "" : it->second;
}

void Ramdisks::keep(const std::string& key, const std::string& path) {
  const std::lock_guard<std::mutex> hold(mu_);
  made_.emplace(key, path);
}

std::string lava_job(const Targets& targets, const JobOptions& o, Ramdisks* shared) {
  check_readable(o.kernel);
  const fs::path top = fs::path(targets.dir()).parent_path();
  const Target& target = target_of(targets, o);
  JobRequest req = o.request;
  if (req.abis.empty()) req.abis = vm_of(target).abis;
  for (const char* tool : {"cpio", "strip"})
    if (!have_program(tool))
      throw Fail(std::string(tool) + " not found (apt-get install cpio binutils)");
  const std::string kernel = fs::absolute(o.kernel).lexically_normal().string();
  std::string release = fs::path(kernel).filename().string();
  if (release.rfind("vmlinux-", 0) == 0 || release.rfind("vmlinuz-", 0) == 0) release.erase(0, 8);

  const TempDir work;
  const Layout& here = layout();
  const std::string out = out_dir(here, o.out);
  const std::string key = target.name + ":" + join(req.abis, ",");
  const std::string made = shared ? shared->find(key) : "";
  Parts parts;
  std::string ramdisk;
  if (!made.empty()) {
    parts.boot = boot_of(targets, target, kernel);
    ramdisk = link_ramdisk(made, out);
  } else {
    parts = make_parts(here, targets, target, req.abis, kernel, o.busybox_dir, work.path());
    ramdisk = write_ramdisk(here, target, req.abis, parts, work.path(), out);
    if (shared) shared->keep(key, ramdisk);
  }
  YAML::Node definition;
  if (req.git.empty()) {
    try {
      definition = inline_definition((top / "lava" / "detach-kill-check.yaml").string());
    } catch (const std::exception& e) {
      throw Fail(e.what());
    }
  }
  LavaJob job = make_job(target, req, release, parts.boot, ramdisk, definition);
  job.device_type = o.device_type;
  if (!o.url_base.empty()) serve_from(job, parts.boot, out, o.url_base);
  return write_job(job);
}

}  // namespace dkc
