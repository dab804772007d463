// SPDX-License-Identifier: GPL-2.0-or-later
// LAVA here, without a lab: a job run with Debian's lava-run on the qemu
// device of lava/devices, and those devices rendered from LAVA's own
// template.
#pragma once

#include <string>

#include "targets/targets.hpp"

namespace dkc {

struct RunLocalOptions {
  std::string job;         // the job file
  std::string output_dir;  // "": a folder of the run's own, removed after it
  int limit_minutes = 30;  // lava-run is stopped after them, whatever the job says
};

// Runs the job and prints each case's result: 0 every case passed, 1 one
// failed, 130 interrupted; no verdict is a Fail.
int run_local(const Targets& targets, const RunLocalOptions& options);

// Renders lava/devices/qemu-TARGET.yaml of each target with a LAVA arch.
int render_devices(const Targets& targets);

}  // namespace dkc
