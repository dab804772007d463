// SPDX-License-Identifier: GPL-2.0-or-later
// The VM runner's verdict: the KTAP report from the init's report lines.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dkc {

// What the runner knows when it writes the report.
struct RunFacts {
  std::vector<std::string> abis;  // the builds run, in order
  std::string target;             // the kernel's target
  std::string how;                // how it was booted
  int smp = 2;
  std::string machine;  // "" for the target's own
  long took_ms = 0;
  bool fault = false;  // --no-kill-detach
  int repeat = 1;
};

struct RunVerdict {
  std::string ktap;   // "" where there is no verdict
  std::string error;  // why there is none
  int status = 0;     // 0 every check passed, 1 one failed
};

// What a run is asked to do, as its command line said it.
struct RunOptions {
  std::string kernel;  // the image; "" with src
  bool print_boot = false, kvm = false, fault = false, bisect = false, no_pvh = false;
  std::optional<long> timeout;
  std::optional<int> repeat, smp;
  std::string keep, machine, dtb, cache, abi;
  // --build: the tree, and what goes to tools/build-kernel with it
  std::string src, target, config, jobs;
};

// The usage line that bad input gets.
extern const char* const run_on_kernel_usage;

// Boots the kernel and prints its KTAP report: 0 every check passed, 1 one
// failed, 130 interrupted; no verdict is a Fail.
int run_on_kernel(const RunOptions& options);

// SIGINT, SIGTERM and SIGHUP end a run, its VM with it.
void stop_on_signals();

// From the report lines (without "DKC "), once the report is whole.
RunVerdict verdict(const std::vector<std::string>& report, const RunFacts& facts);

}  // namespace dkc
