// SPDX-License-Identifier: GPL-2.0-or-later
// try-exec PROGRAM [ARG...]: runs PROGRAM and exits with its status, or
// 128 + the signal that ended it.  When the kernel does not know PROGRAM's
// format (ENOEXEC: an ABI it was built without), it says so on standard
// error and exits 125, so that a caller can tell "cannot run here" from a
// failure; a shell cannot, as on ENOEXEC it runs the binary as a script.
// Any other failed exec is 127.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: try-exec PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  // Closed by a successful exec; otherwise it carries the exec's errno.
  int exec_errno[2];
  if (pipe2(exec_errno, O_CLOEXEC) != 0) {
    std::perror("try-exec: pipe2");
    return 2;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("try-exec: fork");
    return 2;
  }
  if (pid == 0) {
    execv(argv[1], argv + 1);
    const int e = errno;
    if (write(exec_errno[1], &e, sizeof e) < 0) {
      // The parent then sees a failed program, not a missing one.
    }
    _exit(127);
  }
  close(exec_errno[1]);
  int failed = 0;
  const bool exec_failed = read(exec_errno[0], &failed, sizeof failed) == sizeof failed;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (exec_failed) {
    std::fprintf(stderr, "try-exec: cannot start %s: %s\n", argv[1], std::strerror(failed));
    return failed == ENOEXEC ? 125 : 127;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
