// SPDX-License-Identifier: GPL-2.0-or-later
// no-kill-detach: runs a program under a seccomp filter that makes
// ptrace(PTRACE_DETACH, pid, addr, SIGKILL) return 0 without doing anything.
// To a tracer that is a kernel which lets the tracee go without the SIGKILL;
// detaches with any other signal are left alone.
//
// usage: no-kill-detach PROGRAM [ARG...]
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>

namespace {

struct FilterDeleter {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};

int fail(const char* what, int rc) {
  std::fprintf(stderr, "no-kill-detach: %s: %s\n", what, std::strerror(-rc));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: no-kill-detach PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  std::unique_ptr<void, FilterDeleter> ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return fail("seccomp_init", -ENOMEM);
  // The program may be of either ABI on an x86_64 kernel.
  for (const uint32_t arch : {uint32_t{SCMP_ARCH_X86_64}, uint32_t{SCMP_ARCH_X86}}) {
    const int rc = seccomp_arch_add(ctx.get(), arch);
    if (rc != 0 && rc != -EEXIST) return fail("seccomp_arch_add", rc);
  }
  const int rc =
      seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(0), SCMP_SYS(ptrace), 2,
                       SCMP_A0(SCMP_CMP_EQ, PTRACE_DETACH), SCMP_A3(SCMP_CMP_EQ, SIGKILL));
  if (rc != 0) return fail("seccomp_rule_add", rc);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail("no_new_privs", -errno);
  const int loaded = seccomp_load(ctx.get());
  if (loaded != 0) return fail("seccomp_load", loaded);
  execvp(argv[1], argv + 1);
  std::fprintf(stderr, "no-kill-detach: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
