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
  // Only the writes' results are kept: this program has to cost what the
  // calls cost, and nothing more.
  static const char line[] = "0123456789abcdef\n";
  bool failed = write(STDERR_FILENO, line, sizeof line - 1) < 0;
  const pid_t child = fork();
  if (child == 0) {
    sleep(5);
    _exit(1);
  }
  failed |= write(STDERR_FILENO, line, sizeof line - 1) < 0;
  alarm(1);
  failed |= write(STDERR_FILENO, line, sizeof line - 1) < 0;
  ptrace(PTRACE_ATTACH, child, 0, 0);
  waitpid(child, nullptr, __WALL);
  failed |= write(STDERR_FILENO, line, sizeof line - 1) < 0;
  ptrace(PTRACE_DETACH, child, 0, SIGKILL);
  failed |= write(STDERR_FILENO, line, sizeof line - 1) < 0;
  waitpid(child, nullptr, __WALL);
  return failed ? 1 : 0;
}
