// SPDX-License-Identifier: GPL-2.0-or-later
// Every verdict the check can give, with faults injected by strace into the
// real system calls of the shipped binary on the running kernel.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>
#include <string>

#include "harness.hpp"

namespace dkc {
namespace {

// A detach that reports success and does nothing: a kernel that lets the
// child go without the SIGKILL, seen from the tracer.  The second ptrace call
// is the detach; the abort cleanup's own detach is the third.
const std::string no_kill_detach = "ptrace:retval=0:when=2";

class TraceFile {
 public:
  TraceFile() {
    char name[] = "/tmp/dkc-trace-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = name;
  }
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;
  ~TraceFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> all_lines;
    for (std::string line; std::getline(in, line);) all_lines.push_back(line);
    return all_lines;
  }

 private:
  std::string path_;
};

enum class Child : unsigned char {
  none,         // never created, or killed and reaped by the check itself
  ends_itself,  // sleeps out its five seconds, then exits 1
  killed,       // killed while the run ends, long before its five seconds
};

struct Fault {
  const char* name;
  std::vector<std::string> inject;
  std::string err;  // the whole of standard error
  Child child;
  bool times_out;        // ended by the alarm, about a second in
  bool attaches = true;  // false: the trace must show no ptrace call at all
};

const size_t all = 5;

const Fault faults[] = {
    {"ForkFails",
     {"clone:error=EAGAIN"},
     progress_lines(1) + "fork: Resource temporarily unavailable\n",
     Child::none,
     false},
    // A kernel without POSIX timers: the run would have no limit, so it
    // must not start.
    {"TimerRefused",
     {"setitimer:error=ENOSYS:when=1"},
     progress_lines(2) + "setitimer -- for test timeout: Function not implemented\n",
     Child::ends_itself,
     false,
     false},
    {"AttachFails",
     {"ptrace:error=EPERM:when=1"},
     progress_lines(3) + "ptrace -- for attach: Operation not permitted\n",
     Child::ends_itself,
     false},
    {"WaitForStopFails",
     {"wait4:error=ECHILD:when=1"},
     progress_lines(3) + "waitpid -- for attach: No child processes\n",
     Child::killed,
     false},
    {"DetachFails",
     {"ptrace:error=ESRCH:when=2"},
     progress_lines(4) + "ptrace -- for detach with SIGKILL: No such process\n",
     Child::ends_itself,
     false},
    // The wait reports an end other than SIGKILL's (the real one is rewritten
    // in the status word on its way back).
    {"ChildExitReported",
     {"wait4:poke_exit=@arg2=00030000:when=2"},
     progress_lines(all) + "child exited with status 3, not killed by SIGKILL\n",
     Child::none,
     false},
    {"FinalWaitFails",
     {"wait4:error=ECHILD:when=2"},
     progress_lines(all) + "waitpid -- for detached SIGKILLed child: No child processes\n",
     Child::killed,
     false},
    {"DetachDoesNotKill",
     {no_kill_detach},
     progress_lines(all) + timeout_line,
     Child::killed,
     true},
    // The attach pretends to succeed, so no stop is ever reported.
    {"StopNeverComes",
     {"ptrace:retval=0:when=1"},
     progress_lines(3) + timeout_line,
     Child::killed,
     true},
    // A real attach and stop, with the tracer held past the alarm: the
    // cleanup finds the child stopped under it, lets it go and kills it.
    {"AlarmWhileChildStopped",
     {"wait4:delay_exit=1500ms:when=1"},
     progress_lines(3) + timeout_line,
     Child::killed,
     true},
    // The alarm comes due while a progress line is being written.
    {"AlarmDuringAttachLine",
     {"write:delay_enter=1500ms:when=3"},
     progress_lines(3) + timeout_line,
     Child::killed,
     true},
    {"AlarmDuringDetachLine",
     {"write:delay_enter=1500ms:when=4"},
     progress_lines(4) + timeout_line,
     Child::killed,
     true},
    {"AlarmDuringLastLine",
     {no_kill_detach, "write:delay_exit=1500ms:when=5"},
     progress_lines(all) + timeout_line,
     Child::killed,
     true},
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
  const TraceFile trace;
  // Wait long enough to see a child that sleeps its five seconds out.
  const Outcome r = run(with_faults(f.inject, trace.path()), {}, 8.0);

  EXPECT_TRUE(exited_with(r.status, 1)) << describe(r.status) << "\n" << r.err;
  EXPECT_EQ(r.err, f.err);
  EXPECT_EQ(r.out, "");
  expect_timing(r, f.times_out);
  if (!f.attaches) {
    const std::vector<std::string> lines = trace.lines();
    ASSERT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.rfind("setitimer(", 0) == 0; }),
              lines.end())
        << "the trace shows no timer being armed";
    for (const auto& line : lines) {
      EXPECT_NE(line.rfind("ptrace(", 0), 0U) << "traced after all: " << line;
    }
  }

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

// A detach that delivers another signal than the one it names: the tracer
// rewrites the detach's data on its way into the kernel, which then really
// delivers that signal.  Only SIGKILL may pass.
struct DetachSignal {
  int sig;
  int status;             // the check's exit code
  std::string last_line;  // after the five progress lines
  bool times_out;
};

const DetachSignal detach_signals[] = {
    {SIGKILL, 0, "", false},  // the tracer alone changes nothing
    {SIGTERM, 1, "child killed by signal 15 (Terminated), not by SIGKILL\n", false},
    {SIGHUP, 1, "child killed by signal 1 (Hangup), not by SIGKILL\n", false},
    {SIGUSR1, 1, "child killed by signal 10 (User defined signal 1), not by SIGKILL\n", false},
    {0, 1, timeout_line, true},        // let go with no signal at all
    {SIGSTOP, 1, timeout_line, true},  // let go, and stopped for good
};

class WrongSignal : public testing::TestWithParam<DetachSignal> {};

TEST_P(WrongSignal, FailsUnlessSigkill) {
  const DetachSignal& d = GetParam();
  const Outcome r = run({DKC_DETACH_SIGNAL, std::to_string(d.sig), binary()}, {}, 3.0);
  EXPECT_TRUE(exited_with(r.status, d.status)) << describe(r.status) << "\n" << r.err;
  EXPECT_EQ(r.err, progress_lines(all) + d.last_line);
  EXPECT_EQ(r.out, "");
  expect_timing(r, d.times_out);
  EXPECT_TRUE(r.left_behind.empty()) << r.left_behind.size() << " process(es) never ended";
  if (d.times_out) {
    ASSERT_EQ(r.outlived.size(), 1U) << "the cleanup must kill the child, not reap it";
    EXPECT_TRUE(killed_by(r.outlived[0].status, SIGKILL)) << describe(r.outlived[0].status);
  } else {
    EXPECT_TRUE(r.outlived.empty()) << "the check must reap the child it judged";
  }
}

INSTANTIATE_TEST_SUITE_P(Check, WrongSignal, testing::ValuesIn(detach_signals),
                         [](const auto& info) {
                           return "Signal" + std::to_string(info.param.sig);
                         });

// Once the check has reaped its child the pid is free for anyone: no kill,
// nor anything else, may name it after that.
struct AfterReap {
  const char* name;
  std::string inject;
  std::string last_line;
};

const AfterReap after_reap[] = {
    // The alarm comes due while the reaping wait is on its way back.
    {"AlarmWhileReaping", "wait4:delay_exit=1500ms:when=2", timeout_line},
    // The reaping wait claims a stop, which would call for a kill.
    {"StopReportedAfterReap", "wait4:poke_exit=@arg2=7f130000:when=2",
     "child stopped by signal 19 (Stopped (signal)), not killed by SIGKILL\n"},
};

class ReapedChild : public testing::TestWithParam<AfterReap> {};

TEST_P(ReapedChild, IsNeverNamedAgain) {
  const AfterReap& a = GetParam();
  const TraceFile trace;
  const Outcome r = run(with_faults({a.inject}, trace.path()), {}, 3.0);
  EXPECT_TRUE(exited_with(r.status, 1)) << describe(r.status) << "\n" << r.err;
  EXPECT_EQ(r.err, progress_lines(all) + a.last_line);
  EXPECT_TRUE(r.outlived.empty()) << "the check reaps its child";
  EXPECT_TRUE(r.left_behind.empty());

  const std::vector<std::string> lines = trace.lines();
  std::string pid;
  const std::regex attach(R"(^ptrace\(PTRACE_ATTACH, (\d+))");
  for (const auto& line : lines) {
    std::smatch m;
    if (std::regex_search(line, m, attach)) pid = m[1];
  }
  ASSERT_FALSE(pid.empty()) << "no attach in the trace";
  const std::regex reap("^wait4\\(" + pid + ",.* = " + pid + R"(\b)");
  const std::regex names_pid("^(kill|tkill)\\(" + pid + R"(\b|^tgkill\(\d+, )" + pid +
                             R"(\b|^ptrace\([A-Z_]+, )" + pid + R"(\b)");
  size_t reaped_at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (std::regex_search(lines[i], reap)) reaped_at = i;
  }
  ASSERT_LT(reaped_at, lines.size()) << "the trace shows no reaping wait for " << pid;
  for (size_t i = reaped_at + 1; i < lines.size(); ++i) {
    EXPECT_FALSE(std::regex_search(lines[i], names_pid)) << "after the reap: " << lines[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Check, ReapedChild, testing::ValuesIn(after_reap),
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

  // A program this kernel cannot start (as a build of another ABI is) is
  // told apart from a failure, and never handed to a shell.
  char path[] = "/tmp/dkc-foreign.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char junk[] =
      "\x7f"
      "ELF\x02\x02\x01 not for this machine";
  ASSERT_EQ(write(fd, junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
  fchmod(fd, 0755);
  close(fd);
  const Outcome foreign = run({DKC_NO_KILL_DETACH, path});
  unlink(path);
  EXPECT_TRUE(exited_with(foreign.status, 125)) << describe(foreign.status) << "\n" << foreign.err;
  EXPECT_EQ(foreign.err, "no-kill-detach: " + std::string(path) + ": Exec format error\n");
}
#endif

}  // namespace
}  // namespace dkc
