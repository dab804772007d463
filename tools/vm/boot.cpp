// SPDX-License-Identifier: GPL-2.0-or-later
#include "vm/boot.hpp"

#include <algorithm>
#include <fstream>

#include "base/sys.hpp"
#include "vm/qemu.hpp"

namespace dkc {

// Turns a plan into a qemu command, boots it under limits, and gathers what the boot left into a
// BootRun that diagnose can read. The work folder joins the steps: the initramfs must be there
// beforehand, and the console and qemu logs are read back from it once boot_vm returns, a log that
// cannot be read counting as empty.
BootRun boot_plan(const Plan& plan, bool kvm, const std::string& work, const std::string& nonce,
                  const std::function<bool()>& interrupted) {
  QemuRun q;
  q.vm = plan.vm;
  q.qemu = plan.qemu;
  q.kernel = plan.boot;
  q.dtb = plan.dtb;
  q.firmware = plan.firmware;
  q.initrd = work + "/initramfs.cpio";
  q.smp = plan.smp;
  q.kvm = kvm;
  const std::string console_log = work + "/console.log";
  VmLimits limits;
  limits.total = std::chrono::seconds(plan.limit_s);
  // A plan limit under 30 s lowers the silence limit too: 20 s gives 20 for both.
  limits.silence = std::chrono::seconds(std::min(silence_seconds, plan.limit_s));
  const Boot b = boot_vm(qemu_command(q, console_log), console_log, work + "/qemu.log", nonce,
                         limits, interrupted, qemu_env(q.qemu));
  {
    std::ofstream t(work + "/boot.log");
    t << "first console output: "
      << (b.first_output && b.first_output_cpu
              ? std::to_string(b.first_output->count()) + " ms (qemu's CPU time " +
                    std::to_string(b.first_output_cpu->count()) + " ms)"
              : "none")
      << "\n"
      << "boot to verdict: " << b.took.count() << " ms (qemu's CPU time " << b.cpu.count()
      << " ms)\n"
      << "qemu: " << q.qemu.path << (q.qemu.version.empty() ? "" : " " + q.qemu.version) << "\n"
      << "qemu's longest wait for a CPU: " << b.waited.count() << " ms\n"
      << "qemu's status: " << b.status << (b.silent ? " (a silent console)" : "") << "\n";
  }
  BootRun r;
  r.took_ms = static_cast<long>(b.took.count());
  r.end.console = read_file(console_log).value_or("");
  r.end.nonce = nonce;
  r.end.status = b.status;
  r.end.silent = b.silent;
  r.end.qemu_log = read_file(work + "/qemu.log").value_or("");
  r.end.limit_s = plan.limit_s;
  r.end.silence_s = std::min(silence_seconds, plan.limit_s);
  r.end.kvm = kvm;
  // Rounded down: 30999 ms gives 30, which against a limit of 120 s is not yet the over-a-quarter
  // that diagnosis calls starved.
  r.end.waited_s = static_cast<long>(b.waited.count() / 1000);
  return r;
}

}  // namespace dkc
