// SPDX-License-Identifier: GPL-2.0-or-later
// A test VM: qemu's command line for a target's VM (a machine laid over
// it), the launch in a process group of its own, and the report read off
// its console as the console fills, until the report is whole, the VM has
// ended, the time limit has passed or the console has stayed silent.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/interrupted.hpp"
#include "base/sys.hpp"
#include "targets/targets.hpp"
#include "vm/report.hpp"

namespace dkc {

struct QemuRun {
  Vm vm;                 // the target's, with the machine's laid over it
  std::string kernel;    // what qemu boots
  std::string dtb;       // "" for none
  std::string firmware;  // the file of vm.firmware's option; "" for qemu's own
  std::string initrd;
  int smp = 2;
  bool kvm = false;
};

// The command line; the console goes to the file console_log.  It skips
// what the check does not need, like the crypto self-tests; the VM's own
// command line adds the rest.
std::vector<std::string> qemu_command(const QemuRun& run, const std::string& console_log);

// "" where KVM runs a guest here, else why not: a real-mode guest of three
// instructions is started on /dev/kvm, in a child with a short limit.
std::string kvm_problem();

struct VmLimits {
  std::chrono::milliseconds total{120000};
  // A VM whose console stays empty this long is on a machine its kernel
  // does not drive; zero: no such limit.
  std::chrono::milliseconds silence{0};
};

struct Boot {
  int status = 0;                     // qemu's status as a shell gives it (124: the limit ended it)
  bool silent = false;                // stopped for a console that stayed empty
  bool console_empty = true;          // the console got nothing at all
  std::chrono::milliseconds took{0};  // start to the report's end, or the VM's
  std::optional<std::chrono::milliseconds> first_output;
  std::vector<std::string> report;
  std::string damage;  // why the report is no verdict; "" where it is sound
};

// Runs qemu with its output in qemu_log and its console in console_log;
// interrupted is asked while it waits, and a true answer stops the VM and
// throws Interrupted.
Boot boot_vm(const std::vector<std::string>& command, const std::string& console_log,
             const std::string& qemu_log, const std::string& nonce, const VmLimits& limits,
             const std::function<bool()>& interrupted);

}  // namespace dkc
