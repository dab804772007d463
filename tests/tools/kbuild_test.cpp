// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel builder's parts that need no build: what the fragments ask
// for, whether a .config holds it, what a failed build's log says, the
// build folder's name and the line for a missing cross compiler.
#include "kbuild/kbuild.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sys.hpp"
#include "targets/targets.hpp"

namespace {

using dkc::KconfigSymbol;
using Lines = std::vector<std::string>;

const std::string fixtures = std::string(DKC_FIXTURES) + "/kbuild";

std::string fixture(const std::string& name) {
  return dkc::read_file(fixtures + "/" + name).value_or("");
}

// Every shipped fragment reads, and every target's needs come before its
// own, so that the target's fragment has the last word.
TEST(Kbuild, ShippedFragmentsMerge) {
  const dkc::Targets t = dkc::Targets::load(std::string(DKC_SOURCE_DIR) + "/targets");
  for (const dkc::Target& target : t.targets()) {
    if (!target.kbuild) continue;
    const Lines frags = dkc::kbuild::fragments(t, target);
    ASSERT_EQ(frags.size(), 2U) << target.name;
    EXPECT_EQ(frags[0], t.dir() + "/common.config");
    EXPECT_EQ(frags[1], t.dir() + "/" + target.name + ".config");
    EXPECT_FALSE(dkc::kbuild::wanted(frags).empty()) << target.name;
  }
  Lines optional;
  for (const KconfigSymbol& s : dkc::kbuild::wanted(dkc::kbuild::fragments(t, t.at("x86_64"))))
    if (s.optional) optional.push_back(s.name);
  EXPECT_EQ(optional, (Lines{"NET", "INET", "SECCOMP", "SECCOMP_FILTER", "X86_X32_ABI", "PVH"}));
  // riscv64's board, renamed in later trees, is one need of two names.
  Lines riscv;
  for (const auto& n :
       dkc::kbuild::needs(dkc::kbuild::wanted(dkc::kbuild::fragments(t, t.at("riscv64")))))
    if (n.any.size() > 1) riscv.push_back(dkc::kbuild::describe(n));
  EXPECT_EQ(riscv, (Lines{"CONFIG_SOC_VIRT=y or CONFIG_ARCH_VIRT=y"}));
}

// A later fragment redefines an earlier one's symbol, optional mark and
// all, as merge_config.sh does.
TEST(Kbuild, LaterFragmentWins) {
  const auto want = dkc::kbuild::wanted({fixtures + "/first.config", fixtures + "/second.config"});
  ASSERT_EQ(want.size(), 4U);
  EXPECT_EQ(want[0].line, "CONFIG_NET=y");
  EXPECT_TRUE(want[0].optional);
  EXPECT_EQ(want[1].line, "CONFIG_DEBUG=y");
  EXPECT_FALSE(want[1].optional);
  EXPECT_EQ(want[2].line, "CONFIG_TTY=m");
  EXPECT_TRUE(want[2].optional);
  EXPECT_EQ(want[3].line, "# CONFIG_MODULES is not set");
  EXPECT_THROW(dkc::kbuild::wanted({fixtures + "/build.log"}), dkc::TargetError);
}

struct Took {
  const char* line;
  bool optional;
  const char* untaken;  // as the message names it; "" where it took
};

class SymbolTook : public testing::TestWithParam<Took> {};

// Over a fixture .config: the exact value, not a symbol of the same prefix
// nor another value, and an unset symbol only where no value is set.
TEST_P(SymbolTook, AgainstTheConfig) {
  const Took& c = GetParam();
  const std::string line = c.line;
  const bool unset = line[0] == '#';
  const std::string name =
      unset ? line.substr(9, line.find(' ', 9) - 9) : line.substr(7, line.find('=') - 7);
  const auto u = dkc::kbuild::untaken({{line, name, c.optional}}, fixture("dotconfig"));
  const auto& in = c.optional ? u.optional : u.required;
  ASSERT_EQ(in.size(), *c.untaken ? 1U : 0U);
  if (*c.untaken) {
    EXPECT_EQ(dkc::kbuild::describe(in[0]), c.untaken);
  }
  EXPECT_TRUE((c.optional ? u.required : u.optional).empty());
}

INSTANTIATE_TEST_SUITE_P(Kbuild, SymbolTook,
                         testing::Values(Took{"CONFIG_BLK_DEV_INITRD=y", false, ""},
                                         Took{"CONFIG_CMDLINE=\"console=ttyS0\"", false, ""},
                                         Took{"CONFIG_TTY=y", false, "CONFIG_TTY=y"},
                                         Took{"CONFIG_SECCOMP=y", true, "CONFIG_SECCOMP=y"},
                                         Took{"CONFIG_NET=y", true, "CONFIG_NET=y"},
                                         Took{"CONFIG_PRINTK=y", false, "CONFIG_PRINTK=y"},
                                         Took{"# CONFIG_NET is not set", false, ""},
                                         Took{"# CONFIG_PVH is not set", false, ""},
                                         Took{"# CONFIG_MODULES is not set", false,
                                              "CONFIG_MODULES=n"}));

// A failed build names the compiler's and the linker's errors, each once
// and in the log's order, not make's "*** ... Error 2" that follow them.
TEST(Kbuild, FirstErrorsAreTheRealOnes) {
  const std::string log = fixture("build.log");
  EXPECT_EQ(dkc::kbuild::first_errors(log),
            (Lines{"kernel/signal.c:4779:2: error: #error dkc: this commit does not build",
                   "ld: vmlinux.o: in function `ptrace_detach':",
                   "ptrace.c:(.text+0x5): undefined reference to `dkc_missing'"}));
  EXPECT_EQ(dkc::kbuild::first_errors(log, 1),
            (Lines{"kernel/signal.c:4779:2: error: #error dkc: this commit does not build"}));
}

// Where nothing says more, make's own lines; a cross linker and gas count.
TEST(Kbuild, FirstErrorsOtherwise) {
  const std::string only_make =
      "  CC      kernel/fork.o\nSegmentation fault\n"
      "make[2]: *** [scripts/Makefile.build:250: kernel/fork.o] Error 139\n"
      "make: *** [Makefile:242: __sub-make] Error 2\n";
  EXPECT_EQ(dkc::kbuild::first_errors(only_make),
            (Lines{"make[2]: *** [scripts/Makefile.build:250: kernel/fork.o] Error 139",
                   "make: *** [Makefile:242: __sub-make] Error 2"}));
  const std::string cross =
      "aarch64-linux-gnu-ld: cannot find arch/arm64/kernel/head.o: No such file or directory\n"
      "arch/arm64/kernel/entry.S:12: Error: unknown mnemonic `dkc'\n";
  EXPECT_EQ(dkc::kbuild::first_errors(cross).size(), 2U);
  EXPECT_TRUE(dkc::kbuild::first_errors("  CC      kernel/fork.o\n").empty());
}

// The folder's name is the shell tool's, so that its builds stay
// incremental: sha256sum of the tree's path, cut to 12.
TEST(Kbuild, BuildFolderName) {
  EXPECT_EQ(dkc::kbuild::default_out("/c", "/src/linux-6.1", "arm64", "minimal"),
            "/c/kbuild/linux-6.1-689d172c8b75/arm64-minimal");
}

TEST(Kbuild, MissingCompilerNamesThePackage) {
  dkc::Target t;
  t.toolchain = "dkc";
  t.triplet = "dkc-nonexistent-linux-gnu";
  t.compiler_package = "g++-dkc-nonexistent-linux-gnu";
  EXPECT_EQ(dkc::kbuild::cross_prefix(t), "dkc-nonexistent-linux-gnu-");
  EXPECT_EQ(
      dkc::kbuild::missing_compiler(t),
      "dkc-nonexistent-linux-gnu-gcc not found (apt-get install g++-dkc-nonexistent-linux-gnu)");
  const dkc::Target host;  // the host's gcc builds the check here
  EXPECT_EQ(dkc::kbuild::cross_prefix(host), "");
  EXPECT_EQ(dkc::kbuild::missing_compiler(host), "");
  // A kernel target has no toolchain file: its [kbuild] names the compiler.
  dkc::Target kernel;
  kernel.triplet = "dkc-nonexistent64-linux-gnu";
  kernel.compiler_package = "gcc-dkc-nonexistent64-linux-gnu";
  EXPECT_EQ(dkc::kbuild::cross_prefix(kernel), "dkc-nonexistent64-linux-gnu-");
  EXPECT_EQ(dkc::kbuild::missing_compiler(kernel),
            "dkc-nonexistent64-linux-gnu-gcc not found (apt-get install "
            "gcc-dkc-nonexistent64-linux-gnu)");
}

// A compiler of another suite is told missing until the cache holds it,
// then the system's binutils are; CC= and make's PATH name it.
TEST(Kbuild, CompilerOfAnotherSuite) {
  dkc::TempDir cache;
  dkc::Target t;
  t.name = "dkc";
  t.toolchain = "dkc";
  t.triplet = "dkc-nonexistent-linux-gnu";
  t.compiler_package = "binutils-dkc-nonexistent-linux-gnu";
  t.compiler = dkc::Compiler{"bullseye", "10"};
  const std::string bin = cache.path() + "/toolchains/dkc-bullseye/usr/bin";
  EXPECT_EQ(dkc::kbuild::compiler_name(t), "dkc-nonexistent-linux-gnu-gcc-10");
  EXPECT_EQ(dkc::kbuild::compiler_dir(t, cache.path()), bin);
  EXPECT_EQ(dkc::kbuild::missing_compiler(t, cache.path()),
            "dkc-nonexistent-linux-gnu-gcc-10 (bullseye's gcc 10) is not in " + cache.path() +
                "/toolchains/dkc-bullseye (tools/kernel-matrix toolchain dkc fetches it)");
  std::filesystem::create_directories(bin);
  dkc::write_file_atomic(bin + "/dkc-nonexistent-linux-gnu-gcc-10", "#!/bin/sh\n");
  std::filesystem::permissions(bin + "/dkc-nonexistent-linux-gnu-gcc-10",
                               std::filesystem::perms::owner_all);
  EXPECT_EQ(dkc::kbuild::missing_compiler(t, cache.path()),
            "dkc-nonexistent-linux-gnu-as not found (apt-get install "
            "binutils-dkc-nonexistent-linux-gnu)");
}

// Through the tool: a tree that passes for a kernel's, a PATH without the
// cross compiler, one line and status 2 (125 under --bisect), no image.
TEST(Kbuild, ToolRefusesWithoutTheCompiler) {
  dkc::TempDir tmp;
  const std::string tree = tmp.path() + "/tree";
  for (const char* f : {"/Makefile", "/Kconfig", "/scripts/kconfig/merge_config.sh"}) {
    std::filesystem::create_directories(std::filesystem::path(tree + f).parent_path());
    dkc::write_file_atomic(tree + f, f == std::string("/Makefile") ? "VERSION = 6\n" : "");
  }
  for (const bool bisect : {false, true}) {
    std::vector<std::string> argv = {DKC_TOOLS, "build-kernel", "--target",
                                     "arm64",   "--cache",      tmp.path()};
    if (bisect) argv.emplace_back("--bisect");
    argv.push_back(tree);
    const dkc::Output o = dkc::run(argv, std::nullopt, {"PATH=" + tmp.path()});
    EXPECT_EQ(o.exit.code, bisect ? 125 : 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err,
              "build-kernel: aarch64-linux-gnu-gcc not found (apt-get install "
              "g++-aarch64-linux-gnu)\n");
  }
}

// Alternatives: one need, met where either name took; a later fragment
// that redefines the first leaves the other leading it.
TEST(Kbuild, AlternativesAreOneNeed) {
  dkc::TempDir dir;
  const std::string a = dir.path() + "/a.config", b = dir.path() + "/b.config";
  std::ofstream(a) << "CONFIG_SOC_VIRT=y\n# or\nCONFIG_ARCH_VIRT=y\n# optional\nCONFIG_NET=y\n";
  std::ofstream(b) << "CONFIG_TTY=y\n";
  const auto want = dkc::kbuild::wanted({a, b});
  const auto n = dkc::kbuild::needs(want);
  ASSERT_EQ(n.size(), 3U);
  EXPECT_EQ(dkc::kbuild::describe(n[0]), "CONFIG_SOC_VIRT=y or CONFIG_ARCH_VIRT=y");
  EXPECT_FALSE(n[0].optional);
  EXPECT_TRUE(n[1].optional);
  for (const char* config :
       {"CONFIG_SOC_VIRT=y\nCONFIG_TTY=y\n", "CONFIG_ARCH_VIRT=y\nCONFIG_TTY=y\n"})
    EXPECT_TRUE(dkc::kbuild::untaken(want, config).required.empty()) << config;
  const auto u = dkc::kbuild::untaken(want, "CONFIG_ARCH_VIRT=m\nCONFIG_TTY=y\n");
  ASSERT_EQ(u.required.size(), 1U);
  EXPECT_EQ(dkc::kbuild::describe(u.required[0]), "CONFIG_SOC_VIRT=y or CONFIG_ARCH_VIRT=y");
  ASSERT_EQ(u.optional.size(), 1U);
  EXPECT_EQ(dkc::kbuild::describe(u.optional[0]), "CONFIG_NET=y");

  std::ofstream(b) << "CONFIG_SOC_VIRT=n\n";
  const auto again = dkc::kbuild::needs(dkc::kbuild::wanted({a, b}));
  ASSERT_EQ(again.size(), 3U);
  EXPECT_EQ(dkc::kbuild::describe(again[0]), "CONFIG_ARCH_VIRT=y");
  EXPECT_EQ(dkc::kbuild::describe(again[2]), "CONFIG_SOC_VIRT=n");
}

// "# where defined": needed where the tree's Kconfig has the symbol, met
// where it has none; not known without the Kconfig.
TEST(Kbuild, NeededWhereDefined) {
  const dkc::kbuild::Kconfig kconfig = dkc::kbuild::Kconfig::read_tree(fixtures + "/tree");
  dkc::TempDir dir;
  const std::string path = dir.path() + "/f.config";
  std::ofstream(path) << "# where defined\nCONFIG_RISCV_ISA_FALLBACK=y\n# where defined\n"
                         "CONFIG_INET=y\n# or\nCONFIG_DKC_ABSENT=y\n";
  const auto want = dkc::kbuild::wanted({path});
  Lines without, with;
  for (const auto& n : dkc::kbuild::untaken(want, "CONFIG_NET=y\n").required)
    without.push_back(dkc::kbuild::describe(n));
  for (const auto& n : dkc::kbuild::untaken(want, "CONFIG_NET=y\n", &kconfig).required)
    with.push_back(dkc::kbuild::describe(n));
  EXPECT_EQ(without,
            (Lines{"CONFIG_RISCV_ISA_FALLBACK=y", "CONFIG_INET=y or CONFIG_DKC_ABSENT=y"}));
  EXPECT_EQ(with, (Lines{"CONFIG_INET=y or CONFIG_DKC_ABSENT=y"}));
  EXPECT_TRUE(dkc::kbuild::untaken(want, "CONFIG_INET=y\n", &kconfig).required.empty());
}

// A build reads its own architecture's Kconfig files alone: a symbol of
// another's is not in its tree.  The .config's header names the one.
TEST(Kbuild, KconfigOfTheBuildsArchitecture) {
  const std::string tree = fixtures + "/tree";
  EXPECT_TRUE(dkc::kbuild::Kconfig::read_tree(tree).defines("COMPAT"));
  EXPECT_TRUE(dkc::kbuild::Kconfig::read_tree(tree, "x86").defines("COMPAT"));
  const auto riscv = dkc::kbuild::Kconfig::read_tree(tree, "riscv");
  EXPECT_FALSE(riscv.defines("COMPAT"));
  EXPECT_TRUE(riscv.defines("ARCH_VIRT"));
  EXPECT_TRUE(riscv.defines("SECCOMP_FILTER"));  // arch/Kconfig is every one's
  EXPECT_EQ(
      dkc::kbuild::config_srcarch("#\n# Automatically generated file; DO NOT EDIT.\n"
                                  "# Linux/s390 7.3.8 Kernel Configuration\n#\nCONFIG_64BIT=y\n"),
      "s390");
  EXPECT_EQ(dkc::kbuild::config_srcarch(fixture("dotconfig-tree")), "");
}

struct Why {
  const char* fragment;  // the need, as a fragment says it
  const char* why;
};

class WhyUntaken : public testing::TestWithParam<Why> {};

// Over a cut-down tree's Kconfig files and a .config: a symbol the tree
// lacks is named so, one it has with the dependencies it lacks.
TEST_P(WhyUntaken, FromTheTreesKconfig) {
  static const dkc::kbuild::Kconfig kconfig = dkc::kbuild::Kconfig::read_tree(fixtures + "/tree");
  dkc::TempDir dir;
  const std::string path = dir.path() + "/f.config";
  std::ofstream(path) << GetParam().fragment;
  const auto n = dkc::kbuild::needs(dkc::kbuild::wanted({path}));
  ASSERT_EQ(n.size(), 1U);
  EXPECT_EQ(dkc::kbuild::why_untaken(n[0], kconfig, fixture("dotconfig-tree")), GetParam().why);
}

INSTANTIATE_TEST_SUITE_P(
    Kbuild, WhyUntaken,
    testing::Values(
        Why{"CONFIG_SOC_VIRT=y\n# or\nCONFIG_ARCH_VIRT=y\n",
            "CONFIG_SOC_VIRT=y (not in this tree's Kconfig) or CONFIG_ARCH_VIRT=y (depends on (MMU "
            "|| (ARCH_RV64I && !XIP_KERNEL)))"},
        Why{"CONFIG_SECCOMP_FILTER=y\n",
            "CONFIG_SECCOMP_FILTER=y (depends on HAVE_ARCH_SECCOMP_FILTER && SECCOMP && NET; not "
            "met: HAVE_ARCH_SECCOMP_FILTER)"},
        // The "if" blocks around it, and a comment, are left out of the terms.
        Why{"CONFIG_TCP_CONG_ADVANCED=y\n",
            "CONFIG_TCP_CONG_ADVANCED=y (depends on NET && INET && INET && !TINY; not met: INET, "
            "!TINY)"},
        // Help text that starts with "if" opens no block.
        Why{"CONFIG_NET_INGRESS=y\n", "CONFIG_NET_INGRESS=y (depends on NET)"},
        Why{"CONFIG_NLATTR=y\n", "CONFIG_NLATTR=y (in this tree's Kconfig, without dependencies)"},
        Why{"CONFIG_STACKPROTECTOR_NONE=y\n",
            "CONFIG_STACKPROTECTOR_NONE=y (in this tree's Kconfig, without dependencies)"},
        Why{"CONFIG_SECCOMP=y\n",
            "CONFIG_SECCOMP=y (depends on HAVE_ARCH_SECCOMP; not met: "
            "HAVE_ARCH_SECCOMP)"},
        // tools/ has Kconfig files that are not the kernel's.
        Why{"CONFIG_DKC_TOOLS_ONLY=y\n", "CONFIG_DKC_TOOLS_ONLY=y (not in this tree's Kconfig)"},
        Why{"# CONFIG_NET is not set\n", "CONFIG_NET=n"}));

// What a failed build tries without: the optional symbols that took, each
// alternative that did, turned off; never a required one, nor one that did
// not take; nothing where nothing optional took.
TEST(Kbuild, OptionalTook) {
  dkc::TempDir dir;
  const std::string path = dir.path() + "/f.config";
  std::ofstream(path) << "CONFIG_TTY=y\n# optional\nCONFIG_NET=y\n# optional\nCONFIG_INET=y\n"
                         "# optional\nCONFIG_PVH=y\n# or\nCONFIG_XEN_PVH=y\n# optional\n"
                         "# CONFIG_MODULES is not set\n";
  const auto want = dkc::kbuild::wanted({path});
  auto took = [&](const std::string& config) {
    Lines out;
    for (const KconfigSymbol& s : dkc::kbuild::optional_took(want, config)) out.push_back(s.line);
    return out;
  };
  EXPECT_EQ(took("CONFIG_TTY=y\nCONFIG_NET=y\nCONFIG_XEN_PVH=y\n"),
            (Lines{"CONFIG_NET=y", "CONFIG_XEN_PVH=y"}));
  EXPECT_EQ(took("CONFIG_TTY=y\nCONFIG_NET=m\nCONFIG_MODULES=y\n"), Lines{});
}

// On a real link failure (Debian's 6.12.122, NET without INET): the
// linker's two lines, not make's.
TEST(Kbuild, FirstErrorsOfARealLinkFailure) {
  EXPECT_EQ(dkc::kbuild::first_errors(fixture("link-6.12.log")),
            (Lines{"ld: net/core/request_sock.o: in function `reqsk_fastopen_remove':",
                   "request_sock.c:(.text+0x7e): undefined reference to `__reqsk_free'"}));
}

// Through the tool, on a stand-in tree that fails to link with the optional
// CONFIG_NET=y: the build goes on without the optional symbols and says so
// in one line; the folder's next build goes without them at once; a build
// that fails without them too takes them again the time after.
TEST(Kbuild, OptionalSymbolsThatBreakTheBuildAreDropped) {
  dkc::TempDir tmp;
  const std::string tree = tmp.path() + "/tree", out = tmp.path() + "/out";
  std::filesystem::copy(fixtures + "/fake-tree", tree, std::filesystem::copy_options::recursive);
  const std::string lean = out + "/dkc-without-optional.config";
  auto build = [&](const std::string& dir) {
    return dkc::run({DKC_TOOLS, "build-kernel", "--out", dir, "-j", "2", tree});
  };
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  };
  const std::string going_on =
      "build-kernel: the build failed with the optional CONFIG_NET=y CONFIG_INET=y "
      "CONFIG_SECCOMP=y CONFIG_SECCOMP_FILTER=y CONFIG_X86_X32_ABI=y CONFIG_PVH=y (ld: "
      "net/core/request_sock.o: in function `reqsk_fastopen_remove':): going on without them\n";

  dkc::Output o = build(out);
  EXPECT_EQ(o.exit.code, 0) << o.err;
  EXPECT_EQ(o.out, out + "/arch/x86/boot/bzImage\n");
  EXPECT_EQ(count(o.err, going_on), 1U) << o.err;
  const std::string config = dkc::read_file(out + "/.config").value_or("");
  EXPECT_EQ(config.find("CONFIG_NET=y"), std::string::npos) << config;
  EXPECT_NE(config.find("CONFIG_BLK_DEV_INITRD=y"), std::string::npos) << config;
  EXPECT_TRUE(std::filesystem::exists(lean));

  o = build(out);
  EXPECT_EQ(o.exit.code, 0) << o.err;
  EXPECT_EQ(count(o.err, "build-kernel: without the optional symbols of " + lean +
                             ", which broke this build before\n"),
            1U)
      << o.err;
  EXPECT_EQ(count(o.err, "configuring"), 0U) << o.err;
  EXPECT_EQ(count(o.err, "failed"), 0U) << o.err;

  dkc::write_file_atomic(tree + "/broken", "");
  o = build(out);
  EXPECT_EQ(o.exit.code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(count(o.err, "build-kernel:   kernel/fork.c:1:2: error: dkc: broken\n"), 1U) << o.err;
  EXPECT_FALSE(std::filesystem::exists(lean));
  std::filesystem::remove(tree + "/broken");
  o = build(out);
  EXPECT_EQ(o.exit.code, 0) << o.err;
  EXPECT_EQ(count(o.err, going_on), 1U) << o.err;

  // Failing both ways: both builds, the compiler's line, and nothing kept.
  dkc::write_file_atomic(tree + "/broken", "");
  const std::string other = tmp.path() + "/other";
  o = build(other);
  EXPECT_EQ(o.exit.code, 2);
  EXPECT_EQ(count(o.err, "with the optional symbols and without (log: " + other + "/build.log)\n"),
            1U)
      << o.err;
  EXPECT_EQ(count(o.err, "error: dkc: broken"), 2U) << o.err;
  EXPECT_FALSE(std::filesystem::exists(other + "/dkc-without-optional.config"));
}
}  // namespace

// Two builds in one folder wait for each other: the second says so and
// touches nothing until the first lets go.  The tree then fails at its
// first make, which the tool names with make's own line.
TEST(Kbuild, OneBuildAFolderAtATime) {
  dkc::TempDir tmp;
  const std::string tree = tmp.path() + "/tree", out = tmp.path() + "/out";
  for (const char* f : {"/Makefile", "/Kconfig", "/scripts/kconfig/merge_config.sh"}) {
    std::filesystem::create_directories(std::filesystem::path(tree + f).parent_path());
    dkc::write_file_atomic(tree + f, f == std::string("/Makefile") ? "VERSION = 6\n" : "");
  }
  std::filesystem::create_directories(out);
  std::optional<dkc::FileLock> first(std::in_place, out + "/.dkc-lock");
  dkc::Spawn s;
  s.argv = {DKC_TOOLS, "build-kernel", "--out", out, tree};
  s.stdout_path = tmp.path() + "/stdout";
  s.stderr_path = tmp.path() + "/stderr";
  dkc::Process second(s);
  std::string err;
  for (int i = 0; i < 1000 && err.find("waiting") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    err = dkc::read_file(s.stderr_path).value_or("");
  }
  EXPECT_EQ(err, "build-kernel: waiting for another build in " + out + "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second.poll());
  EXPECT_FALSE(std::filesystem::exists(out + "/build.log"));
  first.reset();
  const dkc::Exit e = second.wait(std::chrono::seconds(60));
  EXPECT_EQ(e.code, 2) << e.describe();
  err = dkc::read_file(s.stderr_path).value_or("");
  EXPECT_NE(err.find("\nbuild-kernel: configuring " + tree + " for x86_64 (x86_64): tinyconfig"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\nbuild-kernel:   make: *** No rule to make target 'tinyconfig'.  Stop.\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\nbuild-kernel: make tinyconfig failed (log: " + out + "/build.log)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(dkc::read_file(s.stdout_path).value_or("?"), "");
}
