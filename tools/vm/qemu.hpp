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

// The qemu a run boots on: the system's, found on PATH, or one unpacked
// into a folder of its own (tools/kernel-matrix qemu), which must load its
// own modules and firmware: another build's modules abort it.
struct QemuBinary {
  std::string path;                   // the emulator; "" for the VM's on PATH
  std::string root;                   // the unpacked qemu's folder; "" for the system's
  std::string modules;                // its modules' folder, for QEMU_MODULE_DIR
  std::vector<std::string> firmware;  // its firmware folders, each a -L, in qemu's order
  std::string version;                // as --version says it (10.0.2); "" where it did not
};

// What --qemu Q names, before the emulator is known: "" for the system's
// (Q empty or "system"), else the folder of an unpacked qemu: Q itself
// where it is a folder, or the newest that the cache holds of version Q
// (10 and 10.0 take 10.0.2).  Bad input throws Fail with the status.
std::string qemu_root(const std::string& asked, const std::string& cache, int fail_status);

// The upstream version of a Debian version (1:10.0.2+ds-2~bpo12+1: 10.0.2).
std::string upstream_version(const std::string& debian_version);
// The version qemu's --version prints on its first line; "" where none.
std::string version_said(const std::string& version_output);
// Of the firmware folders -L help lists, those under root, in that order.
std::vector<std::string> firmware_under(const std::string& root, const std::string& l_help);

// The emulator NAME of an unpacked qemu at root (root "" : the system's on
// PATH), its modules, firmware and version; bad input throws Fail.
QemuBinary find_qemu(const std::string& root, const std::string& name, int fail_status);

// What qemu's environment adds: its own modules, for an unpacked qemu.
std::vector<std::string> qemu_env(const QemuBinary& q);

struct QemuRun {
  Vm vm;                 // the target's, with the machine's laid over it
  QemuBinary qemu;       // what runs it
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

// The CPU time a living process has had, all its threads and the children
// it waited for; zero once it is gone. A wrapper of qemu must exec it.
std::chrono::milliseconds cpu_time(pid_t pid);
// The longest that any thread of a living process has waited on a run
// queue (a host too loaded to run it); zero once it is gone.
std::chrono::milliseconds cpu_wait(pid_t pid);

// "" where KVM runs a guest here, else why not: a real-mode guest of three
// instructions is started on /dev/kvm, in a child with a short limit.
std::string kvm_problem();

struct VmLimits {
  std::chrono::milliseconds total{120000};
  // A VM whose console stays empty while qemu has this much CPU time is on
  // a machine its kernel does not drive (such a guest spins); counted in
  // CPU time, so that a host too loaded to run qemu does not end a sound
  // boot: the total limit still does. Zero: no such limit.
  std::chrono::milliseconds silence{0};
};

struct Boot {
  int status = 0;                     // qemu's status as a shell gives it (124: the limit ended it)
  bool silent = false;                // stopped for a console that stayed empty
  bool console_empty = true;          // the console got nothing at all
  std::chrono::milliseconds took{0};  // start to the report's end, or the VM's
  std::optional<std::chrono::milliseconds> first_output;
  std::optional<std::chrono::milliseconds> first_output_cpu;  // qemu's CPU time by then
  std::chrono::milliseconds cpu{0};  // qemu's CPU time, all its threads and children, at the end
  // The longest a thread of qemu waited for a CPU, where the runner ended it.
  std::chrono::milliseconds waited{0};
  std::vector<std::string> report;
  std::string damage;  // why the report is no verdict; "" where it is sound
};

// Runs qemu with its output in qemu_log and its console in console_log;
// interrupted is asked while it waits, and a true answer stops the VM and
// throws Interrupted.
Boot boot_vm(const std::vector<std::string>& command, const std::string& console_log,
             const std::string& qemu_log, const std::string& nonce, const VmLimits& limits,
             const std::function<bool()>& interrupted, const std::vector<std::string>& env = {});

}  // namespace dkc
