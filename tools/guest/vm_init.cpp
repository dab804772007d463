// SPDX-License-Identifier: GPL-2.0-or-later
// The init of the VMs that tools/run-on-kernel boots.  It runs each line of
// /checks ("NAME RUNS PROGRAM [ARG...]") up to RUNS times, stopping at the
// first run that does not exit 0, reports on the console in frames that
// the kernel's messages cannot forge (tools/guest/report_frame.hpp, with the
// run's secret from /nonce), and powers the machine off.
//
// Report lines: "DKC release RELEASE MACHINE", then for each check
// "DKC begin NAME", "DKC line TEXT" for each line written by the failed run
// (or by the first one, when all passed), "DKC passed NAME P/RUNS", and the
// last run's end: "DKC end NAME exit N" / "DKC end NAME signal N" /
// "DKC end NAME hung" / "DKC end NAME noexec REASON" (the program could not
// be started); last "DKC done".
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "report_frame.hpp"

namespace {

// A check ends itself within a second; this only guards the report.
constexpr int check_limit_seconds = 20;

int report = 2;
std::string nonce = "none";
unsigned long seq = 0;

// One write a line, so that a kernel message lands between lines more
// often than inside one.
void say(const std::string& line) {
  const std::string out = report_frame::frame(nonce, seq++, line) + "\n";
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = write(report, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string slurp(int fd) {
  std::string text;
  char buf[512];
  ssize_t n = 0;
  while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

struct Run {
  std::string end;    // what follows "end NAME " in the report
  std::string lines;  // what the program wrote on standard error
};

Run run_once(std::vector<std::string> argv) {
  // A file of the root filesystem, which every kernel can write (a memfd
  // needs tmpfs, which a minimal kernel leaves out).
  const int err = open("/stderr", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  unlink("/stderr");
  // Closed by a successful exec; otherwise it carries the exec's errno, so
  // that a program this kernel cannot run is not taken for a failed check.
  int exec_errno[2];
  if (pipe2(exec_errno, O_CLOEXEC) != 0) {
    close(err);
    return {std::string("noexec pipe: ") + std::strerror(errno), ""};
  }
  // The wait below wakes on the check's SIGCHLD, not on a timer: under TCG a
  // loaded host can make the guest lose a timer event, and a guest idling
  // until one then waits a whole wrap of the 32-bit CP0 count (8.6 s on
  // loongson3-virt).  The check gets the mask the init was given.
  sigset_t chld_only;
  sigemptyset(&chld_only);
  sigaddset(&chld_only, SIGCHLD);
  sigset_t given;
  sigprocmask(SIG_BLOCK, &chld_only, &given);
  const pid_t pid = fork();
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &given, nullptr);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    const int e = errno;
    ssize_t sent = write(exec_errno[1], &e, sizeof e);
    (void)sent;
    _exit(127);
  }
  close(exec_errno[1]);
  int failed_exec = 0;
  const bool exec_failed =
      pid > 0 && read(exec_errno[0], &failed_exec, sizeof failed_exec) == sizeof failed_exec;
  close(exec_errno[0]);
  if (pid < 0 || exec_failed) {
    if (pid > 0) waitpid(pid, nullptr, 0);
    sigprocmask(SIG_SETMASK, &given, nullptr);
    close(err);
    return {"noexec " + argv[0] + ": " + std::strerror(pid < 0 ? errno : failed_exec), ""};
  }

  int status = 0;
  bool hung = true;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const time_t deadline = now.tv_sec + check_limit_seconds;
  while (clock_gettime(CLOCK_MONOTONIC, &now) == 0 && now.tv_sec < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      hung = false;
      break;
    }
    // Any child's end wakes it (PID 1 inherits orphans); the loop looks again.
    const timespec left{deadline - now.tv_sec, 0};
    sigtimedwait(&chld_only, nullptr, &left);
  }
  if (hung) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  sigprocmask(SIG_SETMASK, &given, nullptr);
  Run run{"", slurp(err)};
  close(err);
  if (hung) {
    run.end = "hung";
  } else if (WIFEXITED(status)) {
    run.end = "exit " + std::to_string(WEXITSTATUS(status));
  } else {
    run.end = "signal " + std::to_string(WTERMSIG(status));
  }
  // As PID 1 this process inherits whatever a check leaves behind.
  while (waitpid(-1, nullptr, __WALL | WNOHANG) > 0) {
  }
  return run;
}

// The parts of text between separators, empty ones left out.  (No iostreams:
// the init stays small, and so does the initramfs the kernel unpacks.)
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string read_file(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text = slurp(fd);
  close(fd);
  return text;
}

void run_check(const std::string& name, long runs, const std::vector<std::string>& argv) {
  say("begin " + name);
  long passed = 0;
  Run shown;
  Run last;
  while (passed < runs) {
    last = run_once(argv);
    if (passed == 0 || last.end != "exit 0") shown = last;
    if (last.end != "exit 0") break;
    ++passed;
  }
  for (const std::string& line : split(shown.lines, '\n')) say("line " + line);
  say("passed " + name + " " + std::to_string(passed) + "/" + std::to_string(runs));
  say("end " + name + " " + last.end);
}

}  // namespace

int main() {
  mkdir("/dev", 0755);
  mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
  const int console = open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (console >= 0) report = console;
  const std::vector<std::string> secret = split(read_file("/nonce"), '\n');
  if (!secret.empty()) nonce = secret[0];

  struct utsname uts = {};
  uname(&uts);
  say(std::string("release ") + uts.release + " " + uts.machine);

  for (const std::string& line : split(read_file("/checks"), '\n')) {
    std::vector<std::string> words = split(line, ' ');
    if (words.size() < 3) continue;
    const long runs = std::strtol(words[1].c_str(), nullptr, 10);
    const std::vector<std::string> argv(words.begin() + 2, words.end());
    if (runs > 0) run_check(words[0], runs, argv);
  }
  say("done");
  // A write to the console returns once the tty holds it; what it has not
  // sent yet is lost at power-off, the end of the report with it.  The
  // alarm bounds a console that never drains.
  struct sigaction wake = {};
  wake.sa_handler = [](int) {};
  sigaction(SIGALRM, &wake, nullptr);
  alarm(5);
  tcdrain(report);
  alarm(0);
  sync();
  reboot(RB_POWER_OFF);
  return 0;
}
