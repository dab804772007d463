// SPDX-License-Identifier: GPL-2.0-or-later
// tools/run-on-kernel: boots a kernel image in qemu with a small initramfs
// that runs the check in every ABI of the kernel's target and prints a KTAP
// report.
#include "vm/run_on_kernel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>

#include "base/cpio.hpp"
#include "base/sys.hpp"
#include "base/text.hpp"
#include "base/tool.hpp"
#include "guest/report_frame.hpp"
#include "targets/targets.hpp"
#include "vm/builds.hpp"
#include "vm/image.hpp"
#include "vm/qemu.hpp"

namespace fs = std::filesystem;

namespace dkc {

namespace {

// A VM whose console stays empty this long boots a kernel that does not
// drive the machine's console: the slowest first console output measured
// here under load, many times over.
constexpr int silence_seconds = 30;

volatile std::sig_atomic_t interrupted = 0;
void on_signal(int) { interrupted = 1; }

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// The value after "KEY " on the report's first line that has it.
std::optional<std::string> value_of(const std::vector<std::string>& report,
                                    const std::string& key) {
  for (const auto& l : report)
    if (starts_with(l, key)) return l.substr(key.size());
  return std::nullopt;
}

// The report's "line" texts of one build, between its begin and its end.
std::vector<std::string> lines_of(const std::vector<std::string>& report, const std::string& abi) {
  std::vector<std::string> out;
  bool in = false;
  for (const auto& l : report) {
    if (!in) {
      in = l == "begin " + abi;
      continue;
    }
    if (starts_with(l, "line ")) out.push_back(l.substr(5));
    if (starts_with(l, "end " + abi + " ")) in = false;
  }
  return out;
}

std::string last_line(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  const std::size_t nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

std::string basename_of(const std::string& p) { return fs::path(p).filename().string(); }
std::string dirname_of(const std::string& p) {
  const std::string d = fs::path(p).parent_path().string();
  return d.empty() ? "." : d;
}

// Copies the work folder's logs to --keep DIR whatever way the run ends.
struct KeepLogs {
  std::string work;
  std::string keep;
  ~KeepLogs() {
    if (keep.empty() || work.empty()) return;
    std::error_code ec;
    fs::create_directories(keep, ec);
    for (const auto& e : fs::directory_iterator(work, ec))
      if (e.path().extension() == ".log")
        fs::copy_file(e.path(), fs::path(keep) / e.path().filename(),
                      fs::copy_options::overwrite_existing, ec);
  }
};

std::string nonce_hex() {
  Fd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  unsigned char b[12];
  if (!fd || ::read(fd.get(), b, sizeof b) != static_cast<ssize_t>(sizeof b)) return "";
  std::string out;
  char hex[3];
  for (const unsigned char c : b) {
    std::snprintf(hex, sizeof hex, "%02x", c);
    out += hex;
  }
  return out;
}

}  // namespace

RunVerdict verdict(const std::vector<std::string>& report, const RunFacts& f) {
  RunVerdict v;
  // Every ABI needs a verdict, or the reason it could not run on this
  // kernel (an x86_64 kernel built without IA32 emulation runs no i386
  // program).
  int ran = 0;
  for (const auto& abi : f.abis) {
    const std::string end = value_of(report, "end " + abi + " ").value_or("");
    if (end == "exit 125") {
      if (!f.fault) ++ran;
    } else if (starts_with(end, "exit") || starts_with(end, "signal")) {
      ++ran;
    } else if (!starts_with(end, "noexec")) {
      v.error = "the " + abi + " check gave no verdict within the init's limit";
      return v;
    }
  }
  if (ran == 0) {
    std::string why;
    for (const auto& l : report)
      if (starts_with(l, "end ") && l.find(" noexec ") != std::string::npos) {
        why = l.substr(l.find(" noexec ") + 8);
        break;
      }
    // Or the fault view's own word for why it cannot start (a kernel
    // without seccomp filters).
    for (const auto& abi : f.abis) {
      if (!why.empty()) break;
      for (const auto& l : lines_of(report, abi))
        if (starts_with(l, "no-kill-detach: ")) {
          why = l.substr(16);
          break;
        }
    }
    v.error = "this kernel could run none of the checks: " + why;
    return v;
  }
  std::string release;
  if (auto r = value_of(report, "release ")) release = r->substr(0, r->find(' '));
  std::ostringstream k;
  k << "KTAP version 1\n1.." << f.abis.size() << "\n";
  k << "# kernel release: " << release << " (" << f.target << ")\n";
  k << "# boot: " << f.how << ", " << f.smp << " CPUs"
    << (f.machine.empty() ? "" : ", machine " + f.machine) << "\n";
  char took[32];
  std::snprintf(took, sizeof took, "%ld.%03ld", f.took_ms / 1000, f.took_ms % 1000);
  k << "# boot to verdict: " << took << " s\n";
  if (f.fault) k << "# simulated: detaches that name SIGKILL are no-ops (no-kill-detach)\n";
  int n = 0;
  for (const auto& abi : f.abis) {
    ++n;
    const auto lines = lines_of(report, abi);
    for (const auto& l : lines) k << "# " << abi << ": " << l << "\n";
    const std::string end = value_of(report, "end " + abi + " ").value_or("");
    const std::string passed = value_of(report, "passed " + abi + " ").value_or("");
    const std::string test = std::to_string(n) + " detach-kill-check " + abi;
    if (end == "exit 0") {
      if (f.repeat != 1) k << "# " << abi << ": " << passed << " passed\n";
      k << "ok " << test << "\n";
    } else if (starts_with(end, "noexec")) {
      k << "ok " << test << " # SKIP this kernel cannot run it: " << end.substr(7) << "\n";
    } else if (end == "exit 125" && f.fault) {
      // The fault view's word for a program this kernel cannot start (the
      // check itself exits 0 or 1).
      std::string why;
      for (const auto& l : lines)
        if (starts_with(l, "no-kill-detach: ")) {
          why = l.substr(16);
          break;
        }
      k << "ok " << test << " # SKIP this kernel cannot run it: " << why << "\n";
    } else {
      if (f.repeat != 1 && end != "exit 125")
        k << "# " << abi << ": " << passed << " passed, run "
          << std::strtol(passed.substr(0, passed.find('/')).c_str(), nullptr, 10) + 1
          << " failed\n";
      k << "# " << abi << ": " << end << "\n";
      k << "not ok " << test << "\n";
      v.status = 1;
    }
  }
  v.ktap = k.str();
  return v;
}

int run_on_kernel(const RunOptions& o) {
  const auto die = [&](const std::string& what) { return Fail(what, o.bisect ? 125 : 2); };
  std::string kernel = o.kernel;
  const Targets targets = Targets::load(Targets::default_dir());
  const std::string root = tree_root(targets);
  if (!o.src.empty()) {
    if (!kernel.empty())
      throw die(std::string("--build takes the tree, not an image: ") + run_on_kernel_usage);
    std::vector<std::string> cmd = {root + "/tools/build-kernel"};
    if (o.bisect) cmd.emplace_back("--bisect");
    cmd.insert(cmd.end(), {"--cache", o.cache});
    if (!o.target.empty()) cmd.insert(cmd.end(), {"--target", o.target});
    if (!o.config.empty()) cmd.insert(cmd.end(), {"--config", o.config});
    if (!o.jobs.empty()) cmd.insert(cmd.end(), {"-j", o.jobs});
    cmd.push_back(o.src);
    // Its progress on standard error; the image is its last line.
    const TempDir tmp;
    Spawn s;
    s.argv = cmd;
    s.stdout_path = tmp.path() + "/image";
    Process build(s);
    const Exit e = build.wait();
    if (interrupted) return 130;
    kernel = last_line(read_file(s.stdout_path).value_or(""));
    if (!e.ok() || kernel.empty()) return o.bisect ? 125 : 2;
  } else if (!o.target.empty() || !o.config.empty() || !o.jobs.empty()) {
    throw die("--target, --config and -j go with --build");
  }
  if (kernel.empty()) throw die(run_on_kernel_usage);
  const int repeat = o.repeat.value_or(1);
  // A stalled check ends itself after a second.
  const long limit = o.timeout.value_or(120 + repeat);

  std::error_code ec;
  if (!fs::exists(kernel, ec)) throw die(kernel + ": no such file");
  if (!fs::is_regular_file(kernel, ec) || ::access(kernel.c_str(), R_OK) != 0)
    throw die(kernel + ": not a readable file");
  const Machine* machine = nullptr;
  if (!o.machine.empty()) {
    machine = targets.find_machine(o.machine);
    if (!machine)
      throw die("--machine: unknown machine '" + o.machine + "' (" + targets.machine_names() + ")");
  }
  if (!o.dtb.empty()) {
    if (!fs::exists(o.dtb, ec)) throw die("--dtb: " + o.dtb + ": no such file");
    if (!fs::is_regular_file(o.dtb, ec) || ::access(o.dtb.c_str(), R_OK) != 0)
      throw die("--dtb: " + o.dtb + ": not a readable file");
  }
  // Where a machine's device tree is looked for.
  const std::string beside = dirname_of(kernel);
  std::optional<TempDir> work_dir;
  try {
    work_dir.emplace();
  } catch (const std::exception&) {
    throw die("cannot make a work folder");
  }
  const std::string work = work_dir->path();
  const KeepLogs keep{work, o.keep};

  // The header tells most; the whole file is read only where it is needed
  // (an arm64 Image is tens of MB).
  std::uintmax_t size = fs::file_size(kernel, ec);
  const auto head_bytes = read_head(kernel, image_header_bytes);
  std::string head(head_bytes.begin(), head_bytes.end());
  std::optional<std::string> data;
  const auto whole = [&]() -> const std::string& {
    if (!data) data = read_file(kernel);
    if (!data) throw die(kernel + ": not a readable file");
    return *data;
  };
  // An image as some distributions ship it, gzip-compressed (arm64's
  // Image.gz), is recognised and booted inflated.
  std::string compressed;
  if (is_gzip(head)) {
    data = inflate(whole());
    if (!data) throw die(kernel + ": gzip-compressed, but it does not inflate");
    kernel = work + "/Image";
    write_file_atomic(kernel, *data);
    compressed = "gzip-compressed ";
    head = data->substr(0, image_header_bytes);
    size = data->size();
  }
  const auto header = header_of(head);
  const Target* image = targets.image_target(header);
  if (!image) throw die(kernel + ": not a kernel image of any target (" + targets.names() + ")");
  // An x86 boot image says where its compressed kernel lies; a payload past
  // the end is a truncated file.
  const std::optional<BzPayload> payload = bz_payload(head, size);
  if (payload && payload->truncated)
    throw die(kernel + ": truncated (its compressed kernel runs past the end of the file)");
  // The machine: the one asked for, else the one the header names, else the
  // one the kernel's flavour boots on where the header is a machine's and
  // the target's alike (armel's rpi zImage and armhf's).
  if (!machine) machine = targets.image_machine(header);
  if (!machine && o.machine.empty()) {
    const bool by_flavour =
        std::any_of(targets.machines().begin(), targets.machines().end(), [&](const Machine& m) {
          const Target* t = targets.find(m.target);
          return m.images.empty() && !m.flavours.empty() && t && t->vm && image->vm &&
                 t->vm->qemu == image->vm->qemu;
        });
    if (by_flavour)
      if (auto release = kernel_release(whole()))
        machine = targets.machine_of_flavour(flavour_of_release(*release));
  }
  const Target* target = image;
  if (machine) {
    const Target* mt = targets.find(machine->target);
    if (!mt || !mt->vm || !image->vm || mt->vm->qemu != image->vm->qemu)
      throw die("--machine " + machine->name + " boots " + machine->target + " kernels; " + kernel +
                " is a kernel of " + image->name);
    if (!machine->skip.empty())
      throw die("machine " + machine->name + " does not boot here: " + machine->skip);
    target = mt;
  }
  if (!target->vm) throw die(kernel + ": target " + target->name + " has no VM");
  const Vm vm = vm_on_machine(*target, machine);
  std::string dtb = o.dtb;
  if (machine && dtb.empty() && !machine->dtb.empty()) {
    dtb = beside + "/" + basename_of(machine->dtb);
    if (!fs::is_regular_file(dtb, ec))
      throw die("machine " + machine->name + " boots with the device tree " + machine->dtb +
                ": none beside " + kernel + " (give --dtb)");
  }
  const int smp = o.smp.value_or(vm.smp);
  // Another target's build may be asked for: one the kernel cannot start is
  // a skip.
  std::vector<std::string> abis = vm.abis;
  if (!o.abi.empty()) {
    // "both" is what the x86-only runner took for x86_64 and i386.
    abis = o.abi == "both" ? std::vector<std::string>{"x86_64", "i386"} : split(o.abi, ',');
    for (const auto& a : abis)
      if (!targets.find(a)) throw die("--abi: no target " + a + " (" + targets.names() + ")");
  }
  bool pvh = vm.pvh && !o.no_pvh;
  for (const std::string& tool : {vm.qemu, std::string("strip")})
    if (!have_program(tool))
      throw die(tool + " not found (apt-get install " + vm.package + " cpio binutils coreutils)");

  // Told at once: a KVM that cannot run the guest leaves its console empty.
  if (o.kvm && !o.print_boot) {
    const std::string why = kvm_problem();
    if (!why.empty()) throw die("--kvm: " + why + " (try without --kvm)");
  }

  // What is booted, by the kind of file: an ELF, an x86 boot image, or the
  // image a build of this target makes.
  std::string boot = kernel;
  std::string how =
      compressed + basename_of(target->kbuild ? target->kbuild->image : std::string("image"));
  const bool elf = is_elf(head);
  if (elf) how = compressed + "ELF vmlinux";
  if (payload && payload->length != 0) how = "bzImage";
  // qemu boots an x86 ELF through its PVH entry; there is nothing to inflate.
  if (elf && pvh) {
    how = "ELF vmlinux through its PVH entry";
  } else if (pvh) {
    // The kernel a bzImage carries, inflated to an ELF, boots through its
    // PVH entry without decompressing itself: the same kernel code, much
    // sooner under emulation.
    const PvhKernel p =
        pvh_kernel(whole(), sha256_of(kernel), payload.value_or(BzPayload{}), o.cache, work);
    if (p.elf) {
      boot = *p.elf;
      how = "PVH entry of the inflated kernel";
    } else {
      how = "bzImage (" + p.why + ")";
    }
  }
  if (o.print_boot) {
    if (starts_with(boot, work + "/"))
      throw die(kernel + ": what qemu boots of it is a copy that does not last; give it inflated");
    std::cout << boot << "\n";
    return 0;
  }
  data.reset();

  // The static check of each ABI, the init and the fault view of the
  // kernel's own ABI (its filter knows the compat ABIs too).
  std::vector<std::string> builds = {target->name};
  for (const auto& a : abis)
    if (std::find(builds.begin(), builds.end(), a) == builds.end()) builds.push_back(a);
  // Each in its own folder under its own lock, so all at once: the no-op
  // builds are what each run pays.
  std::vector<std::future<std::string>> results;
  for (const auto& abi : builds) {
    std::vector<std::string> want;
    if (std::find(abis.begin(), abis.end(), abi) != abis.end())
      want.emplace_back("detach-kill-check");
    if (abi == target->name) want.emplace_back("vm-init");
    if (abi == target->name && o.fault) want.emplace_back("no-kill-detach");
    results.push_back(std::async(std::launch::async, [&root, &targets, abi, want] {
      try {
        build_abi(root, targets, abi, want);
        return std::string();
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    }));
  }
  std::vector<std::string> failures;
  failures.reserve(results.size());
  for (auto& r : results) failures.push_back(r.get());
  if (interrupted) return 130;
  for (std::size_t i = 0; i < builds.size(); ++i) {
    if (failures[i].empty()) continue;
    std::cerr << "build-abi: " << failures[i] << "\n";
    throw die("cannot build the " + builds[i] + " programs");
  }
  const std::string built = root + "/build/tools/";
  Cpio initramfs;
  initramfs.dir("bin");
  initramfs.dir("dev");
  const std::string own_strip = strip_of(*target);
  initramfs.file("init", stripped_program(built + target->name + "/vm-init", own_strip), 0755);
  if (o.fault)
    initramfs.file("bin/no-kill-detach",
                   stripped_program(built + target->name + "/no-kill-detach", own_strip), 0755);
  std::string checks;
  for (const auto& abi : abis) {
    initramfs.file("bin/detach-kill-check-" + abi,
                   stripped_program(built + abi + "/detach-kill-check", strip_of(targets.at(abi))),
                   0755);
    checks += abi;
    checks += " " + std::to_string(repeat);
    if (o.fault) checks += " /bin/no-kill-detach";
    checks += " /bin/detach-kill-check-";
    checks += abi;
    checks += "\n";
  }
  initramfs.file("checks", checks);
  // The run's secret: only report frames that carry it count, and the
  // kernel never sees it.
  const std::string nonce = nonce_hex();
  if (nonce.size() != 24) throw die("cannot read /dev/urandom");
  initramfs.file("nonce", nonce + "\n");
  try {
    write_file_atomic(work + "/initramfs.cpio", initramfs.finish());
  } catch (const std::exception&) {
    throw die("cannot pack the initramfs");
  }

  QemuRun q;
  q.vm = vm;
  q.kernel = boot;
  q.dtb = dtb;
  q.initrd = work + "/initramfs.cpio";
  q.smp = smp;
  q.kvm = o.kvm;
  const std::string console_log = work + "/console.log";
  VmLimits limits;
  limits.total = std::chrono::seconds(limit);
  limits.silence = std::chrono::seconds(std::min<long>(silence_seconds, limit));
  Boot b;
  try {
    b = boot_vm(qemu_command(q, console_log), console_log, work + "/qemu.log", nonce, limits,
                [] { return interrupted != 0; });
  } catch (const Interrupted&) {
    return 130;
  }
  {
    std::ofstream t(work + "/boot.log");
    t << "first console output: "
      << (b.first_output ? std::to_string(b.first_output->count()) + " ms" : "none") << "\n"
      << "boot to verdict: " << b.took.count() << " ms\n";
  }
  const std::string qemu_log = read_file(work + "/qemu.log").value_or("");
  if (b.console_empty && b.status != 0 && b.status < 124)
    throw die("qemu did not start: " + last_line(qemu_log));
  if (!b.damage.empty())
    throw die("the report was damaged on the console, no verdict: " + b.damage);
  std::string panic;
  {
    // A panic after the report's end is the init's own exit where the
    // kernel cannot power off (raspi0): the verdict stands.
    std::string text = read_file(console_log).value_or("");
    if (!b.report.empty() && b.report.back() == "done") {
      const std::size_t end = text.find(report_frame::frame(nonce, b.report.size() - 1, "done"));
      if (end != std::string::npos) text.resize(end);
    }
    std::istringstream console(text);
    for (std::string line; std::getline(console, line);) {
      line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
      if (line.find("Kernel panic") != std::string::npos) {
        const std::size_t cut = line.find("] ");
        panic = cut == std::string::npos ? line : line.substr(cut + 2);
        break;
      }
    }
  }
  const bool reached = std::any_of(b.report.begin(), b.report.end(),
                                   [](const std::string& l) { return starts_with(l, "release "); });
  const std::string lim = std::to_string(limit);
  if (!reached) {
    if (!panic.empty()) throw die("the kernel panicked before the init ran: " + panic);
    if (b.silent)
      throw die("the VM never reached the init: no console output in " +
                std::to_string(limits.silence.count() / 1000) +
                " s (a kernel for another machine? give --machine)");
    if (b.status >= 124 && o.kvm)
      throw die("the VM never reached the init within " + lim +
                " s (does KVM work here? try without --kvm)");
    if (b.status >= 124) throw die("the VM never reached the init within " + lim + " s");
    if (b.status != 0)
      throw die("qemu failed (status " + std::to_string(b.status) + "): " + last_line(qemu_log));
    throw die("the VM never reached the init");
  }
  if (!panic.empty()) throw die("the kernel panicked: " + panic);
  if (std::find(b.report.begin(), b.report.end(), "done") == b.report.end()) {
    if (b.status >= 124) throw die("the VM hung: no verdict within " + lim + " s");
    throw die("the VM stopped before the checks finished");
  }
  RunFacts f;
  f.abis = abis;
  f.target = target->name;
  f.how = how;
  f.smp = smp;
  f.machine = machine ? machine->name : "";
  f.took_ms = static_cast<long>(b.took.count());
  f.fault = o.fault;
  f.repeat = repeat;
  const RunVerdict v = verdict(b.report, f);
  if (!v.error.empty()) throw die(v.error);
  std::cout << v.ktap << std::flush;
  return v.status;
}

void stop_on_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace dkc
