// SPDX-License-Identifier: GPL-2.0-or-later
// no-kill-detach: runs a program under a seccomp filter that makes
// ptrace(PTRACE_DETACH, pid, addr, SIGKILL) return 0 without doing anything.
// To a tracer that is a kernel which lets the tracee go without the SIGKILL;
// detaches with any other signal are left alone.
//
// The filter is raw BPF, so that it builds with nothing but a cross compiler,
// and it knows the ptrace of every ABI a test VM runs, compat ones included:
// the program it starts may be of another ABI than this one.
//
// usage: no-kill-detach PROGRAM [ARG...]   (PROGRAM is a path)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The kernel's PTRACE_DETACH is 17 everywhere; sparc also takes its old
// 11, which is the one its glibc passes.
constexpr uint32_t kDetach = 17;
constexpr uint32_t kSparcDetach = 11;
static_assert(PTRACE_DETACH == kDetach || PTRACE_DETACH == kSparcDetach,
              "a PTRACE_DETACH the filter does not know");

struct PtraceAbi {
  uint32_t audit_arch;
  uint32_t ptrace_nr;
  uint32_t detach = kDetach;
};

// ptrace in each ABI, from the targets' files (their [abi] tables).
#ifndef DKC_PTRACE_ABIS
#error "DKC_PTRACE_ABIS: the ABIs' ptrace, from cmake/targets.cmake"
#endif
constexpr PtraceAbi kAbis[] = {DKC_PTRACE_ABIS};

// seccomp_data holds 64-bit arguments in the kernel's byte order.
// The low word of an argument is all the two compared ones need.
constexpr uint32_t low_word(size_t arg) {
  const size_t low = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4;
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + (sizeof(uint64_t) * arg) + low);
}

sock_filter stmt(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }
sock_filter jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
  return BPF_JUMP(code, k, jt, jf);
}

std::vector<sock_filter> build_filter() {
  std::vector<sock_filter> f;
  const auto load = [&f](uint32_t off) { f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, off)); };
  // For each ABI, a block of 16: arch and number, then the two arguments;
  // a mismatch of arch or number goes on to the next ABI's block.  The
  // arguments are looked for twice: where they belong, and one place on,
  // after the system call's number, which is where m68k's kernels (6.12,
  // 7.3) put them for seccomp.
  // A detach that names SIGKILL, its request at argument `request` and
  // its data three on: a no-op that returns 0.  Five instructions.
  const auto detach_with_sigkill = [&](const PtraceAbi& abi, size_t request) {
    load(low_word(request));
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, abi.detach, 0, 3));
    load(low_word(request + 3));
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SIGKILL, 0, 1));
    f.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0));
  };
  for (const PtraceAbi& abi : kAbis) {
    load(offsetof(seccomp_data, arch));
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, abi.audit_arch, 0, 14));
    load(offsetof(seccomp_data, nr));
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, abi.ptrace_nr, 0, 12));
    detach_with_sigkill(abi, 0);
    load(low_word(0));
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, abi.ptrace_nr, 0, 5));
    detach_with_sigkill(abi, 1);
  }
  f.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: no-kill-detach PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  std::vector<sock_filter> filter = build_filter();
  sock_fprog prog{};
  prog.len = static_cast<unsigned short>(filter.size());
  prog.filter = filter.data();
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    std::fprintf(stderr, "no-kill-detach: no_new_privs: %s\n", std::strerror(errno));
    return 2;
  }
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
    const int e = errno;
    std::fprintf(stderr, "no-kill-detach: seccomp: %s\n", std::strerror(e));
    // A kernel built without seccomp filters cannot simulate the fault: 125,
    // as for a program it cannot start, not a failure.
    return e == ENOSYS || e == EINVAL ? 125 : 2;
  }
  // Not execvp: it would hand a binary of an ABI this kernel cannot run to
  // /bin/sh.  125 says that the program cannot start here, as try-exec does.
  execv(argv[1], argv + 1);
  const int e = errno;
  std::fprintf(stderr, "no-kill-detach: %s: %s\n", argv[1], std::strerror(e));
  return e == ENOEXEC ? 125 : 127;
}
