// SPDX-License-Identifier: GPL-2.0-or-later
// The VM runner's verdict: the KTAP report from the init's report lines.
#pragma once

#include <string>
#include <vector>

#include "targets/targets.hpp"

namespace dkc {

// What the runner knows when it writes the report.
struct RunFacts {
  std::vector<std::string> abis;  // the builds run, in order
  std::string target;             // the kernel's target
  std::string how;                // how it was booted
  int smp = 2;
  std::string machine;  // "" for the target's own
  std::string qemu;     // its version; "" where it did not say
  long took_ms = 0;
  bool fault = false;  // --no-kill-detach
  int repeat = 1;
  std::vector<EmulatorFault> emulator_faults;  // the VM's (targets/*.toml)
};

struct RunVerdict {
  std::string ktap;                 // "" where there is no verdict
  std::string error;                // why there is none
  int status = 0;                   // 0 every check passed, 1 one failed
  std::vector<std::string> failed;  // the ABIs whose check failed
};

// From the report lines (without "DKC "), once the report is whole.
RunVerdict verdict(const std::vector<std::string>& report, const RunFacts& facts);

}  // namespace dkc
