// SPDX-License-Identifier: GPL-2.0-or-later
// What a boot came to, from what it left: the console, qemu's status and
// log, the run's limits. A verdict where the report is whole and the kernel
// sound; else no verdict, the kernel's or the infrastructure's, with the
// line the user is told.
#pragma once

#include <string>

#include "vm/outcome.hpp"
#include "vm/verdict.hpp"

namespace dkc {

// What a boot left, as the runner saw it end.
struct BootEnd {
  std::string console;   // the console's text
  std::string nonce;     // the run's, which the report's frames carry
  int status = 0;        // qemu's, as a shell gives it: 124 the runner's limit ended it
  bool silent = false;   // ended for a console that stayed empty
  std::string qemu_log;  // qemu's own output
  long limit_s = 120;    // the run's limit
  long silence_s = 30;   // the silence limit, in qemu's CPU time
  bool kvm = false;
  long waited_s = 0;  // the longest a thread of qemu waited for a CPU
};

struct Diagnosis {
  Outcome outcome = Outcome::infra_no_verdict;
  std::string reason;  // why there is no verdict; "" with one
  RunVerdict verdict;  // the KTAP where there is one
};

Diagnosis diagnose(const BootEnd& end, const RunFacts& facts);

// The kernel's first "Kernel panic" line in the console before the report's
// end, without its time stamp; "" where there is none.
std::string panic_line(const std::string& console, const std::string& nonce);

}  // namespace dkc
