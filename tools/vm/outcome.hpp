// SPDX-License-Identifier: GPL-2.0-or-later
// What a boot came to. A kernel's fault is kept apart from the
// infrastructure's, so that a lost VM is never blamed on a kernel.
#pragma once

#include <string>

namespace dkc {

enum class Outcome {
  pass,
  fail,
  kernel_no_verdict,  // the kernel panicked, oopsed, or never reached the init on a sound machine
  infra_no_verdict,   // qemu died, the console stayed silent or was damaged, the host ran short
};

// "pass", "fail", "no verdict (kernel)", "no verdict (infrastructure)".
inline const char* outcome_name(Outcome o) {
  switch (o) {
    case Outcome::pass:
      return "pass";
    case Outcome::fail:
      return "fail";
    case Outcome::kernel_no_verdict:
      return "no verdict (kernel)";
    case Outcome::infra_no_verdict:
      return "no verdict (infrastructure)";
  }
  return "?";
}

}  // namespace dkc
