// SPDX-License-Identifier: GPL-2.0-or-later
// detach-signal: runs a program under ptrace and, at the entry of every
// ptrace(PTRACE_DETACH, pid, addr, SIGKILL) it makes, rewrites the data to
// another signal.  The kernel then really delivers that signal on the detach:
// to the program, a kernel that passes the wrong signal down.  The program
// may be of either x86 ABI.
//
// usage: detach-signal SIG PROGRAM [ARG...]
// Exits with the program's status (128+N when signal N killed it), 2 for bad
// use and 127 when the program cannot be started.
#include <linux/audit.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The ptrace system call's number in each ABI the program may have.
constexpr unsigned long kPtraceX86_64 = 101;
constexpr unsigned long kPtraceI386 = 26;

int fail(const std::string& what) {
  std::fprintf(stderr, "detach-signal: %s: %s\n", what.c_str(), std::strerror(errno));
  return 2;
}

bool parse_signal(const char* text, int& sig) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value >= NSIG) return false;
  sig = static_cast<int>(value);
  return true;
}

// At a syscall-entry stop: if this is a detach that names SIGKILL, make it
// name `sig` instead.
bool rewrite_detach(pid_t pid, int sig) {
  __ptrace_syscall_info info{};
  if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) < 0) return false;
  if (info.op != PTRACE_SYSCALL_INFO_ENTRY) return true;
  const bool is64 = info.arch == AUDIT_ARCH_X86_64;
  const bool is32 = info.arch == AUDIT_ARCH_I386;
  const bool is_ptrace =
      (is64 && info.entry.nr == kPtraceX86_64) || (is32 && info.entry.nr == kPtraceI386);
  if (!is_ptrace) return true;
  if (static_cast<int>(info.entry.args[0]) != PTRACE_DETACH ||
      static_cast<int>(info.entry.args[3]) != SIGKILL) {
    return true;
  }
  // The fourth argument: r10 in the 64-bit ABI, esi in the 32-bit one (rsi
  // as a 64-bit tracer sees it).
  user_regs_struct regs{};
  if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) < 0) return false;
#if defined(__x86_64__)
  (is64 ? regs.r10 : regs.rsi) = static_cast<unsigned int>(sig);
#else
  regs.esi = sig;
#endif
  return ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int sig = 0;
  if (argc < 3) {
    std::fputs("usage: detach-signal SIG PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  if (!parse_signal(argv[1], sig)) {
    std::fprintf(stderr, "detach-signal: not a signal number: '%s'\n", argv[1]);
    return 2;
  }

  const pid_t pid = fork();
  if (pid < 0) return fail("fork");
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) < 0) _exit(fail("PTRACE_TRACEME"));
    raise(SIGSTOP);
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "detach-signal: %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }

  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return fail("waiting for the start");
  const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, options) < 0) return fail("PTRACE_SETOPTIONS");

  int deliver = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) < 0) return fail("PTRACE_SYSCALL");
    deliver = 0;
    if (waitpid(pid, &status, 0) != pid) return fail("waitpid");
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    const int stop = WSTOPSIG(status);
    if (stop == (SIGTRAP | 0x80)) {
      if (!rewrite_detach(pid, sig)) return fail("rewriting a detach");
    } else if (status >> 16 == 0) {
      // A signal on its way to the program (not a group stop, which has no
      // siginfo): hand it on.
      siginfo_t si;
      if (ptrace(PTRACE_GETSIGINFO, pid, nullptr, &si) == 0) deliver = stop;
    }
  }
}
