// SPDX-License-Identifier: GPL-2.0-or-later
// The VM's command line from a target and machine, and the wait for its
// report over a real process that writes a console as qemu does.
#include "vm/qemu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "base/sys.hpp"
#include "guest/report_frame.hpp"
#include "targets/targets.hpp"

namespace {

using namespace std::chrono_literals;

const dkc::Targets& targets() {
  static const dkc::Targets t = dkc::Targets::load(std::string(DKC_SOURCE_DIR) + "/targets");
  return t;
}

// The value after an option of the command line.
std::string after(const std::vector<std::string>& c, const std::string& option) {
  const auto at = std::find(c.begin(), c.end(), option);
  return at == c.end() || at + 1 == c.end() ? "(none)" : *(at + 1);
}

TEST(QemuCommand, FromTargetAndMachine) {
  dkc::QemuRun r;
  r.vm = dkc::vm_on_machine(targets().at("x86_64"), nullptr);
  r.kernel = "K";
  r.initrd = "I";
  r.smp = 3;
  auto c = dkc::qemu_command(r, "C");
  EXPECT_EQ(c[0], "qemu-system-x86_64");
  EXPECT_EQ(after(c, "-smp"), "3");
  EXPECT_EQ(after(c, "-accel"), "tcg");
  EXPECT_EQ(after(c, "-kernel"), "K");
  EXPECT_EQ(after(c, "-initrd"), "I");
  EXPECT_EQ(after(c, "-dtb"), "(none)");
  EXPECT_EQ(after(c, "-append"),
            "console=ttyS0 panic=-1 loglevel=4 cryptomgr.notests 8250.nr_uarts=1 syscall.x32=y");
  EXPECT_EQ(after(c, "-chardev"), "file,id=con,path=C,append=on");
  EXPECT_EQ(after(c, "-serial"), "chardev:con");
  // KVM's -cpu host comes after the machine's own -cpu, and wins.
  r.vm = dkc::vm_on_machine(targets().at("arm64"), targets().find_machine("virt-16k"));
  r.kvm = true;
  r.dtb = "D";
  c = dkc::qemu_command(r, "C");
  EXPECT_EQ(c[0], "qemu-system-aarch64");
  EXPECT_EQ(after(c, "-accel"), "kvm");
  EXPECT_EQ(after(c, "-dtb"), "D");
  EXPECT_EQ(after(c, "-M"), "virt");
  const auto last_cpu = std::find(c.rbegin(), c.rend(), "-cpu");
  ASSERT_NE(last_cpu, c.rend());
  EXPECT_EQ(*(last_cpu - 1), "host");
  EXPECT_EQ(std::count(c.begin(), c.end(), "max,pauth=off"), 1);
}

// The value after an option's last use, the one qemu keeps.
std::string after_last(const std::vector<std::string>& c, const std::string& option) {
  const auto at = std::find(c.rbegin(), c.rend(), option);
  return at == c.rend() || at == c.rbegin() ? "(none)" : *(at - 1);
}

// A firmware of the target's goes after the machine's own, with its option,
// so that it wins; a target without one, or a run that has not unpacked it,
// keeps the machine's.
TEST(QemuCommand, FirmwareOnlyWhereTheTargetNamesOne) {
  dkc::QemuRun r;
  r.vm = dkc::vm_on_machine(targets().at("riscv64"), nullptr);
  ASSERT_TRUE(r.vm.firmware);
  EXPECT_EQ(r.vm.firmware->option, "-bios");
  r.kernel = "K";
  r.initrd = "I";
  EXPECT_EQ(after_last(dkc::qemu_command(r, "C"), "-bios"), "default");
  r.firmware = "F";
  EXPECT_EQ(after_last(dkc::qemu_command(r, "C"), "-bios"), "F");
  r.vm = dkc::vm_on_machine(targets().at("x86_64"), nullptr);
  EXPECT_FALSE(r.vm.firmware);
  EXPECT_EQ(after_last(dkc::qemu_command(r, "C"), "-bios"), "(none)");
}

const std::string nonce = "0123456789abcdef01234567";

// A VM's stand-in: a shell that writes the console as the kernel would,
// then lives on (a kernel that cannot power off) unless told to end.
dkc::Boot console_of(const std::string& script, const dkc::VmLimits& limits,
                     std::chrono::milliseconds* took = nullptr) {
  const dkc::TempDir tmp;
  const std::string console = tmp.path() + "/console.log";
  const auto start = std::chrono::steady_clock::now();
  dkc::Boot b = dkc::boot_vm({"sh", "-c", script, "sh", console}, console, tmp.path() + "/qemu.log",
                             nonce, limits, [] { return false; });
  if (took)
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start);
  return b;
}

std::string printf_frames(const std::vector<std::string>& texts) {
  std::string s;
  for (std::size_t i = 0; i < texts.size(); ++i)
    s += "printf '%s\\n' '" + report_frame::frame(nonce, i, texts[i]) + "' >>\"$1\"; ";
  return s;
}

TEST(BootVm, EndsOnceTheReportIsWhole) {
  dkc::VmLimits limits;
  limits.total = 60s;
  limits.silence = 20s;
  std::chrono::milliseconds took{};
  const dkc::Boot b =
      console_of("echo booting >>\"$1\"; sleep 0.3; " +
                     printf_frames({"release 6.1.0 x86_64", "done"}) + "exec sleep 100",
                 limits, &took);
  EXPECT_EQ(b.report, (std::vector<std::string>{"release 6.1.0 x86_64", "done"}));
  EXPECT_TRUE(b.damage.empty());
  EXPECT_FALSE(b.silent);
  EXPECT_FALSE(b.console_empty);
  ASSERT_TRUE(b.first_output);
  EXPECT_LT(took, 10s);
  EXPECT_GE(b.took, 300ms);
}

TEST(BootVm, TheLimitsAndTheEnd) {
  struct Row {
    const char* name;
    std::string script;
    std::chrono::milliseconds total, silence;
    int status;
    bool silent;
  };
  const Row rows[] = {
      // Nothing on the console: a kernel for another machine.
      {"silent", "exec sleep 100", 60s, 1s, 124, true},
      // Output, but no report within the limit.
      {"limit", "echo booting >>\"$1\"; exec sleep 100", 1s, 20s, 124, false},
      // qemu's own end, with its status.
      {"exit", "echo 'no such machine' >&2; exit 1", 60s, 20s, 1, false},
      {"powered off", "echo booting >>\"$1\"; exit 0", 60s, 20s, 0, false},
  };
  for (const Row& r : rows) {
    std::chrono::milliseconds took{};
    const dkc::Boot b = console_of(r.script, {r.total, r.silence}, &took);
    EXPECT_EQ(b.status, r.status) << r.name;
    EXPECT_EQ(b.silent, r.silent) << r.name;
    EXPECT_LT(took, std::max(r.total, r.silence) + 5s) << r.name;
    EXPECT_TRUE(b.report.empty()) << r.name;
  }
}

TEST(BootVm, ASpoiltFrameEndsIt) {
  std::string bad = report_frame::frame(nonce, 1, "done");
  bad.back() = '!';
  std::chrono::milliseconds took{};
  const dkc::Boot b = console_of(printf_frames({"release 6.1.0 x86_64"}) + "printf '%s\\n' '" +
                                     bad + "' >>\"$1\"; exec sleep 100",
                                 {60s, 20s}, &took);
  EXPECT_NE(b.damage.find("report line 1 was spoilt"), std::string::npos) << b.damage;
  EXPECT_LT(took, 10s);
}

}  // namespace
