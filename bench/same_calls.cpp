// SPDX-License-Identifier: GPL-2.0-or-later
// The reference a passing check is measured against: the same system calls
// on the same kernel paths (the signal set-up, five writes, the fork, the
// child's sleep, the timer and its handler, the attach and its wait, the
// detach with SIGKILL, the wait for the death and the timer's disarming),
// with nothing around them.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
void on_alarm(int) { _exit(1); }
void arm(long seconds) {
  itimerval limit{};
  limit.it_value.tv_sec = seconds;
  setitimer(ITIMER_REAL, &limit, nullptr);
}
}  // namespace

int main() {
  // Only the writes' results are kept: this program has to cost what the
  // calls cost, and nothing more.
  static const char line[] = "0123456789abcdef\n";
  signal(SIGCHLD, SIG_DFL);
  signal(SIGALRM, SIG_IGN);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
  bool failed = write(STDERR_FILENO, line, sizeof line - 1) < 0;
  const pid_t child = fork();
  if (child == 0) {
    sleep(5);
    _exit(1);
  }
  failed |= write(STDERR_FILENO, line, sizeof line - 1) < 0;
  signal(SIGALRM, on_alarm);
  arm(1);
  failed |= write(STDERR_FILENO, line, sizeof line - 1) < 0;
  ptrace(PTRACE_ATTACH, child, 0, 0);
  waitpid(child, nullptr, __WALL);
  failed |= write(STDERR_FILENO, line, sizeof line - 1) < 0;
  ptrace(PTRACE_DETACH, child, 0, SIGKILL);
  failed |= write(STDERR_FILENO, line, sizeof line - 1) < 0;
  int status = 0;
  waitpid(child, &status, __WALL);
  arm(0);
  return failed ? 1 : 0;
}
