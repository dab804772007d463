// SPDX-License-Identifier: GPL-2.0-or-later
// The shipped binary on the running kernel, which delivers the SIGKILL.
#include <gtest/gtest.h>

#include <csignal>

#include "harness.hpp"

namespace dkc {
namespace {

// EXPECT rather than ASSERT, so one bad run reports every condition it broke.
void expect_pass(const Outcome& r) {
  EXPECT_TRUE(exited_with(r.status, 0)) << describe(r.status) << "\n" << r.err;
  EXPECT_EQ(r.err, progress_lines(5));  // and so no timeout line
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.outlived.empty()) << "the child was not reaped by the check";
  EXPECT_TRUE(r.left_behind.empty()) << "a process was left running";
}

TEST(Check, PassesOnThisKernel) {
  const Outcome r = run({binary()});
  expect_pass(r);
  // The check's timer is set to one second, so finishing below 0.9 shows that the alarm did not
  // end the run.
  EXPECT_LT(r.seconds, 0.9) << "a passing run must not wait for the alarm";
}

class Arguments : public testing::TestWithParam<std::vector<std::string>> {};

// The check's main takes no parameters, so even --help or an empty argument must leave its output
// and status as they are.
TEST_P(Arguments, ChangeNothing) {
  std::vector<std::string> argv = {binary()};
  argv.insert(argv.end(), GetParam().begin(), GetParam().end());
  expect_pass(run(argv));
}

INSTANTIATE_TEST_SUITE_P(Check, Arguments,
                         testing::Values(std::vector<std::string>{"--help"},
                                         std::vector<std::string>{"-v", "--version", "fail"},
                                         std::vector<std::string>{"", "1", "/dev/null"}));

class InheritedState : public testing::TestWithParam<Inherited> {};

// The check resets SIGCHLD and SIGALRM before it forks, so the signal state it is started with
// must not alter the verdict.
TEST_P(InheritedState, StillPasses) { expect_pass(run({binary()}, GetParam().state)); }

// The names become test name suffixes, which googletest requires to be unique.
INSTANTIATE_TEST_SUITE_P(Check, InheritedState, testing::ValuesIn(inherited_states),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dkc
