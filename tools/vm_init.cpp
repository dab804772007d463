// SPDX-License-Identifier: GPL-2.0-or-later
// The init of the VMs that tools/run-on-kernel boots.  It runs each line of
// /checks ("NAME PROGRAM [ARG...]"), reports each one's standard error and
// exit status on the second serial port, away from the kernel's messages,
// and powers the machine off.
//
// Report lines: "DKC release RELEASE MACHINE", then for each check
// "DKC begin NAME", "DKC line TEXT" for each line it wrote, and
// "DKC end NAME exit N" / "DKC end NAME signal N" / "DKC end NAME hung" /
// "DKC end NAME noexec REASON" (the program could not be started); last
// "DKC done".
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A check ends itself within a second; this only guards the report.
constexpr auto check_limit = std::chrono::seconds(20);

FILE* report = nullptr;

void say(const std::string& line) {
  std::fprintf(report, "DKC %s\n", line.c_str());
  std::fflush(report);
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

void run_check(const std::string& name, std::vector<std::string> argv) {
  say("begin " + name);
  const int err = memfd_create("stderr", MFD_CLOEXEC);
  // Closed by a successful exec; otherwise it carries the exec's errno, so
  // that a program this kernel cannot run is not taken for a failed check.
  int exec_errno[2];
  if (pipe2(exec_errno, O_CLOEXEC) != 0) {
    say("end " + name + " noexec pipe: " + std::strerror(errno));
    return;
  }
  const pid_t pid = fork();
  if (pid == 0) {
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
    close(err);
    say("end " + name + " noexec " + argv[0] + ": " + std::strerror(pid < 0 ? errno : failed_exec));
    return;
  }

  int status = 0;
  bool hung = true;
  const auto deadline = std::chrono::steady_clock::now() + check_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      hung = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (hung) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::istringstream lines(slurp(err));
  close(err);
  for (std::string line; std::getline(lines, line);) say("line " + line);
  if (hung) {
    say("end " + name + " hung");
  } else if (WIFEXITED(status)) {
    say("end " + name + " exit " + std::to_string(WEXITSTATUS(status)));
  } else {
    say("end " + name + " signal " + std::to_string(WTERMSIG(status)));
  }
  // As PID 1 this process inherits whatever a check leaves behind.
  while (waitpid(-1, nullptr, __WALL | WNOHANG) > 0) {
  }
}

}  // namespace

int main() {
  mkdir("/dev", 0755);
  mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
  report = std::fopen("/dev/ttyS1", "w");
  if (report == nullptr) report = std::fopen("/dev/console", "w");
  if (report == nullptr) report = stderr;

  struct utsname uts {};
  uname(&uts);
  say(std::string("release ") + uts.release + " " + uts.machine);

  std::ifstream checks("/checks");
  for (std::string line; std::getline(checks, line);) {
    std::istringstream words(line);
    std::string name;
    std::vector<std::string> argv;
    words >> name;
    for (std::string w; words >> w;) argv.push_back(w);
    if (!name.empty() && !argv.empty()) run_check(name, argv);
  }
  say("done");
  sync();
  reboot(RB_POWER_OFF);
  return 0;
}
