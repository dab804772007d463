// SPDX-License-Identifier: GPL-2.0-or-later
// The reference a passing check is measured against: the same system calls
// on the same kernel paths (five writes, the fork, the child's sleep, the
// alarm, the attach and its wait, the detach with SIGKILL and the wait for
// the death), with nothing around them.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

int main() {
  // Return values unused: this program only has to cost what the calls cost.
  static const char line[] = "0123456789abcdef\n";
  ssize_t n = write(STDERR_FILENO, line, sizeof line - 1);
  const pid_t child = fork();
  if (child == 0) {
    sleep(5);
    _exit(1);
  }
  n = write(STDERR_FILENO, line, sizeof line - 1);
  alarm(1);
  n = write(STDERR_FILENO, line, sizeof line - 1);
  ptrace(PTRACE_ATTACH, child, 0, 0);
  waitpid(child, nullptr, __WALL);
  n = write(STDERR_FILENO, line, sizeof line - 1);
  ptrace(PTRACE_DETACH, child, 0, SIGKILL);
  n = write(STDERR_FILENO, line, sizeof line - 1);
  waitpid(child, nullptr, __WALL);
  return n < 0;
}
