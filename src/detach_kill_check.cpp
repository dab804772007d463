// SPDX-License-Identifier: GPL-2.0-or-later
//
// detach-kill-check: a tracer that detaches from a stopped tracee with
// PTRACE_DETACH and the data SIGKILL must kill it.  Exit status 0 when the
// tracee dies after the detach, 1 for any failure or a run that stalls for
// TEST_TIMEOUT_SECONDS.

#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// Must stay longer than the timeout: a child that survives the detach has to
// be still asleep when the alarm fires, or the final wait would take its
// natural end for the kill.
static const unsigned int CHILD_SLEEP_SECONDS = 5;
static const unsigned int TEST_TIMEOUT_SECONDS = 1;

static pid_t child_pid;

// Writes a fixed progress line whole; stderr is unbuffered.
template <size_t N>
static void progress(const char (&line)[N]) {
  fwrite(line, 1, N - 1, stderr);
}

static void abort_cleanup(int /*sig*/) {
  // May interrupt fwrite or exit: no stdio, no exit handlers.
  static const char line[] = "test timeout, aborting\n";
  ssize_t written = write(STDERR_FILENO, line, sizeof line - 1);
  (void)written;
  ptrace(PTRACE_DETACH, child_pid, 0, 0);
  kill(child_pid, SIGKILL);
  _exit(1);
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
  // Keep the child on this CPU: each step hands over between the two
  // processes, and waking an idle CPU for that costs more than the rest of
  // the run.  Only an optimisation, so its result does not matter.
  const int cpu = sched_getcpu();
  if (cpu >= 0) {
    cpu_set_t here;
    CPU_ZERO(&here);
    CPU_SET(cpu, &here);
    sched_setaffinity(child_pid, sizeof here, &here);
  }

  progress("Set up abort cleanup\n");
  signal(SIGALRM, abort_cleanup);
  alarm(TEST_TIMEOUT_SECONDS);

  progress("Attach to child and wait for the stop\n");
  if (ptrace(PTRACE_ATTACH, child_pid, 0, 0) < 0) {
    perror("ptrace -- for attach");
    exit(1);
  }
  if (waitpid(child_pid, nullptr, __WALL) < 0) {
    perror("waitpid -- for attach");
    // The stop the attach queued was never collected: once this tracer is
    // gone the child would take it and stay stopped for good.
    kill(child_pid, SIGKILL);
    exit(1);
  }

  progress("Detach from child with a SIGKILL\n");
  if (ptrace(PTRACE_DETACH, child_pid, 0, SIGKILL) < 0) {
    perror("ptrace -- for detach with SIGKILL");
    exit(1);
  }

  progress("Wait for the child's death\n");
  if (waitpid(child_pid, nullptr, __WALL) < 0) {
    perror("waitpid -- for detached SIGKILLed child");
    exit(1);
  }
  return 0;
}
