// SPDX-License-Identifier: GPL-2.0-or-later
// tools/lava-job writes the LAVA job of a kernel with the ramdisk it boots;
// tools/lava-run-local runs a job here with Debian's lava-run and tells its
// verdict.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include "base/sys.hpp"
#include "base/tool.hpp"
#include "lava/lava.hpp"
#include "targets/targets.hpp"

namespace fs = std::filesystem;

namespace dkc {

namespace {

const char* const job_usage =
    "usage: tools/lava-job [--target T] [--name NAME] [--abi A[,A...]] [--repeat N] "
    "[--console DEV] [--job-timeout M] [--boot-timeout M] [--test-timeout M] [--no-kill-detach] "
    "[--from-git REPO] [--out DIR] [--device-type TYPE] [--url-base URL] KERNEL_IMAGE";

const char* const job_help = R"(usage: tools/lava-job [OPTION...] KERNEL_IMAGE
  --target T         the kernel's target (default: told by its header)
  --name NAME        the job's name (default: detach-kill-check on RELEASE)
  --abi A[,A...]     which builds of the check to run (default: the ABIs
                     of the kernel's row)
  --repeat N         run each build's check N times (the first failure
                     ends them)
  --console DEV      the kernel console (default: the row's)
  --job-timeout M    minutes for the whole job (default: the sum of the
                     others and 3)
  --boot-timeout M   minutes to the shell prompt (default: the row's)
  --test-timeout M   minutes for the test action (default: one, and one
                     more for every 30 runs of a check)
  --no-kill-detach   run the checks with detaches that name SIGKILL turned
                     into no-ops, to see every case fail
  --from-git REPO    take lava/detach-kill-check.yaml from the git
                     repository REPO, as a lab does, not inline
  --out DIR          where the ramdisk goes (default build/lava)
  --device-type TYPE the job's device type (default qemu, the device of
                     lava-run-local; a lab names its own, such as
                     qemu-x86_64 on tools/lava-lab's)
  --url-base URL     the job fetches its files from URL/FILE, not file://:
                     the kernel qemu boots is linked (or copied) into
                     --out beside the ramdisk, and whatever serves --out
                     at URL serves them both
)";

const char* const run_usage =
    "usage: tools/lava-run-local [--output-dir DIR] [--limit MINUTES] JOB";

const char* const run_help = R"(usage: tools/lava-run-local [--output-dir DIR] [--limit MINUTES] JOB
  --output-dir DIR  keep lava-run's output and log (job.log) in DIR
  --limit M         stop lava-run after M minutes whatever the job says
                    (default 30)
)";

// The tree's top, from the targets' folder.
fs::path top_of(const Targets& targets) { return fs::path(targets.dir()).parent_path(); }

// A whole number above 0 (digits only), or nothing.
std::optional<int> positive(const std::string& s) {
  // Nine digits at most keep the number within an int (999999999), so stoi cannot throw. A sign or
  // a space is refused as well, as neither is a digit.
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int n = std::stoi(s);
  // Catches "0" and "000", which pass the digit test; "007" is taken as 7.
  if (n <= 0) return std::nullopt;
  return n;
}

// Gives the last line of a tool's messages without the tool's own name: "a\nrun-on-kernel: b\n"
// with the prefix "run-on-kernel: " gives "b". The newlines at the end go first, or the last line
// would be empty. Empty text gives "".
std::string last_line(const std::string& text, const std::string& prefix) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  std::string line = t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
  if (line.rfind(prefix, 0) == 0) line.erase(0, prefix.size());
  return line;
}

// A newline at the very end adds no empty line, but blank lines in between are kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Turns what a tool printed into a path that can be used; spaces at the front stay.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Parses the tool's options with CLI11 into (option, value) pairs in the
// order given, so that they are checked in that order and the last one
// counts; any parse error is the usage line.
struct Parsed {
  // One pair for each time an option was given, repeats included.
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> flags;
  std::vector<std::string> positionals;
  // When set, the other members are empty, and the caller prints its help and stops.
  bool help = false;
};

// CLI11 only splits the words here; what the values mean is checked by the callers. The names in
// with_value and flags must be the full ones with their dashes, since get_name is compared with
// them and passed on.
Parsed parse(const Args& args, const std::vector<std::string>& with_value,
             const std::vector<std::string>& flags, const std::string& usage) {
  CLI::App app;
  app.set_help_flag("-h,--help");
  // TakeAll keeps the values of a repeated option, which CLI11 would refuse by default; the
  // pairing below needs them all.
  for (const auto& name : with_value)
    app.add_option(name)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  for (const auto& name : flags) app.add_flag(name);
  std::vector<std::string> positionals;
  app.add_option("args", positionals);
  // CLI11 takes a vector of arguments in reverse order, and rend() - 1 leaves out the first word,
  // the program's name. So args must hold at least that name.
  std::vector<std::string> argv(args.rbegin(), args.rend() - 1);
  Parsed p;
  try {
    // CallForHelp is itself a ParseError, so its handler has to come first, or --help would end in
    // the usage error.
    app.parse(argv);
  } catch (const CLI::CallForHelp&) {
    p.help = true;
    return p;
  } catch (const CLI::ParseError&) {
    throw Fail(usage);
  }
  // Counts how many values of an option are used up. For "--repeat 2 --name x --repeat 5" the
  // parse order is repeat, name, repeat and the results of --repeat are 2 and 5, so the pairs come
  // out as (--repeat, 2), (--name, x), (--repeat, 5).
  std::map<const CLI::Option*, std::size_t> seen;
  for (const CLI::Option* o : app.parse_order()) {
    const std::string name = o->get_name();
    if (name == "args") continue;
    if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
      p.flags.push_back(name);
      continue;
    }
    const auto& results = o->results();
    p.options.emplace_back(name, results.at(seen[o]++));
  }
  // The check that follows also refuses a file whose name starts with a dash, even after "--"; it
  // has to be given as ./-name.
  p.positionals = positionals;
  // A word that looks like an option is none that the tool knows.
  for (const auto& a : positionals)
    if (a.rfind('-', 0) == 0) throw Fail(usage);
  return p;
}

// Runs a tool of the tree beside the others; its standard output and error
// are kept in files of dir.
struct Step {
  std::string out;
  std::string err;
  // Empty until start() is called, which is how lava_job_main tells that a step was not needed.
  std::optional<Process> process;
  // Means something only after finish(); the same goes for the two output files, which may still
  // be growing before that.
  Exit exit;
  std::string output() const { return read_file(out).value_or(""); }
  std::string errors() const { return read_file(err).value_or(""); }
};

// Returns while the child still runs, so several steps can go side by side. Each start needs a
// finish, and the names within one dir must differ, as they name the output files.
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

// Waits for the child, so the step must have been started.
Exit finish(Step& s) {
  s.exit = s.process->wait();
  return s.exit;
}

}  // namespace

// Goes from cheap to costly: the options, the kernel file and its target are checked first, then
// the child tools run side by side, and then the ramdisk is packed. The job is printed last, so a
// failure on the way leaves standard output empty.
int lava_job_main(const Args& args) {
  const Parsed p = parse(
      args,
      {"--target", "--name", "--abi", "--repeat", "--console", "--job-timeout", "--boot-timeout",
       "--test-timeout", "--from-git", "--out", "--device-type", "--url-base"},
      {"--no-kill-detach"}, job_usage);
  if (p.help) {
    std::fputs(job_help, stdout);
    return 0;
  }
  const Targets targets = Targets::load(Targets::default_dir());
  const fs::path top = top_of(targets);
  JobRequest req;
  // --no-kill-detach is the only flag passed to parse, so any entry at all means it.
  req.no_kill_detach = !p.flags.empty();
  // Stays null without --target; the kernel's header then decides.
  const Target* target = nullptr;
  std::string out = (top / "build" / "lava").string();
  std::string device_type = "qemu", url_base;
  auto minutes = [](const std::string& value, const std::string& option) {
    const auto m = positive(value);
    if (!m) throw Fail(option + " needs a whole number of minutes above 0");
    return *m;
  };
  // Values are checked in the order given, and a later one replaces an earlier one. A bad value
  // fails even if a good one follows: "--repeat 0 --repeat 5" is refused.
  for (const auto& [option, value] : p.options) {
    if (option == "--name") {
      req.name = value;
    } else if (option == "--target") {
      target = targets.find(value);
      if (!target) throw Fail("--target: unknown target '" + value + "' (" + targets.names() + ")");
    } else if (option == "--repeat") {
      const auto n = positive(value);
      if (!n) throw Fail("--repeat needs a whole number above 0");
      req.repeat = *n;
    } else if (option == "--abi") {
      // A second --abi replaces the first instead of adding to it.
      req.abis.clear();
      std::string word;
      for (std::istringstream in(value); std::getline(in, word, ',');)
        if (!word.empty()) req.abis.push_back(word);
      // "both" is what the x86-only job took for x86_64 and i386.
      if (value == "both") req.abis = {"x86_64", "i386"};
      for (const auto& abi : req.abis)
        if (!targets.find(abi))
          throw Fail("--abi: no target " + abi + " (" + targets.names() + ")");
    } else if (option == "--console") {
      if (value.empty() || value.find_first_not_of(
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789,") !=
                               std::string::npos)
        throw Fail("--console takes a device name such as ttyS0");
      req.console = value;
    } else if (option == "--job-timeout") {
      req.job_minutes = minutes(value, option);
    } else if (option == "--boot-timeout") {
      req.boot_minutes = minutes(value, option);
    } else if (option == "--test-timeout") {
      req.test_minutes = minutes(value, option);
    } else if (option == "--out") {
      out = value;
    } else if (option == "--device-type") {
      // A name as LAVA's device types have them.
      if (value.empty() ||
          value.find_first_not_of(
              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-") !=
              std::string::npos)
        throw Fail("--device-type takes a LAVA device type name such as qemu-x86_64");
      device_type = value;
    } else if (option == "--url-base") {
      if (value.rfind("http://", 0) != 0 && value.rfind("https://", 0) != 0)
        throw Fail("--url-base takes an http:// or https:// URL");
      // Slashes at the end are dropped, because the file names are joined on with a slash of their
      // own.
      url_base = value;
      while (!url_base.empty() && url_base.back() == '/') url_base.pop_back();
    } else if (option == "--from-git") {
      if (value.empty()) throw Fail("--from-git needs a repository");
      req.git = value;
    }
  }
  // Comes after the loop, so a bad option value is reported before a missing or second kernel.
  if (p.positionals.size() != 1) throw Fail(job_usage);
  std::string kernel = p.positionals[0];
  struct stat st {};
  // stat follows symbolic links, so a link to an image will do; a folder or a device is refused
  // next.
  if (::stat(kernel.c_str(), &st) != 0) throw Fail(kernel + ": no such file");
  if (!S_ISREG(st.st_mode) || ::access(kernel.c_str(), R_OK) != 0)
    throw Fail(kernel + ": not a readable file");

  // The kernel's target, and its qemu device (lava/devices).
  const std::vector<std::uint8_t> header = read_head(kernel, 4096);
  if (!target) {
    target = targets.image_target(header);
    if (!target)
      throw Fail(kernel + ": not a kernel image of any target (" + targets.names() + ")");
  }
  // Both vm and lava may be unset, and the code below reads through vm without asking again, so
  // these two checks must stay ahead of it.
  if (!target->vm)
    throw Fail("target " + target->name + " has no qemu device (it has no kernel of its own)");
  if (!target->lava)
    throw Fail("target " + target->name +
               " has no LAVA qemu device (lava/devices has none for it)");
  // A kind of kernel that boots only on a machine of its own (arm64's 16K
  // pages) would hang on the target's device.
  if (const Machine* m = targets.image_machine(header))
    throw Fail(kernel + " boots on machine " + m->name + ", which the qemu-" + target->name +
               " device of lava/devices is not");
  // The ABIs that become test cases. They need not include the target's own, which is built in any
  // case.
  const std::vector<std::string> abis = req.abis.empty() ? target->vm->abis : req.abis;
  // Looked for before the children start, so that a missing program is reported at once and not
  // after the builds.
  for (const char* tool : {"cpio", "strip"})
    if (!have_program(tool))
      throw Fail(std::string(tool) + " not found (apt-get install cpio binutils)");
  // Makes the path independent of the current folder. Only the text is normalised and links are
  // not followed, so the release below comes from the name that was given.
  kernel = fs::absolute(kernel).lexically_normal().string();
  std::string release = fs::path(kernel).filename().string();
  // Both prefixes are 8 characters long: "vmlinuz-6.12.1" gives "6.12.1". Any other file name is
  // used whole.
  if (release.rfind("vmlinux-", 0) == 0 || release.rfind("vmlinuz-", 0) == 0) release.erase(0, 8);

  // Declared before the steps, so it is destroyed after them; their output files lie in it.
  const TempDir work;
  const std::string tools = (top / "tools").string();
  // What qemu is given (the runner's choice, the inflated kernel where the
  // target boots one), the target's static busybox from Debian's package
  // (unpacked into the cache, never installed), and the builds of the
  // check: side by side.
  Step boot_step, busybox_step;
  if (target->vm->pvh)
    start(boot_step, {tools + "/run-on-kernel", "--boot-image", kernel}, work.path(), "boot");
  start(
      busybox_step,
      {tools + "/kernel-matrix", "--unpack", "busybox-static:" + target->deb, "--line", "6.1,6.12"},
      work.path(), "busybox");
  // The target's own build first, with its try-exec and no-kill-detach.
  std::vector<std::string> builds = {target->name};
  // Adds only what is not there yet, so no ABI is built twice. Target x86_64 with the ABIs x86_64
  // and i386 gives two builds; with i386 alone it gives the same two.
  for (const auto& abi : abis)
    if (std::find(builds.begin(), builds.end(), abi) == builds.end()) builds.push_back(abi);
  // Same order and length as builds: the failure check further down finds the name of a failed
  // build by its index.
  std::vector<Step> build_steps(builds.size());
  for (std::size_t i = 0; i < builds.size(); i++) {
    std::vector<std::string> argv = {tools + "/build-abi", builds[i]};
    if (builds[i] == target->name)
      argv.insert(argv.end(), {"detach-kill-check", "try-exec", "no-kill-detach"});
    else
      argv.emplace_back("detach-kill-check");
    start(build_steps[i], argv, work.path(), "build-" + builds[i], false);
  }
  std::string boot = kernel;
  // Even when this step has failed, the other children are waited for before the throw, so that
  // none still writes into the work folder as it goes away.
  if (boot_step.process && !finish(boot_step).ok()) {
    for (auto& s : build_steps) finish(s);
    finish(busybox_step);
    throw Fail(last_line(boot_step.errors(), "run-on-kernel: "));
  }
  if (boot_step.process) boot = trimmed(boot_step.output());
  // The result is only noted here and reported after the builds have ended, for the same reason.
  const bool have_busybox = finish(busybox_step).ok();
  for (auto& s : build_steps) finish(s);
  if (!have_busybox)
    throw Fail("no busybox-static for " + target->deb + ": " +
               last_line(busybox_step.errors(), "kernel-matrix: "));
  const std::string unpacked = trimmed(busybox_step.output());
  // In /bin up to bookworm, in /usr/bin from trixie.
  std::string busybox = unpacked + "/bin/busybox";
  if (!fs::is_regular_file(busybox)) busybox = unpacked + "/usr/bin/busybox";
  if (!fs::is_regular_file(busybox))
    throw Fail("busybox-static:" + target->deb + " has no bin/busybox or usr/bin/busybox");
  for (std::size_t i = 0; i < builds.size(); i++)
    if (!build_steps[i].exit.ok()) throw Fail("cannot build the " + builds[i] + " programs");

  std::error_code ec;
  // An existing folder is no error here. The folder is made only once the tools and builds have
  // succeeded, so an earlier failure leaves none behind.
  fs::create_directories(out, ec);
  if (ec || !fs::is_directory(out)) throw Fail("cannot make " + out);
  // Normalising keeps a slash at the end, so that is dropped separately, but never the root's own.
  out = fs::absolute(out).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  const fs::path built = top / "build" / "tools";
  // Pairs of a built file on this machine and its path inside the ramdisk, without a leading
  // slash.
  std::vector<std::pair<std::string, std::string>> programs;
  // One entry for each ABI and three for the target's own programs: two ABIs make five.
  programs.reserve(abis.size() + 3);
  for (const auto& abi : abis)
    programs.emplace_back((built / abi / "detach-kill-check").string(),
                          "usr/bin/detach-kill-check-" + abi);
  // The target's own build where its package puts it, for a job that runs
  // the installed check (no ABIS).
  for (const char* prog : {"detach-kill-check", "try-exec", "no-kill-detach"})
    programs.emplace_back((built / target->name / prog).string(), std::string("usr/bin/") + prog);
  // The name is fixed, so jobs written with the same --out share this one path.
  const std::string ramdisk = out + "/ramdisk.cpio";
  try {
    pack_ramdisk(work.path(), busybox, programs, ramdisk);
  } catch (const std::exception& e) {
    throw Fail(e.what());
  }

  // Stays without content for --from-git, where the job names the repository instead of carrying
  // the definition.
  YAML::Node definition;
  if (req.git.empty()) {
    try {
      definition = inline_definition((top / "lava" / "detach-kill-check.yaml").string());
    } catch (const std::exception& e) {
      throw Fail(e.what());
    }
  }
  // Puts the list that was settled on into the request, so that the job's cases match the checks
  // in the ramdisk even when --abi was not given.
  req.abis = abis;
  LavaJob job = make_job(*target, req, release, boot, ramdisk, definition);
  job.device_type = device_type;
  if (!url_base.empty()) {
    // A hard link where --out is on the kernel's filesystem, a copy otherwise.
    const fs::path served = fs::path(out) / fs::path(boot).filename();
    std::error_code ec;
    fs::remove(served, ec);
    fs::create_hard_link(boot, served, ec);
    if (ec) fs::copy_file(boot, served, fs::copy_options::overwrite_existing, ec);
    if (ec) throw Fail("cannot put " + boot + " into " + out + ": " + ec.message());
    job.kernel_url = url_base + "/" + served.filename().string();
    job.ramdisk_url = url_base + "/ramdisk.cpio";
  }
  std::fputs(write_job(job).c_str(), stdout);
  return 0;
}

namespace {

// The type that a signal handler may write to. It holds the signal's number, which is never 0, so
// it serves as a flag too.
volatile std::sig_atomic_t interrupted = 0;

// Only notes the signal; the polling loop in lava_run_local_main acts on it.
void on_signal(int sig) { interrupted = sig; }

// Python's repr of a scalar, as the old message had it.
std::string repr(const YAML::Node& n) {
  // A missing key and an explicit null read the same in the message. Lists and maps are written in
  // flow style, on one line.
  if (!n.IsDefined() || n.IsNull()) return "None";
  if (n.IsScalar()) return "'" + n.Scalar() + "'";
  YAML::Emitter e;
  e << YAML::Flow << n;
  return e.c_str();
}

}  // namespace

// Checks the job and finds the device file for its arch, then runs lava-run under a time limit and
// reads the verdict from its log. Failures before and during the run are thrown as Fail; otherwise
// the verdict's status is returned.
int lava_run_local_main(const Args& args) {
  const Parsed p = parse(args, {"--output-dir", "--limit"}, {}, run_usage);
  if (p.help) {
    std::fputs(run_help, stdout);
    return 0;
  }
  std::string out;
  int limit = 30;
  for (const auto& [option, value] : p.options) {
    if (option == "--output-dir") {
      out = value;
    } else {
      const auto m = positive(value);
      if (!m) throw Fail("--limit needs a whole number of minutes above 0");
      limit = *m;
    }
  }
  if (p.positionals.size() != 1) throw Fail(run_usage);
  const std::string job_file = p.positionals[0];
  if (!have_program("lava-run"))
    throw Fail("lava-run not found (apt-get install --no-install-recommends lava-dispatcher)");
  if (!fs::is_regular_file(job_file) || ::access(job_file.c_str(), R_OK) != 0)
    throw Fail(job_file + ": no such readable file");
  YAML::Node loaded;
  try {
    loaded = YAML::LoadFile(job_file);
  } catch (const YAML::Exception& e) {
    throw Fail(job_file + ": not YAML: " + e.what());
  }
  // Read through a const node from here on: looking up a missing key then gives an undefined node
  // and leaves the document alone.
  const YAML::Node job = loaded;
  if (!job.IsMap() || !job["actions"]) throw Fail(job_file + ": not a LAVA job (no actions)");
  const YAML::Node type = yaml_at(job, "device_type");
  if (!type.IsScalar() || type.Scalar() != "qemu")
    throw Fail(job_file + ": device_type " + repr(type) + ", but the device here is qemu");
  // Used when the job names no arch in its context.
  std::string arch = "amd64";
  const YAML::Node context = yaml_at(job, "context");
  if (context.IsMap() && context["arch"]) {
    const YAML::Node a = yaml_at(context, "arch");
    arch = a.IsScalar() ? a.Scalar() : "None";
  }
  const Targets targets = Targets::load(Targets::default_dir());
  std::string device;
  // The loop runs to the end, so if two targets had the same LAVA arch, the later one would count.
  for (const Target& t : targets.targets())
    if (t.lava && t.lava->arch == arch)
      device = (top_of(targets) / "lava" / "devices" / ("qemu-" + t.name + ".yaml")).string();
  if (device.empty())
    throw Fail(job_file + ": its context arch '" + arch + "' is no target's LAVA arch");
  if (!fs::is_regular_file(device))
    throw Fail(device + ": no device dictionary (lava/devices/render makes it)");

  // Filled only without --output-dir. It lives until the function returns, because the log in it
  // is read after the run.
  std::optional<TempDir> own;
  if (out.empty()) {
    own.emplace();
    out = own->path();
  } else {
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec || !fs::is_directory(out)) throw Fail("cannot make " + out);
  }

  // Interrupted, lava-run and its qemu go with us.
  struct sigaction sa {};
  // Set up before lava-run starts, so a signal that comes early is noted too and the loop ends the
  // child.
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  using clock = std::chrono::steady_clock;
  // The steady clock, so that setting the system's time neither shortens nor stretches the limit.
  const auto started = clock::now();
  Spawn s;
  s.argv = {"lava-run",     "--job-id",   std::to_string(::getpid()),
            "--output-dir", out + "/run", "--device",
            device,         job_file};
  s.stdout_path = out + "/job.log";
  s.stderr_path = "=stdout";
  // With a process group of its own, lava-run does not get the terminal's Ctrl-C. Only this tool
  // does, and it passes the end on from the loop below.
  s.new_process_group = true;
  Process lava_run(s);
  const auto deadline = started + std::chrono::minutes(limit);
  // When SIGTERM was sent, if it was; that also keeps it from being sent twice.
  std::optional<clock::time_point> termed;
  std::optional<Exit> exit;
  while (!(exit = lava_run.poll())) {
    const auto now = clock::now();
    // An interrupt and the time limit take the same way out. With a limit of 30 minutes SIGTERM
    // goes out at 30:00, and if lava-run is still there 10 seconds later, SIGKILL follows on each
    // pass until poll sees it gone.
    if (!termed && (interrupted || now >= deadline)) {
      lava_run.signal(SIGTERM);
      termed = now;
    } else if (termed && now >= *termed + std::chrono::seconds(10)) {
      lava_run.signal(SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started);
  // Asked before termed, because an interrupt sets that as well and would otherwise be reported as
  // a run out of time.
  if (interrupted) throw Fail("interrupted", 130);
  // Holds even if lava-run ended neatly after SIGTERM: a job that was cut short has no verdict.
  if (termed) throw Fail("lava-run did not end within " + std::to_string(limit) + " minutes");
  if (exit->signalled) throw Fail("lava-run ended: " + exit->describe());

  const LavaVerdict v =
      read_lava_log(read_file(out + "/job.log").value_or(""), exit->code, expected_cases(job));
  if (v.completed) {
    for (const LavaCase& c : v.cases) std::printf("%s: %s\n", c.name.c_str(), c.result.c_str());
    // Seconds and milliseconds are printed apart, with zeros filled in: 5007 ms becomes 5.007 s.
    std::printf("# job took %lld.%03lld s\n", static_cast<long long>(took.count() / 1000),
                static_cast<long long>(took.count() % 1000));
    // Pushes the results out before a possible Fail, so that they are not held back behind its
    // message.
    std::fflush(stdout);
  }
  if (v.status == 2) throw Fail(v.why);
  return v.status;
}

}  // namespace dkc

namespace dkc {

namespace {

// Jinja from Debian's python3-jinja2 renders LAVA's templates: there is no
// other engine of theirs.
const char* const render_py =
    "import sys, jinja2\n"
    "env = jinja2.Environment(loader=jinja2.FileSystemLoader(sys.argv[1]), trim_blocks=True,\n"
    "                         autoescape=False)\n"
    "sys.stdout.write(env.from_string(sys.stdin.read()).render())\n";

std::string render_device(const std::string& templates, const std::string& work,
                          const std::string& source) {
  // The file names in work are the same on each call, so calls must follow one another and not
  // overlap.
  const std::string in = work + "/device.jinja2";
  write_file_atomic(in, source);
  Spawn s;
  // With -c, Python counts the words after the script from sys.argv[1], so that is the templates'
  // folder, where Jinja looks up what the source extends or includes.
  s.argv = {"python3", "-c", render_py, templates};
  s.stdin_path = in;
  s.stdout_path = work + "/device.yaml";
  s.stderr_path = work + "/render.err";
  // The last line of a Python traceback names the error, so that line alone is reported.
  if (!Process(s).wait().ok())
    throw Fail("rendering failed: " + last_line(read_file(s.stderr_path).value_or(""), ""));
  // Jinja drops one newline at the end of a template by default; this puts it back.
  return read_file(s.stdout_path).value_or("") + "\n";
}

}  // namespace

// Downloads and unpacks the lava-server package in a temporary folder, then renders one device
// file for each target that has a LAVA arch.
int lava_devices_main(const Args& args) {
  CLI::App app{
      "Renders the device dictionary of each target with a LAVA arch into "
      "lava/devices/qemu-TARGET.yaml, with LAVA's own qemu device-type template from Debian's "
      "lava-server package (downloaded, not installed), the way a LAVA server renders it."};
  app.name("lava/devices/render");
  std::vector<std::string> argv(args.rbegin(), args.rend() - 1);
  try {
    app.parse(argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError&) {
    throw Fail("usage: lava/devices/render");
  }
  for (const char* tool : {"apt-get", "dpkg-deb", "python3"})
    if (!have_program(tool)) throw Fail(std::string(tool) + " not found");
  // python3 can be there without jinja2, so the import itself is tried before anything is
  // downloaded.
  if (!run({"python3", "-c", "import jinja2"}).exit.ok()) throw Fail("python3-jinja2 not found");
  const Targets targets = Targets::load(Targets::default_dir());
  const fs::path devices = top_of(targets) / "lava" / "devices";
  const TempDir tmp;
  Spawn download;
  download.argv = {"apt-get", "download", "-q", "lava-server"};
  // apt-get download writes into the current folder, so the child runs in the temporary one.
  download.cwd = tmp.path();
  download.stdout_path = "/dev/null";
  download.stderr_path = tmp.path() + "/log";
  if (!Process(download).wait().ok()) {
    // Ends up as the last line that is not a warning, so a "W:" line after the real error does not
    // hide it.
    std::string why;
    for (const auto& line : lines_of(read_file(download.stderr_path).value_or("")))
      if (line.rfind("W:", 0) != 0) why = line;
    throw Fail("apt-get download lava-server failed: " + why);
  }
  // The file's name carries the version, so it is found by its start. The underscore ends the
  // package name and keeps out names such as lava-server-doc.
  std::string deb;
  for (const auto& e : fs::directory_iterator(tmp.path()))
    if (e.path().filename().string().rfind("lava-server_", 0) == 0) deb = e.path().string();
  if (deb.empty() || !run({"dpkg-deb", "-x", deb, tmp.path() + "/root"}).exit.ok())
    throw Fail("cannot unpack lava-server");
  const std::string templates = tmp.path() + "/root/usr/share/lava-server/device-types";
  if (!fs::is_regular_file(templates + "/qemu.jinja2"))
    throw Fail("no qemu device type in lava-server");
  for (const Target& t : targets.targets()) {
    if (!t.lava) continue;
    std::string text = render_device(templates, tmp.path(), device_template(t));
    try {
      // What the template does not give for this arch goes in as extra
      // options.
      const std::vector<std::string> missing = device_missing(t, text);
      // The first rendering shows what the template leaves out; the second passes just that as
      // extra options. It is then checked again, and if something is still missing, the run ends
      // before this target's file is written.
      if (!missing.empty()) {
        text = render_device(templates, tmp.path(), device_template(t, missing));
        if (!device_missing(t, text).empty())
          throw std::runtime_error(t.name + ": the machine is not in the rendered command");
      }
      // Written only after the check, target by target: a failure leaves this target's file as it
      // was, while those of earlier targets are already new.
      write_file_atomic((devices / ("qemu-" + t.name + ".yaml")).string(), text);
    } catch (const std::runtime_error& e) {
      throw Fail(e.what());
    }
    std::printf("rendered lava/devices/qemu-%s.yaml\n", t.name.c_str());
  }
  return 0;
}

}  // namespace dkc
