// SPDX-License-Identifier: GPL-2.0-or-later
// The VM's command line from a target and machine, and the wait for its
// report over a real process that writes a console as qemu does.
#include "vm/qemu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/sys.hpp"
#include "base/tool.hpp"
#include "guest/report_frame.hpp"
#include "targets/targets.hpp"

namespace fs = std::filesystem;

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
            "console=ttyS0 panic=-1 loglevel=4 cryptomgr.notests 8250.nr_uarts=1 syscall.x32=y "
            "no_timer_check");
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

class VersionSaid : public testing::TestWithParam<std::tuple<const char*, const char*>> {};

TEST_P(VersionSaid, OnTheFirstLine) {
  const auto& [output, version] = GetParam();
  EXPECT_EQ(dkc::version_said(output), version);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, VersionSaid,
    testing::Values(
        std::make_tuple("QEMU emulator version 10.0.2 (Debian 1:10.0.2+ds-2+deb13u1~bpo12+1)\n"
                        "Copyright (c) 2003-2025 Fabrice Bellard and the QEMU Project developers\n",
                        "10.0.2"),
        std::make_tuple("QEMU emulator version 7.2.22 (Debian 1:7.2+dfsg-7+deb12u18+b3)\n",
                        "7.2.22"),
        std::make_tuple("QEMU emulator version 8.2.0\n", "8.2.0"), std::make_tuple("", ""),
        // Another build's modules abort it before it says anything.
        std::make_tuple("Only modules from the same build can be loaded.\n"
                        "QEMU emulator version 10.0.2\n",
                        ""),
        std::make_tuple("qemu-system-hppa: unsupported machine type\n", "")));

class UpstreamVersion : public testing::TestWithParam<std::tuple<const char*, const char*>> {};

TEST_P(UpstreamVersion, WithoutEpochAndDebiansParts) {
  const auto& [debian, upstream] = GetParam();
  EXPECT_EQ(dkc::upstream_version(debian), upstream);
}

INSTANTIATE_TEST_SUITE_P(Versions, UpstreamVersion,
                         testing::Values(std::make_tuple("1:10.0.2+ds-2+deb13u1~bpo12+1", "10.0.2"),
                                         std::make_tuple("1:7.2+dfsg-7+deb12u18+b3", "7.2"),
                                         std::make_tuple("10.1.0-1", "10.1.0"),
                                         std::make_tuple("1:9.2.0~rc1-1", "9.2.0")));

// A cache's qemu/ as tools/kernel-matrix qemu leaves it: whole folders with
// their Debian version, and one still being unpacked.
struct QemuCache {
  dkc::TempDir dir;
  QemuCache() {
    for (const auto& [name, version, whole] :
         {std::make_tuple("qemu_1_10.0.2+ds-2", "1:10.0.2+ds-2", true),
          std::make_tuple("qemu_1_10.1.0-1", "1:10.1.0-1", true),
          std::make_tuple("qemu_1_9.2.0-1", "1:9.2.0-1", true),
          std::make_tuple("qemu_1_11.0.0-1", "1:11.0.0-1", false)}) {
      const std::string d = folder(name);
      fs::create_directories(d + "/usr/bin");
      dkc::write_file_atomic(d + "/version", std::string(version) + "\n");
      if (whole) dkc::write_file_atomic(d + "/.whole", "");
    }
  }
  std::string folder(const std::string& name) const { return dir.path() + "/qemu/" + name; }
};

class QemuRoot : public testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(QemuRoot, WhatQemuNames) {
  const auto& [asked, folder] = GetParam();
  const QemuCache cache;
  const std::string given = asked.rfind("FOLDER ", 0) == 0 ? cache.folder(asked.substr(7)) : asked;
  EXPECT_EQ(dkc::qemu_root(given, cache.dir.path(), 2), folder.empty() ? "" : cache.folder(folder));
}

INSTANTIATE_TEST_SUITE_P(Asked, QemuRoot,
                         testing::Values(std::make_tuple("", ""), std::make_tuple("system", ""),
                                         // The newest that matches, dot by dot.
                                         std::make_tuple("10", "qemu_1_10.1.0-1"),
                                         std::make_tuple("10.0", "qemu_1_10.0.2+ds-2"),
                                         std::make_tuple("10.0.2", "qemu_1_10.0.2+ds-2"),
                                         std::make_tuple("9", "qemu_1_9.2.0-1"),
                                         std::make_tuple("FOLDER qemu_1_11.0.0-1",
                                                         "qemu_1_11.0.0-1")));

class QemuRootRefused : public testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(QemuRootRefused, OneLine) {
  const auto& [asked, message] = GetParam();
  const QemuCache cache;
  try {
    dkc::qemu_root(asked == "FOLDER" ? cache.dir.path() : asked, cache.dir.path(), 125);
    FAIL() << "took " << asked;
  } catch (const dkc::Fail& e) {
    std::string what = e.what();
    const auto at = what.find(cache.dir.path());
    if (at != std::string::npos) what.replace(at, cache.dir.path().size(), "CACHE");
    EXPECT_EQ(what, message);
    EXPECT_EQ(e.status, 125);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Asked, QemuRootRefused,
    testing::Values(
        // 1 is no prefix of 10, and a half-unpacked 11 is not there.
        std::make_tuple("1",
                        "--qemu 1: the cache holds no such qemu (only 10.0.2, 10.1.0, 9.2.0); "
                        "tools/kernel-matrix qemu fetches one"),
        std::make_tuple("11",
                        "--qemu 11: the cache holds no such qemu (only 10.0.2, 10.1.0, "
                        "9.2.0); tools/kernel-matrix qemu fetches one"),
        std::make_tuple("10.",
                        "--qemu takes system, a version (10, 10.0.2) or a folder, not '10.'"),
        std::make_tuple("newest",
                        "--qemu takes system, a version (10, 10.0.2) or a folder, not 'newest'"),
        std::make_tuple("FOLDER", "--qemu CACHE: no unpacked qemu there (no usr/bin)"),
        std::make_tuple("/nowhere/qemu",
                        "--qemu /nowhere/qemu: no unpacked qemu there (no usr/bin)")));

TEST(QemuRoot, AnEmptyCacheSaysSo) {
  const dkc::TempDir empty;
  try {
    dkc::qemu_root("10", empty.path(), 2);
    FAIL() << "took 10";
  } catch (const dkc::Fail& e) {
    EXPECT_STREQ(e.what(),
                 "--qemu 10: the cache holds no such qemu (none); tools/kernel-matrix qemu "
                 "fetches one");
  }
}

// An unpacked qemu's stand-in: like the real one it aborts unless it loads
// its own modules, says its version and lists its firmware path.
struct UnpackedQemu {
  dkc::TempDir dir;
  std::string root = dir.path() + "/q";
  // own: it lists its own folders, through the qemu-bundle link of one
  // run on the libraries unpacked with it; else the system's paths.
  explicit UnpackedQemu(bool own = false) {
    for (const char* d : {"/usr/bin", "/usr/lib/x86_64-linux-gnu/qemu", "/usr/lib/qemu",
                          "/usr/share/qemu", "/usr/share/seabios"})
      fs::create_directories(root + d);
    const std::string bundle = root + "/usr/lib/x86_64-linux-gnu/qemu-bundle";
    fs::create_directory_symlink("../../..", bundle);
    const std::string at = own ? bundle : "";
    const std::string qemu = root + "/usr/bin/qemu-system-hppa";
    dkc::write_file_atomic(
        qemu, "#!/bin/sh\n[ \"$QEMU_MODULE_DIR\" = '" + root +
                  "/usr/lib/x86_64-linux-gnu/qemu' ] || { echo 'Only modules from the same build "
                  "can be loaded.'; exit 1; }\n"
                  "case $1 in --version) echo 'QEMU emulator version 10.0.2 (Debian "
                  "1:10.0.2+ds-2)' ;;\n"
                  "-L) printf '" +
                  at + "/usr/share/qemu\\n" + at + "/usr/share/seabios\\n" + at +
                  "/usr/lib/ipxe/qemu\\n' ;; esac\n");
    fs::permissions(qemu, fs::perms::owner_all);
  }
};

TEST(FindQemu, AnUnpackedOnesModulesFirmwareAndVersion) {
  const UnpackedQemu u;
  const dkc::QemuBinary q = dkc::find_qemu(u.root, "qemu-system-hppa", 2);
  EXPECT_EQ(q.path, u.root + "/usr/bin/qemu-system-hppa");
  EXPECT_EQ(q.modules, u.root + "/usr/lib/x86_64-linux-gnu/qemu");
  // -L help's order, less what the tree lacks (ipxe).
  EXPECT_EQ(q.firmware,
            (std::vector<std::string>{u.root + "/usr/share/qemu", u.root + "/usr/share/seabios"}));
  EXPECT_EQ(q.version, "10.0.2");
  try {
    dkc::find_qemu(u.root, "qemu-system-sh4", 2);
    FAIL() << "found no sh4";
  } catch (const dkc::Fail& e) {
    EXPECT_EQ(e.what(), "--qemu " + u.root + ": no qemu-system-sh4 in it");
  }
}

TEST(FindQemu, OneOnItsOwnLibrariesNamesItsOwnFirmware) {
  const UnpackedQemu u(true);
  const std::string at = u.root + "/usr/lib/x86_64-linux-gnu/qemu-bundle";
  EXPECT_EQ(dkc::find_qemu(u.root, "qemu-system-hppa", 2).firmware,
            (std::vector<std::string>{at + "/usr/share/qemu", at + "/usr/share/seabios"}));
}

TEST(FindQemu, OneWithoutItsModulesDoesNotStart) {
  const UnpackedQemu u;
  fs::remove_all(u.root + "/usr/lib/x86_64-linux-gnu");
  try {
    dkc::find_qemu(u.root, "qemu-system-hppa", 125);
    FAIL() << "took a qemu that aborts";
  } catch (const dkc::Fail& e) {
    EXPECT_EQ(e.what(), u.root +
                            "/usr/bin/qemu-system-hppa does not start: Only modules from the "
                            "same build can be loaded.");
    EXPECT_EQ(e.status, 125);
  }
}

TEST(FindQemu, TheSystemsOnPath) {
  if (!dkc::have_program("qemu-system-x86_64")) GTEST_SKIP() << "qemu-system-x86_64 not installed";
  const dkc::QemuBinary q = dkc::find_qemu("", "qemu-system-x86_64", 2);
  EXPECT_EQ(q.path, "qemu-system-x86_64");
  EXPECT_TRUE(q.root.empty() && q.modules.empty() && q.firmware.empty());
  EXPECT_NE(q.version, "");
  // Not there: nothing, for the runner to name its package.
  EXPECT_EQ(dkc::find_qemu("", "qemu-system-vax", 2).path, "");
}

// What qemu's command line and environment get: an unpacked qemu its own
// firmware (before the machine's options) and modules; the system's
// neither, nor one whose tree has no modules.
class PrivateOrSystem
    : public testing::TestWithParam<
          std::tuple<dkc::QemuBinary, std::vector<std::string>, std::vector<std::string>>> {};

TEST_P(PrivateOrSystem, EnvAndFirmware) {
  const auto& [binary, firmware, env] = GetParam();
  dkc::QemuRun r;
  r.vm = dkc::vm_on_machine(targets().at("hppa"), nullptr);
  r.qemu = binary;
  r.kernel = "K";
  r.initrd = "I";
  const auto c = dkc::qemu_command(r, "C");
  EXPECT_EQ(c[0], binary.path.empty() ? "qemu-system-hppa" : binary.path);
  std::vector<std::string> l;
  for (auto it = c.begin(); it != c.end(); ++it)
    if (*it == "-L" && it + 1 != c.end()) l.push_back(*(it + 1));
  EXPECT_EQ(l, firmware);
  if (!firmware.empty()) {
    EXPECT_LT(std::find(c.begin(), c.end(), "-L"), std::find(c.begin(), c.end(), "-M"));
  }
  EXPECT_EQ(dkc::qemu_env(binary), env);
}

using Strings = std::vector<std::string>;
INSTANTIATE_TEST_SUITE_P(
    Binaries, PrivateOrSystem,
    testing::Values(
        std::make_tuple(dkc::QemuBinary{"/q/usr/bin/qemu-system-hppa",
                                        "/q",
                                        "/q/usr/lib/x/qemu",
                                        {"/q/usr/share/qemu", "/q/usr/share/seabios"},
                                        "10.0.2"},
                        Strings{"/q/usr/share/qemu", "/q/usr/share/seabios"},
                        Strings{"QEMU_MODULE_DIR=/q/usr/lib/x/qemu"}),
        std::make_tuple(dkc::QemuBinary{"/q/usr/bin/qemu-system-hppa", "/q", "", {}, "10.0.2"},
                        Strings{}, Strings{}),
        std::make_tuple(dkc::QemuBinary{"qemu-system-hppa", "", "", {}, "7.2.22"}, Strings{},
                        Strings{}),
        std::make_tuple(dkc::QemuBinary{}, Strings{}, Strings{})));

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
  if (!r.vm.firmware) FAIL() << "riscv64 has no firmware";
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
      // Nothing on the console while it spins: a kernel for another machine.
      {"silent", "while :; do :; done", 60s, 1s, 124, true},
      // Nothing on the console, yet no CPU time spent: the limit, not silence.
      {"asleep", "exec sleep 100", 3s, 1s, 124, false},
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

// The pid of the process whose command line names file; 0 for none.
pid_t process_naming(const std::string& file) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = dkc::read_file(e.path().string() + "/cmdline").value_or("");
    if (cmdline.find(file) != std::string::npos && cmdline.rfind("qemu-system-", 0) == 0)
      return static_cast<pid_t>(std::stol(pid));
  }
  return 0;
}

// A real qemu on an arm64 Image's header with nothing behind it: the guest
// spins and its console stays empty. Stopped by the test (a host that does
// not run it) for a while or to the end, it is not silent while it gets no
// CPU time, however long the clock runs; once it runs, it is.
TEST(BootVm, SilenceIsCountedInQemusCpuTime) {
  const dkc::Targets& t = targets();
  dkc::QemuRun r;
  r.vm = dkc::vm_on_machine(t.at("arm64"), nullptr);
  if (!dkc::have_program(r.vm.qemu)) GTEST_SKIP() << r.vm.qemu << " not installed";
  struct Row {
    const char* name;
    std::chrono::milliseconds stopped;  // from its start; total: to the end
    std::chrono::milliseconds total;
    bool silent;
    std::chrono::milliseconds at_least, below;  // its time on the clock
  };
  const Row rows[] = {
      {"spins", 0s, 60s, true, 3s, 40s},
      {"stopped, then spins", 8s, 60s, true, 10s, 50s},
      {"stopped throughout", 10s, 10s, false, 10s, 20s},
  };
  for (const Row& row : rows) {
    const dkc::TempDir tmp;
    r.kernel = std::string(DKC_FIXTURES) + "/kernels/image-arm64-6.1";
    r.initrd = tmp.path() + "/initrd";
    std::ofstream(r.initrd) << std::string(512, '\0');
    const std::string console = tmp.path() + "/console.log";
    std::thread stopper;
    if (row.stopped > 0s)
      stopper = std::thread([&] {
        pid_t pid = 0;
        for (int i = 0; i < 2000 && !(pid = process_naming(console)); ++i)
          std::this_thread::sleep_for(1ms);
        if (pid == 0) return;
        ::kill(pid, SIGSTOP);
        std::this_thread::sleep_for(row.stopped);
        ::kill(pid, SIGCONT);
      });
    const auto start = std::chrono::steady_clock::now();
    const dkc::Boot b =
        dkc::boot_vm(dkc::qemu_command(r, console), console, tmp.path() + "/qemu.log", nonce,
                     {row.total, 3s}, [] { return false; });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (stopper.joinable()) stopper.join();
    const std::string what = std::string(row.name) + ": " + std::to_string(took.count()) + " ms, " +
                             std::to_string(b.cpu.count()) + " ms of CPU";
    EXPECT_EQ(b.status, 124) << what << "; "
                             << dkc::read_file(tmp.path() + "/qemu.log").value_or("");
    EXPECT_EQ(b.silent, row.silent) << what;
    EXPECT_TRUE(b.console_empty) << what;
    EXPECT_GE(took, row.at_least) << what;
    EXPECT_LT(took, row.below) << what;
    if (row.silent)
      EXPECT_GE(b.cpu, 3s) << what;
    else
      EXPECT_LT(b.cpu, 3s) << what;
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
