// SPDX-License-Identifier: GPL-2.0-or-later
// The VM's initramfs: the init, the check of each ABI of the plan (and the
// fault view under --no-kill-detach), the list of checks the init runs,
// and the run's nonce.
#pragma once

#include <string>

#include "base/layout.hpp"
#include "vm/plan.hpp"

namespace dkc {

// Builds the programs the initramfs takes, each ABI's at once, in a
// clone; installed, checks that the prebuilt ones are there.  Throws Fail
// (fail_status) naming the first that does not build or is missing.
void build_programs(const Layout& layout, const Targets& targets, const Plan& plan, bool fault,
                    int fail_status);

// The initramfs as a cpio archive, from the layout's guest programs.
std::string pack_initramfs(const Layout& layout, const Targets& targets, const Plan& plan,
                           bool fault, const std::string& nonce);

// A new run's secret: 24 hex digits from /dev/urandom; "" where it cannot
// be read.
std::string new_nonce();

}  // namespace dkc
