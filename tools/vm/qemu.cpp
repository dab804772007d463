// SPDX-License-Identifier: GPL-2.0-or-later
#include "vm/qemu.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "base/text.hpp"
#include "base/tool.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <linux/kvm.h>
// Finds the qemu to boot with, builds its command line, probes KVM and runs one VM to its end.
// qemu_root turns the --qemu option into a folder, "" for the system's; find_qemu looks there for
// the binary, its modules, version and firmware, which qemu_env and qemu_command then pass on.
// kvm_problem tries a tiny guest in a forked child and answers "" or a reason. boot_vm polls the
// console file into a ReportReader until the report is whole or damaged, qemu ends, a limit is
// reached or the run is interrupted, with cpu_time and cpu_wait giving it the CPU figures.
#define DKC_KVM_PROBE 1
#endif

namespace fs = std::filesystem;

namespace dkc {

namespace {

bool is_dir(const std::string& path) {
  std::error_code ec;
  // With the error code given, a path that cannot be looked at counts as no folder instead of
  // throwing.
  return fs::is_directory(path, ec);
}

// Whether a is a newer dotted version than b.
bool newer(const std::string& a, const std::string& b) {
  const auto x = split(a, '.'), y = split(b, '.');
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); i++) {
    // Parts compare as numbers, so 10.0 is newer than 9.2. A missing part counts as -1, below a
    // written 0: 10.0.2 is newer than 10.0, and 10.0 newer than 10.
    const long p = i < x.size() ? std::strtol(x[i].c_str(), nullptr, 10) : -1;
    const long q = i < y.size() ? std::strtol(y[i].c_str(), nullptr, 10) : -1;
    if (p != q) return p > q;
  }
  return false;
}

}  // namespace

// Reads the CPU time from /proc/PID/stat. A process that is gone, or a line cut short, gives 0, so
// a caller that wants a figure that never falls has to keep the largest, as boot_vm does.
std::chrono::milliseconds cpu_time(pid_t pid) {
  static const long hz = ::sysconf(_SC_CLK_TCK);
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The name may hold spaces and parentheses: the fields follow the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::chrono::milliseconds(0);
  std::istringstream in(stat.substr(close + 1));
  std::vector<std::string> f;
  for (std::string w; f.size() < 15 && in >> w;) f.push_back(w);
  if (f.size() < 15) return std::chrono::milliseconds(0);
  // utime, stime, cutime, cstime: all threads, and the children it reaped.
  long long ticks = 0;
  // The first field after the name is the state, field 3 of the file, so index 11 is field 14,
  // utime, and index 14 is field 17, cstime. With 100 ticks a second, 250 ticks come to 2500 ms.
  for (std::size_t i = 11; i < 15; ++i) ticks += std::strtoll(f[i].c_str(), nullptr, 10);
  return std::chrono::milliseconds(ticks * 1000 / (hz > 0 ? hz : 100));
}

// The longest time any one thread has waited for a CPU, not the sum: threads wait side by side,
// and a sum could exceed the time that passed. Threads that have already ended are not counted.
std::chrono::milliseconds cpu_wait(pid_t pid) {
  long long most = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    // Time on a CPU, then time waiting for one, in ns.
    std::istringstream in(read_file(task.path().string() + "/schedstat").value_or(""));
    long long ran = 0, waited = 0;
    if (in >> ran >> waited) most = std::max(most, waited);
  }
  return std::chrono::milliseconds(most / 1000000);
}

std::string upstream_version(const std::string& debian_version) {
  // Drops the epoch; without a colon find gives npos, and npos + 1 wraps to 0, which keeps the
  // whole string. "1:10.0.2+ds-2" becomes "10.0.2+ds-2" here and "10.0.2" below.
  std::string v = debian_version.substr(debian_version.find(':') + 1);
  return v.substr(0, v.find_first_of("+-~"));
}

// Looks at the first line alone and gives "" where it does not open with qemu's usual words;
// find_qemu takes that as a failed start for an unpacked qemu, but lets it pass for the system's.
std::string version_said(const std::string& version_output) {
  static const std::regex said("^QEMU emulator version ([0-9][0-9.]*)");
  std::smatch m;
  const std::string first = version_output.substr(0, version_output.find('\n'));
  return std::regex_search(first, m, said) ? m[1].str() : "";
}

// Picks the absolute paths out of what "-L help" prints and keeps the folders that exist, in
// qemu's order. With root /c/q, the line /usr/share/qemu gives /c/q/usr/share/qemu if that is a
// folder.
std::vector<std::string> firmware_under(const std::string& root, const std::string& l_help) {
  std::vector<std::string> out;
  for (const auto& line : split_lines(l_help)) {
    const std::string d = trim_end(line);
    if (d.empty() || d[0] != '/') continue;
    // A qemu run on its own libraries names its own folders; another, the
    // system's paths, which it has under root.
    if (d.rfind(root + "/", 0) == 0 && is_dir(d))
      out.push_back(d);
    else if (is_dir(root + d))
      out.push_back(root + d);
  }
  return out;
}

std::string qemu_root(const std::string& asked, const std::string& cache, int fail_status) {
  // "" stands for the system's qemu from here on: find_qemu then looks the program up by its bare
  // name.
  if (asked.empty() || asked == "system") return "";
  // A folder goes before a version: if the current folder holds one called 10, "10" means that
  // folder and the cache is not searched.
  if (asked.find('/') != std::string::npos || is_dir(asked)) {
    if (!is_dir(asked + "/usr/bin"))
      throw Fail("--qemu " + asked + ": no unpacked qemu there (no usr/bin)", fail_status);
    return asked;
  }
  static const std::regex version("^[0-9]+(\\.[0-9]+)*$");
  if (!std::regex_match(asked, version))
    throw Fail("--qemu takes system, a version (10, 10.0.2) or a folder, not '" + asked + "'",
               fail_status);
  std::string best, best_version;
  std::vector<std::string> held;
  std::error_code ec;
  // A cache folder that does not exist leaves the loop with nothing to visit, and the message
  // below then says "none".
  for (const auto& e : fs::directory_iterator(cache + "/qemu", ec)) {
    const std::string dir = e.path().string();
    // A folder without the .whole marker is passed over, so it is neither chosen nor named in the
    // message.
    if (!fs::exists(dir + "/.whole", ec)) continue;
    const std::string v = upstream_version(trim_end(read_file(dir + "/version").value_or("")));
    if (v.empty()) continue;
    held.push_back(v);
    // The added dot keeps the match to whole parts: "10" takes 10.0.2 but not 100.1. Of several
    // that match, the newest wins.
    if ((v == asked || v.rfind(asked + ".", 0) == 0) && (best.empty() || newer(v, best_version))) {
      best = dir;
      best_version = v;
    }
  }
  // Sorted as text, for the message only; the choice above goes by newer.
  std::sort(held.begin(), held.end());
  if (best.empty())
    throw Fail("--qemu " + asked + ": the cache holds no such qemu (" +
                   (held.empty() ? std::string("none") : "only " + join(held, ", ")) +
                   "); tools/kernel-matrix qemu fetches one",
               fail_status);
  return best;
}

// For the system's qemu a missing program is no error here: path stays empty, and the plan's host
// check names the package to install. Under a root, a missing or failing binary throws at once.
QemuBinary find_qemu(const std::string& root, const std::string& name, int fail_status) {
  QemuBinary q;
  q.root = root;
  if (root.empty()) {
    if (!have_program(name)) return q;
    q.path = name;
  } else {
    q.path = root + "/usr/bin/" + name;
    if (::access(q.path.c_str(), X_OK) != 0)
      throw Fail("--qemu " + root + ": no " + name + " in it", fail_status);
    std::error_code ec;
    // The modules lie in a folder named for the machine, such as usr/lib/x86_64-linux-gnu/qemu.
    // Where none is found modules stays empty, and qemu_env sets nothing.
    for (const auto& e : fs::directory_iterator(root + "/usr/lib", ec))
      if (is_dir(e.path().string() + "/qemu") &&
          e.path().filename().string().find("-linux-") != std::string::npos)
        q.modules = e.path().string() + "/qemu";
  }
  // Made once root and modules are set, since both probes below must run with the same module
  // folder as the boot.
  const auto env = qemu_env(q);
  Output said;
  try {
    said = run({q.path, "--version"}, std::chrono::seconds(10), env);
    q.version = version_said(said.out);
    if (!root.empty())
      q.firmware =
          firmware_under(root, run({q.path, "-L", "help"}, std::chrono::seconds(10), env).out);
  } catch (const std::exception&) {
    throw Fail(q.path + " does not start", fail_status);
  }
  // An unpacked one that cannot say its version cannot boot either (a
  // library of the system too old for it, say).
  if (!root.empty() && (!said.exit.ok() || q.version.empty()))
    throw Fail(q.path + " does not start: " + last_line(said.err + said.out), fail_status);
  return q;
}

std::vector<std::string> qemu_env(const QemuBinary& q) {
  if (q.root.empty() || q.modules.empty()) return {};
  return {"QEMU_MODULE_DIR=" + q.modules};
}

// Order matters in this list: the firmware folders come before the machine's options, and the
// accelerator after them, so that -cpu host can override a -cpu the machine brings.
std::vector<std::string> qemu_command(const QemuRun& r, const std::string& console_log) {
  std::vector<std::string> c = {r.qemu.path.empty() ? r.vm.qemu : r.qemu.path,
                                "-nodefaults",
                                "-display",
                                "none",
                                "-no-reboot",
                                "-m",
                                "512",
                                "-smp",
                                std::to_string(r.smp)};
  // Its own firmware first: the system's is another build's.
  for (const auto& d : r.qemu.firmware) c.insert(c.end(), {"-L", d});
  // These are the options already chosen for this qemu's version, not the target's raw list.
  c.insert(c.end(), r.vm.machine.begin(), r.vm.machine.end());
  if (r.vm.firmware && !r.firmware.empty()) c.insert(c.end(), {r.vm.firmware->option, r.firmware});
  // A later -cpu wins over the machine's.
  if (r.kvm)
    c.insert(c.end(), {"-accel", "kvm", "-cpu", "host"});
  else
    c.insert(c.end(), {"-accel", "tcg"});
  c.insert(c.end(), {"-kernel", r.kernel});
  if (!r.dtb.empty()) c.insert(c.end(), {"-dtb", r.dtb});
  // panic=-1 makes a panicking kernel reboot at once, and -no-reboot turns that reboot into qemu's
  // exit, so a panic ends the run without waiting for the time limit.
  std::string append = "console=" + r.vm.console + " panic=-1 loglevel=4 cryptomgr.notests";
  for (const auto& w : r.vm.cmdline) append += " " + w;
  // append=on keeps qemu from truncating the log, which boot_vm has already created and is reading
  // from its own descriptor.
  c.insert(c.end(), {"-initrd", r.initrd, "-append", append, "-chardev",
                     "file,id=con,path=" + console_log + ",append=on", "-serial", "chardev:con"});
  return c;
}

#ifdef DKC_KVM_PROBE
namespace {

// In the child: 0 where the guest ran its OUT; the step that failed else.
[[noreturn]] void kvm_guest() {
  ::alarm(3);
  // Each step has its own exit code from 10 up, and kvm_problem finds the text for it at code -
  // 10; a new step needs a new entry at the same place in steps. _exit leaves the parent's copied
  // buffers and exit handlers alone.
  const int kvm = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (kvm < 0) ::_exit(10);
  if (::ioctl(kvm, KVM_GET_API_VERSION, 0) != KVM_API_VERSION) ::_exit(11);
  const int vm = ::ioctl(kvm, KVM_CREATE_VM, 0);
  if (vm < 0) ::_exit(12);
  void* mem = ::mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) ::_exit(13);
  // mov al, 0x42; out 0x10, al; hlt
  const unsigned char code[] = {0xb0, 0x42, 0xe6, 0x10, 0xf4};
  std::memcpy(mem, code, sizeof code);
  kvm_userspace_memory_region region{};
  // The page goes in at guest address 0x1000, where rip is set below; with the code segment's base
  // at 0, the first instruction fetched is the first byte of code.
  region.guest_phys_addr = 0x1000;
  region.memory_size = 0x1000;
  region.userspace_addr = reinterpret_cast<unsigned long>(mem);
  if (::ioctl(vm, KVM_SET_USER_MEMORY_REGION, &region) < 0) ::_exit(14);
  const int cpu = ::ioctl(vm, KVM_CREATE_VCPU, 0);
  if (cpu < 0) ::_exit(15);
  const int size = ::ioctl(kvm, KVM_GET_VCPU_MMAP_SIZE, 0);
  if (size <= 0) ::_exit(16);
  auto* run = static_cast<kvm_run*>(
      ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, cpu, 0));
  if (run == MAP_FAILED) ::_exit(16);
  kvm_sregs sregs{};
  if (::ioctl(cpu, KVM_GET_SREGS, &sregs) < 0) ::_exit(17);
  // A new vCPU starts in real mode with its code segment near the top of the address space. The
  // other segment registers are read first and written back unchanged.
  sregs.cs.base = 0;
  sregs.cs.selector = 0;
  if (::ioctl(cpu, KVM_SET_SREGS, &sregs) < 0) ::_exit(17);
  kvm_regs regs{};
  regs.rip = 0x1000;
  // Bit 1 of the flags is reserved and always set on x86; entry into the guest fails without it.
  regs.rflags = 0x2;
  if (::ioctl(cpu, KVM_SET_REGS, &regs) < 0) ::_exit(18);
  // The OUT has no device behind it in the kernel, so KVM_RUN returns to this process with the
  // port in run->io. That exit is the proof that the guest ran; the HLT after it is not reached.
  if (::ioctl(cpu, KVM_RUN, 0) < 0) ::_exit(19);
  ::_exit(run->exit_reason == KVM_EXIT_IO && run->io.port == 0x10 ? 0 : 20);
}

}  // namespace
#endif

#ifdef DKC_KVM_PROBE
namespace {

// Whether the CPU's flags name VT-x or AMD-V.
bool hardware_virtualisation() {
  std::istringstream cpuinfo(read_file("/proc/cpuinfo").value_or(""));
  for (std::string line; std::getline(cpuinfo, line);) {
    // The first flags line decides for the whole machine; the lines of the other CPUs are not
    // read.
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream flags(line.substr(line.find(':') + 1));
    for (std::string f; flags >> f;)
      if (f == "vmx" || f == "svm") return true;
    return false;
  }
  // No flags to tell by: the guest below does.
  return true;
}

}  // namespace
#endif

// Gives "" where no problem was found, else a reason to print. The cheap checks come first, and
// the guest is tried only once they pass. On hosts other than x86 the access to /dev/kvm is all
// that is checked.
std::string kvm_problem() {
  if (::access("/dev/kvm", R_OK | W_OK) != 0) return "/dev/kvm is not there or not writable";
#ifdef DKC_KVM_PROBE
  // A KVM without VT-x or AMD-V (kvm_pvm, in a VM) runs a real-mode guest's
  // first instructions, yet no kernel made for hardware.
  if (!hardware_virtualisation()) {
    std::error_code ec;
    const bool pvm = std::filesystem::exists("/sys/module/kvm_pvm", ec);
    return std::string("this CPU has no VT-x or AMD-V") +
           (pvm ? ", and KVM here is kvm_pvm, which runs only guests made for it" : "");
  }
  // The guest runs in a child so that one that hangs can be ended by its alarm, and its
  // descriptors and mappings go with it.
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("cannot fork: ") + std::strerror(errno);
  if (pid == 0) kvm_guest();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
    return "a KVM guest does not run here (it did not get to its first instruction in 3 s)";
  static const char* const steps[] = {"/dev/kvm does not open",
                                      "KVM's API is not version 12",
                                      "KVM does not make a VM",
                                      "no memory for a guest",
                                      "KVM does not take the guest's memory",
                                      "KVM does not make a CPU",
                                      "KVM's CPU state does not map",
                                      "KVM does not set the CPU's segments",
                                      "KVM does not set the CPU's registers",
                                      "KVM does not run the CPU",
                                      "a KVM guest does not run its first instructions"};
  // Exit 10 gives index 0 and exit 20 index 10, the last text. Another signal gives -1, and that
  // or a code outside the table falls to the general message.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) - 10 : -1;
  if (code >= 0 && code < static_cast<int>(std::size(steps))) return steps[code];
  return "the KVM probe failed";
#else
  return "";
#endif
}

Boot boot_vm(const std::vector<std::string>& command, const std::string& console_log,
             const std::string& qemu_log, const std::string& nonce, const VmLimits& limits,
             const std::function<bool()>& interrupted, const std::vector<std::string>& env) {
  using clock = std::chrono::steady_clock;
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // Opened and emptied before qemu starts, so what an earlier run left is not read as this one's.
  // Reads go on from this descriptor's own offset.
  Fd console(::open(console_log.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!console) throw std::runtime_error("cannot write the console log");
  Spawn s;
  s.argv = command;
  s.env = env;
  s.stdout_path = qemu_log;
  s.stderr_path = "=stdout";
  // In a group of its own: a terminal's ^C reaches the runner, which stops it.
  s.new_process_group = true;
  const auto started = clock::now();
  Process qemu(s);
  ReportReader reader(nonce);
  Boot b;
  std::vector<char> buf(1 << 16);
  bool limit_hit = false;
  std::optional<Exit> ended;
  // Read while it lives: once reaped, its pid may be another's.
  const auto cpu_now = [&] {
    if (!ended) b.cpu = std::max(b.cpu, cpu_time(qemu.pid()));
    return b.cpu;
  };
  // What the console has now; false once the report is whole or spoilt.
  const auto drain = [&] {
    for (;;) {
      const ssize_t n = ::read(console.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      // The end of the file only means nothing new yet: a later call reads on from the same place
      // as qemu appends.
      if (n <= 0) return reader.state() == ReportReader::State::more;
      if (!b.first_output) {
        // Taken once, at the first bytes read, whatever they are; from then on the silence limit
        // no longer applies.
        b.first_output = duration_cast<milliseconds>(clock::now() - started);
        b.first_output_cpu = cpu_now();
      }
      b.console_empty = false;
      if (reader.feed(buf.data(), static_cast<size_t>(n)) != ReportReader::State::more)
        return false;
    }
  };
  auto sampled = started;
  for (;;) {
    // Looked at on each pass, before the console, so an interrupt is noticed within about one 10
    // ms sleep.
    if (interrupted()) throw Interrupted();
    if (!drain()) break;
    ended = qemu.poll();
    if (ended) {
      // One last read takes what it wrote before its end.
      drain();
      break;
    }
    const auto now = clock::now();
    // Reading /proc on each 10 ms pass would be wasteful, so the CPU time is sampled about ten
    // times a second; the silence limit below sees a figure up to that much old.
    if (now - sampled >= milliseconds(100)) {
      cpu_now();
      sampled = now;
    }
    if (now - started >= limits.total) {
      limit_hit = true;
      break;
    }
    // Silence is measured in qemu's CPU time, not the clock, so a busy host that gives qemu little
    // time does not make the guest look silent. A limit of 0 turns this off, and limits.total
    // still holds.
    if (limits.silence.count() > 0 && !b.first_output && b.cpu >= limits.silence) {
      b.silent = true;
      break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  b.took = duration_cast<milliseconds>(clock::now() - started);
  cpu_now();
  if (!ended) {
    // Read before the signal, since the task folder goes away with the process. It is set only
    // where qemu was still running when the loop ended.
    b.waited = cpu_wait(qemu.pid());
    qemu.signal(SIGTERM);
    // The rest of timeout's --kill-after, looked at each millisecond: qemu
    // ends within a few of a SIGTERM, and the runner's verdict waits on it.
    for (int i = 0; i < 5000 && !(ended = qemu.poll()); ++i) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    if (!ended) ended = qemu.wait(milliseconds(0));
  }
  // 124 is what timeout(1) gives for a command it stopped, and it goes before qemu's own status,
  // which after the SIGTERM would say nothing of the limit. A qemu ended by signal 9 gives 128 + 9
  // = 137, as a shell does.
  if (limit_hit || b.silent)
    b.status = 124;
  else if (ended->signalled)
    b.status = 128 + ended->code;
  else
    b.status = ended->code;
  // Called once no more console data will be fed, and before the lines, state and error are taken.
  reader.finish();
  b.report = reader.lines();
  if (reader.state() == ReportReader::State::damaged) b.damage = reader.error();
  return b;
}

}  // namespace dkc
