// SPDX-License-Identifier: GPL-2.0-or-later
// tools/kernel-matrix's work: Debian's packaged kernels of every target,
// fetched into the cache and booted through tools/run-on-kernel, several
// VMs at a time (or as jobs on a LAVA lab); the table and combined KTAP on
// standard output, progress on standard error.
#pragma once

#include "debian/cache.hpp"
#include "matrix/matrix.hpp"
#include "targets/targets.hpp"

namespace dkc {

// Does what the options ask: 0 all passed, 1 a check failed, 2 a kernel
// gave no verdict (and none failed), 130 interrupted; bad input and what
// is missing throw Fail.
int run_matrix(const MatrixOptions& options, const Targets& targets, Progress& progress);

}  // namespace dkc
