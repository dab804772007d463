// SPDX-License-Identifier: GPL-2.0-or-later
//
// detach-kill-check: a tracer that detaches from a stopped tracee with
// PTRACE_DETACH and the data SIGKILL must kill it.  Exit status 0 when the
// tracee dies after the detach, 1 for any failure or a run that stalls for
// TEST_TIMEOUT_SECONDS.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// Must stay longer than the timeout: a child that survives the detach is
// still asleep when the alarm fires, so the run ends as the stall it is.
static const unsigned int CHILD_SLEEP_SECONDS = 5;
static const unsigned int TEST_TIMEOUT_SECONDS = 1;

static pid_t child_pid;

// Arms the one-shot timer that ends a stalled run, or disarms it with 0.
// setitimer, not alarm: a kernel without POSIX timers refuses both, and only
// setitimer can say so.
static int arm_timeout(unsigned int seconds) {
  struct itimerval limit = {};
  limit.it_value.tv_sec = seconds;
  return setitimer(ITIMER_REAL, &limit, nullptr);
}

// Writes a fixed progress line whole; stderr is unbuffered.
template <size_t N>
static void progress(const char (&line)[N]) {
  fwrite(line, 1, N - 1, stderr);
}

// Whether child_pid still names our child, running or a zombie.  Only this
// process can reap it (SIGCHLD is not ignored) and it is single-threaded, so
// the answer holds until this process next waits: a signal never reaches a
// pid that has been reaped and may belong to someone else by now.
static bool child_is_ours() {
  siginfo_t info;
  return waitid(P_PID, child_pid, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0;
}

static void abort_cleanup(int /*sig*/) {
  // May interrupt fwrite or exit: no stdio, no exit handlers.
  static const char line[] = "test timeout, aborting\n";
  ssize_t written = write(STDERR_FILENO, line, sizeof line - 1);
  (void)written;
  if (child_is_ours()) {
    ptrace(PTRACE_DETACH, child_pid, 0, 0);
    kill(child_pid, SIGKILL);
  }
  _exit(1);
}

// A child that ended or stopped any other way than by SIGKILL: a detach that
// delivered the wrong signal still ends the child at once, and must not pass.
[[noreturn]] static void wrong_end(int status) {
  if (WIFSIGNALED(status)) {
    fprintf(stderr, "child killed by signal %d (%s), not by SIGKILL\n", WTERMSIG(status),
            strsignal(WTERMSIG(status)));
  } else if (WIFEXITED(status)) {
    fprintf(stderr, "child exited with status %d, not killed by SIGKILL\n", WEXITSTATUS(status));
  } else if (WIFSTOPPED(status)) {
    fprintf(stderr, "child stopped by signal %d (%s), not killed by SIGKILL\n", WSTOPSIG(status),
            strsignal(WSTOPSIG(status)));
  } else {
    fprintf(stderr, "child reported wait status 0x%x, not killed by SIGKILL\n",
            static_cast<unsigned int>(status));
  }
  // A stopped child is still alive and unreaped: end it and collect it.
  if (child_is_ours()) {
    kill(child_pid, SIGKILL);
    while (waitpid(child_pid, &status, __WALL) > 0 && !WIFEXITED(status) && !WIFSIGNALED(status)) {
    }
  }
  exit(1);
}

int main() {
  // Dispositions, masks and pending signals survive exec.  An ignored
  // SIGCHLD makes the kernel reap the child itself, so the final wait fails
  // with ECHILD; a blocked SIGALRM keeps the alarm from ever ending a stalled
  // run, and one left pending would kill the check once unblocked, so it is
  // ignored first, which discards it.
  signal(SIGCHLD, SIG_DFL);
  signal(SIGALRM, SIG_IGN);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);

  progress("Create a detached child\n");
  child_pid = fork();
  if (child_pid == -1) {
    perror("fork");
    exit(1);
  }
  if (child_pid == 0) {
    unsigned int remaining = CHILD_SLEEP_SECONDS;
    while (remaining > 0) {
      remaining = sleep(remaining);
    }
    exit(1);
  }
  progress("Set up abort cleanup\n");
  signal(SIGALRM, abort_cleanup);
  // Without its limit a detach that lets the child go would hang the run
  // instead of failing it.  The child ends by itself, as after a refused
  // attach.
  if (arm_timeout(TEST_TIMEOUT_SECONDS) < 0) {
    perror("setitimer -- for test timeout");
    exit(1);
  }

  progress("Attach to child and wait for the stop\n");
  if (ptrace(PTRACE_ATTACH, child_pid, 0, 0) < 0) {
    perror("ptrace -- for attach");
    exit(1);
  }
  if (waitpid(child_pid, nullptr, __WALL) < 0) {
    perror("waitpid -- for attach");
    // The stop the attach queued was never collected: once this tracer is
    // gone the child would take it and stay stopped for good.
    if (child_is_ours()) kill(child_pid, SIGKILL);
    exit(1);
  }

  progress("Detach from child with a SIGKILL\n");
  if (ptrace(PTRACE_DETACH, child_pid, 0, SIGKILL) < 0) {
    perror("ptrace -- for detach with SIGKILL");
    exit(1);
  }

  progress("Wait for the child's death\n");
  int status = 0;
  if (waitpid(child_pid, &status, __WALL) < 0) {
    perror("waitpid -- for detached SIGKILLed child");
    exit(1);
  }
  // The verdict is in: a late alarm must not turn it into a timeout.
  arm_timeout(0);
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) wrong_end(status);
  return 0;
}
