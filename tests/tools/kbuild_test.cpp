// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel builder's parts that need no build: what the fragments ask
// for, whether a .config holds it, what a failed build's log says, the
// build folder's name and the line for a missing cross compiler.
#include "kbuild.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sys.hpp"
#include "targets.hpp"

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
  EXPECT_EQ(optional, (Lines{"NET", "SECCOMP", "SECCOMP_FILTER", "X86_X32_ABI", "PVH"}));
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
  const Lines none, one{c.untaken};
  const Lines& expected = *c.untaken ? one : none;
  EXPECT_EQ(c.optional ? u.optional : u.required, expected);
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
  struct Vector {
    std::string in, sha;
  };
  for (const Vector& v : {
           Vector{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           Vector{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           Vector{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                  "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
           Vector{std::string(64, 'a'),
                  "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
       })
    EXPECT_EQ(dkc::kbuild::sha256_hex(v.in), v.sha) << v.in.size() << " bytes";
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
