// SPDX-License-Identifier: GPL-2.0-or-later
// Starts the shipped binary as a black box and watches everything it leaves.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace dkc {

// The signal state a launcher hands down through exec.  The test process
// starts the program from a clean state (empty mask, default dispositions)
// and applies only this.
struct SignalState {
  std::vector<int> blocked;
  std::vector<int> ignored;
  bool block_all = false;
  bool ignore_all = false;
  std::vector<int> pending;  // raised while blocked, so still pending at exec
};

struct Descendant {
  pid_t pid = 0;
  int status = 0;      // wait status
  double ended = 0.0;  // seconds from the start of the run until it was reaped
};

struct Outcome {
  int status = -1;  // wait status of the started program
  std::string err;
  std::string out;
  double seconds = 0.0;  // start until the program ended
  // Processes that outlived the program and ended before the deadline.
  std::vector<Descendant> outlived;
  // Processes still alive at the deadline; they were killed then.
  std::vector<pid_t> left_behind;
};

// Runs argv and waits for it (killing it after hard_limit seconds), then
// reaps, as a child subreaper, every descendant that outlives it, waiting
// for them until `linger` seconds after the start.
Outcome run(const std::vector<std::string>& argv, const SignalState& state = {},
            double linger = 0.0, double hard_limit = 15.0);

// The binary under test, and the same under strace with faults injected.
std::string binary();
// A trace of the run goes to trace_file when one is named.
std::vector<std::string> with_faults(const std::vector<std::string>& injections,
                                     const std::string& trace_file = "/dev/null");

// The progress lines, the first n of them.
std::string progress_lines(size_t n);
extern const std::string timeout_line;

// Inherited signal states that shells, service managers and harnesses may
// hand down; the check must give the same verdicts under each.
struct Inherited {
  const char* name;
  SignalState state;
};
extern const std::vector<Inherited> inherited_states;

bool exited_with(int status, int code);
bool killed_by(int status, int sig);
std::string describe(int status);

}  // namespace dkc
