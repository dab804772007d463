// SPDX-License-Identifier: GPL-2.0-or-later
// A plan's boot: qemu on the initramfs, until the report is whole, the VM
// ends or a limit passes; what it leaves is what the diagnosis reads.
#pragma once

#include <functional>
#include <string>

#include "vm/diagnosis.hpp"
#include "vm/plan.hpp"

namespace dkc {

// A VM whose console stays empty while qemu has this much CPU time boots a
// kernel that does not drive the machine's console (it spins: 27 s of CPU
// in 30 s on one core); the most CPU time before a first console output
// measured here is 6 s. CPU time, not the clock: a starved qemu is no sign.
constexpr long silence_seconds = 30;

struct BootRun {
  BootEnd end;
  long took_ms = 0;  // start to the report's end, or the VM's
};

// Boots the plan with the initramfs work/initramfs.cpio; the console,
// qemu's output and the boot's times are left in work as console.log,
// qemu.log and boot.log. Throws Interrupted where interrupted answers true.
BootRun boot_plan(const Plan& plan, bool kvm, const std::string& work, const std::string& nonce,
                  const std::function<bool()>& interrupted);

}  // namespace dkc
