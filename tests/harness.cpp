// SPDX-License-Identifier: GPL-2.0-or-later
#include "harness.hpp"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace dkc {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it on destruction; copying is deleted so that no two objects
// close the same number. The constructor builds its message from errno, so the call that opens the
// descriptor belongs directly in the argument, with nothing in between to overwrite errno.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {
    if (fd_ < 0) throw std::runtime_error(std::string("fd: ") + std::strerror(errno));
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { ::close(fd_); }
  int get() const { return fd_; }

  std::string slurp() const {
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    // The child's stdout and stderr share this descriptor's file offset, which its writes have
    // moved. pread with an own offset reads from byte 0 whatever that position is.
    off_t at = 0;
    while ((n = ::pread(fd_, buf, sizeof buf, at)) > 0) {
      text.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return text;
  }

 private:
  int fd_;
};

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

[[noreturn]] void exec_child(const std::vector<std::string>& argv, const SignalState& state,
                             int out, int err) {
  // Only async-signal-safe calls from here on.
  setpgid(0, 0);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  // Ignored dispositions survive exec, so whatever the test process ignores has to be reset first.
  // The kernel refuses SIGKILL and SIGSTOP here, and that result is not needed.
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  if (state.ignore_all) {
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_IGN);
  }
  for (int sig : state.ignored) signal(sig, SIG_IGN);
  sigset_t mask;
  if (state.block_all) {
    sigfillset(&mask);
  } else {
    sigemptyset(&mask);
  }
  for (int sig : state.blocked) sigaddset(&mask, sig);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  // The mask has to be in place first: a blocked signal stays pending across exec, while an
  // unblocked SIGALRM would end the child here. That is why SigalrmPending lists SIGALRM as
  // blocked too.
  for (int sig : state.pending) raise(sig);

  // dup2 leaves close-on-exec off on the copies, so these two survive exec while the memfd
  // originals close.
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  // A failed exec shows up in the parent as exit code 127.
  _exit(127);
}

}  // namespace

const std::string timeout_line = "test timeout, aborting\n";

const std::vector<Inherited> inherited_states = {
    // name, {blocked, ignored, block_all, ignore_all, pending}
    {"SigchldIgnored", {{}, {SIGCHLD}, false, false, {}}},
    {"SigalrmIgnored", {{}, {SIGALRM}, false, false, {}}},
    {"SigalrmBlocked", {{SIGALRM}, {}, false, false, {}}},
    {"SigalrmPending", {{SIGALRM}, {}, false, false, {SIGALRM}}},
    {"SigchldBlocked", {{SIGCHLD}, {}, false, false, {}}},
    {"AllBlocked", {{}, {}, true, false, {}}},
    {"AllIgnoredAndBlocked", {{}, {}, true, true, {}}},
};

Outcome run(const std::vector<std::string>& argv, const SignalState& state, double linger,
            double hard_limit) {
  // Orphaned descendants are then reparented to this process, which lets waitpid(-1) below find
  // them. The setting outlasts the call, and that wait takes any child of the test process, not
  // just this run's.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error("PR_SET_CHILD_SUBREAPER");
  // Files, not pipes: a descendant that inherits the descriptors must not be
  // able to hold the reading back.
  Fd out(memfd_create("stdout", MFD_CLOEXEC));
  Fd err(memfd_create("stderr", MFD_CLOEXEC));

  Outcome r;
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) exec_child(argv, state, out.get(), err.get());
  setpgid(pid, pid);  // also in the child: whichever runs first

  for (;;) {
    const pid_t got = waitpid(pid, &r.status, WNOHANG);
    if (got == pid) break;
    // At the limit the whole group is killed, and the program is listed in left_behind besides
    // having its status stored.
    if (since(start) > hard_limit) {
      kill(-pid, SIGKILL);
      waitpid(pid, &r.status, 0);
      r.left_behind.push_back(pid);
      break;
    }
    pause_briefly();
  }
  r.seconds = since(start);

  for (;;) {
    int status = 0;
    // __WALL also covers children made by clone with another exit signal than SIGCHLD. Zero means
    // some are still running.
    const pid_t got = waitpid(-1, &status, __WALL | WNOHANG);
    if (got > 0) {
      r.outlived.push_back({got, status, since(start)});
      continue;
    }
    if (got < 0) break;  // no descendant left
    // Counted from the start of the run: a program that took 0.3 s with a linger of 2 leaves its
    // descendants 1.7 s. With 0, those already dead are still collected above before the first
    // living one ends the wait.
    if (since(start) >= linger) {
      kill(-pid, SIGKILL);
      pid_t stray = 0;
      while ((stray = waitpid(-1, &status, __WALL)) > 0) r.left_behind.push_back(stray);
      break;
    }
    pause_briefly();
  }

  // Read only after the descendants are reaped, so their late output is included.
  r.err = err.slurp();
  r.out = out.slurp();
  return r;
}

std::string binary() { return DKC_BINARY; }

std::vector<std::string> with_faults(const std::vector<std::string>& injections,
                                     const std::string& trace_file) {
  // No -f: the fork's child must stay free for the check to attach to.
  std::vector<std::string> argv = {"strace", "-qq", "-o", trace_file};
  // One injection "fork:error=EAGAIN" gives: strace -qq -o /dev/null -e inject=fork:error=EAGAIN,
  // then the binary. Because of -o, the trace stays out of the captured stderr.
  for (const auto& inj : injections) {
    argv.push_back("-e");
    argv.push_back("inject=" + inj);
  }
  argv.push_back(binary());
  return argv;
}

std::string progress_lines(size_t n) {
  static const char* const lines[] = {
      "Create a detached child\n",
      "Set up abort cleanup\n",
      "Attach to child and wait for the stop\n",
      "Detach from child with a SIGKILL\n",
      "Wait for the child's death\n",
  };
  std::string text;
  // A count above five gives all five lines, and 0 an empty string.
  for (size_t i = 0; i < n && i < std::size(lines); ++i) text += lines[i];
  return text;
}

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
bool killed_by(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  // Reached by Outcome's initial -1, which is neither an exit nor a death by signal: "status -1".
  return "status " + std::to_string(status);
}

}  // namespace dkc
