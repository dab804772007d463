// SPDX-License-Identifier: GPL-2.0-or-later
// Every verdict the check can give, with faults injected by strace into the
// real system calls of the shipped binary on the running kernel.
#include <gtest/gtest.h>

#include <csignal>

#include "harness.hpp"

namespace dkc {
namespace {

// A detach that reports success and does nothing: a kernel that lets the
// child go without the SIGKILL, seen from the tracer.  The second ptrace call
// is the detach; the abort cleanup's own detach is the third.
const std::string no_kill_detach = "ptrace:retval=0:when=2";

enum class Child {
  none,         // never created
  ends_itself,  // sleeps out its five seconds, then exits 1
  killed,       // killed while the run ends, long before its five seconds
};

struct Fault {
  const char* name;
  std::vector<std::string> inject;
  std::string err;  // the whole of standard error
  bool times_out;   // ended by the alarm, about a second in
  Child child;
};

const size_t all = 5;

const Fault faults[] = {
    {"ForkFails",
     {"clone:error=EAGAIN"},
     progress_lines(1) + "fork: Resource temporarily unavailable\n",
     false,
     Child::none},
    {"AttachFails",
     {"ptrace:error=EPERM:when=1"},
     progress_lines(3) + "ptrace -- for attach: Operation not permitted\n",
     false,
     Child::ends_itself},
    {"WaitForStopFails",
     {"wait4:error=ECHILD:when=1"},
     progress_lines(3) + "waitpid -- for attach: No child processes\n",
     false,
     Child::killed},
    {"DetachFails",
     {"ptrace:error=ESRCH:when=2"},
     progress_lines(4) + "ptrace -- for detach with SIGKILL: No such process\n",
     false,
     Child::ends_itself},
    {"FinalWaitFails",
     {"wait4:error=ECHILD:when=2"},
     progress_lines(all) + "waitpid -- for detached SIGKILLed child: No child processes\n",
     false,
     Child::killed},
    {"DetachDoesNotKill",
     {no_kill_detach},
     progress_lines(all) + timeout_line,
     true,
     Child::killed},
    // The attach pretends to succeed, so no stop is ever reported.
    {"StopNeverComes",
     {"ptrace:retval=0:when=1"},
     progress_lines(3) + timeout_line,
     true,
     Child::killed},
    // A real attach and stop, with the tracer held past the alarm: the
    // cleanup finds the child stopped under it, lets it go and kills it.
    {"AlarmWhileChildStopped",
     {"wait4:delay_exit=1500ms:when=1"},
     progress_lines(3) + timeout_line,
     true,
     Child::killed},
    // The alarm comes due while a progress line is being written.
    {"AlarmDuringAttachLine",
     {"write:delay_enter=1500ms:when=3"},
     progress_lines(3) + timeout_line,
     true,
     Child::killed},
    {"AlarmDuringDetachLine",
     {"write:delay_enter=1500ms:when=4"},
     progress_lines(4) + timeout_line,
     true,
     Child::killed},
    {"AlarmDuringLastLine",
     {no_kill_detach, "write:delay_exit=1500ms:when=5"},
     progress_lines(all) + timeout_line,
     true,
     Child::killed},
};

// The limit is a second; these bounds leave room for a loaded machine.
void expect_timing(const Outcome& r, bool times_out) {
  if (times_out) {
    EXPECT_GE(r.seconds, 0.9);
    EXPECT_LE(r.seconds, 3.0);
  } else {
    EXPECT_LT(r.seconds, 0.9) << "a failed call must end the run at once";
  }
}

class Faults : public testing::TestWithParam<Fault> {};

TEST_P(Faults, FailWithTheirOwnReport) {
  const Fault& f = GetParam();
  // Wait long enough to see a child that sleeps its five seconds out.
  const Outcome r = run(with_faults(f.inject), {}, 8.0);

  EXPECT_TRUE(exited_with(r.status, 1)) << describe(r.status) << "\n" << r.err;
  EXPECT_EQ(r.err, f.err);
  EXPECT_EQ(r.out, "");
  expect_timing(r, f.times_out);

  EXPECT_TRUE(r.left_behind.empty()) << r.left_behind.size() << " process(es) never ended";
  switch (f.child) {
    case Child::none:
      EXPECT_TRUE(r.outlived.empty());
      break;
    case Child::ends_itself:
      ASSERT_EQ(r.outlived.size(), 1U);
      EXPECT_TRUE(exited_with(r.outlived[0].status, 1)) << describe(r.outlived[0].status);
      EXPECT_GE(r.outlived[0].ended, 4.9) << "the child cut its five seconds short";
      EXPECT_LE(r.outlived[0].ended, 7.0);
      break;
    case Child::killed:
      ASSERT_EQ(r.outlived.size(), 1U);
      EXPECT_TRUE(killed_by(r.outlived[0].status, SIGKILL)) << describe(r.outlived[0].status);
      EXPECT_LE(r.outlived[0].ended, r.seconds + 1.0) << "the child outlived the run";
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Check, Faults, testing::ValuesIn(faults),
                         [](const auto& info) { return std::string(info.param.name); });

// A launcher's signal state must not keep the alarm from ending a stalled run.
class InheritedStall : public testing::TestWithParam<Inherited> {};

TEST_P(InheritedStall, StillTimesOut) {
  const Outcome r = run(with_faults({no_kill_detach}), GetParam().state, 8.0);
  EXPECT_TRUE(exited_with(r.status, 1)) << describe(r.status) << "\n" << r.err;
  EXPECT_EQ(r.err, progress_lines(all) + timeout_line);
  expect_timing(r, true);
  EXPECT_TRUE(r.left_behind.empty()) << "the child was left alive";
}

INSTANTIATE_TEST_SUITE_P(Check, InheritedStall, testing::ValuesIn(inherited_states),
                         [](const auto& info) { return std::string(info.param.name); });

#ifdef DKC_NO_KILL_DETACH
// The same broken kernel through seccomp, as the VM runs simulate it.
TEST(NoKillDetach, MakesTheCheckTimeOut) {
  const Outcome r = run({DKC_NO_KILL_DETACH, binary()}, {}, 8.0);
  EXPECT_TRUE(exited_with(r.status, 1)) << describe(r.status) << "\n" << r.err;
  EXPECT_EQ(r.err, progress_lines(all) + timeout_line);
  expect_timing(r, true);
  ASSERT_EQ(r.outlived.size(), 1U);
  EXPECT_TRUE(killed_by(r.outlived[0].status, SIGKILL)) << describe(r.outlived[0].status);
  EXPECT_TRUE(r.left_behind.empty());
}

TEST(NoKillDetach, RefusesBadUse) {
  const Outcome no_program = run({DKC_NO_KILL_DETACH});
  EXPECT_TRUE(exited_with(no_program.status, 2)) << describe(no_program.status);
  EXPECT_EQ(no_program.err, "usage: no-kill-detach PROGRAM [ARG...]\n");

  const Outcome missing = run({DKC_NO_KILL_DETACH, "/nonexistent/detach-kill-check"});
  EXPECT_TRUE(exited_with(missing.status, 127)) << describe(missing.status);
  EXPECT_EQ(missing.err,
            "no-kill-detach: /nonexistent/detach-kill-check: No such file or directory\n");
}
#endif

}  // namespace
}  // namespace dkc
