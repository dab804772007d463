// SPDX-License-Identifier: GPL-2.0-or-later
// The init of the reference VM that bench/vm times tools/run-on-kernel
// against: it runs /check once, writes "exit N" on the console
// and powers the machine off.  Nothing else.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main() {
  mkdir("/dev", 0755);
  mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execl("/check", "/check", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  const bool reaped = pid > 0 && waitpid(pid, &status, 0) == pid;
  const int tty = open("/dev/console", O_WRONLY | O_NOCTTY);
  char line[32];
  const int n = std::snprintf(line, sizeof line, "exit %d\n",
                              reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  if (tty >= 0 && n > 0 && write(tty, line, static_cast<size_t>(n)) < 0) {
    // Nowhere left to say it; the missing line fails the reference.
  }
  sync();
  reboot(RB_POWER_OFF);
  return 0;
}
