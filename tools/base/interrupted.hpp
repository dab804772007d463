// SPDX-License-Identifier: GPL-2.0-or-later
// A run stopped by a signal: what it started is stopped, and it exits 130.
// One type for every room that stops on a signal.
#pragma once

#include <stdexcept>

namespace dkc {

struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

}  // namespace dkc
