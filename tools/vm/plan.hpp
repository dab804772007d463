// SPDX-License-Identifier: GPL-2.0-or-later
// A run's plan, before anything is built or booted: the image and what it
// is, the target and machine it boots on, the device tree, the ABIs, the
// file qemu boots and the limits. Made from the options and the image
// alone; bad input throws Fail.
#pragma once

#include <string>
#include <vector>

#include "targets/targets.hpp"
#include "vm/qemu.hpp"
#include "vm/run_on_kernel.hpp"

namespace dkc {

struct Plan {
  std::string kernel;  // the image (inflated in the work folder where it came compressed)
  std::string boot;    // what qemu boots: the image, or its inflated PVH kernel
  std::string how;     // how it boots, for the report
  const Target* target = nullptr;
  const Machine* machine = nullptr;  // nullptr for the target's own
  Vm vm;                             // the target's, the machine's laid over it
  QemuBinary qemu;                   // what boots it (--qemu)
  std::string dtb;                   // "" for none
  std::string firmware;              // the VM's firmware file; "" for qemu's own
  int smp = 2;
  std::vector<std::string> abis;
  int repeat = 1;
  long limit_s = 120;
};

// The plan of a run of the image kernel (o.kernel, or the one --build made);
// work is the run's folder, for an inflated copy. What the host lacks to
// boot it (qemu, a KVM that runs guests where --kvm asks for one) is told
// before the slow part, the PVH kernel's inflation. Fail's status is
// fail_status (2, 125 under --bisect).
Plan make_plan(const RunOptions& o, const std::string& kernel, const Targets& targets,
               const std::string& work, int fail_status);

}  // namespace dkc
