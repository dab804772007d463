// SPDX-License-Identifier: GPL-2.0-or-later
// build-abi: a fresh build is a no-op, a name or target that is not there
// is one line, as the shell tool gave them.
#include "vm/builds.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/sys.hpp"
#include "base/tool.hpp"
#include "targets/targets.hpp"

namespace fs = std::filesystem;

namespace {

const dkc::Targets& targets() {
  static const dkc::Targets t = dkc::Targets::load(std::string(DKC_SOURCE_DIR) + "/targets");
  return t;
}

TEST(BuildAbi, BuildsThenIsANoOp) {
  const std::string dir =
      dkc::build_abi(DKC_SOURCE_DIR, targets(), "x86_64", {"detach-kill-check", "vm-init"});
  EXPECT_EQ(dir, std::string(DKC_SOURCE_DIR) + "/build/tools/x86_64");
  EXPECT_TRUE(fs::is_regular_file(dir + "/detach-kill-check"));
  EXPECT_TRUE(fs::is_regular_file(dir + "/vm-init"));
  const std::string stamp = dkc::read_file(dir + ".flags").value_or("");
  EXPECT_TRUE(std::regex_match(stamp, std::regex("-DDKC_TARGET=x86_64 -DDKC_STATIC=ON "
                                                 "-DDKC_WATCH_GLOBS=OFF -G Ninja "
                                                 "toolchains=[0-9a-f]{16}\n")))
      << stamp;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(dkc::build_abi(DKC_SOURCE_DIR, targets(), "x86_64", {"detach-kill-check"}), dir);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A folder configured before its toolchain files changed (here: by a tool
// whose stamp named the flags only) is configured afresh: CMake would keep
// the compiler it first found.
TEST(BuildAbi, ConfiguresAfreshWhenTheToolchainsChanged) {
  const std::string dir =
      dkc::build_abi(DKC_SOURCE_DIR, targets(), "x86_64-dynamic", {"detach-kill-check"});
  const std::string stamp = dkc::read_file(dir + ".flags").value_or("");
  const std::string flags = stamp.substr(0, stamp.find(" toolchains="));
  ASSERT_NE(flags, stamp);
  dkc::write_file_atomic(dir + ".flags", flags + "\n");
  const auto configured = fs::last_write_time(dir + "/CMakeCache.txt");
  EXPECT_EQ(dkc::build_abi(DKC_SOURCE_DIR, targets(), "x86_64-dynamic", {"detach-kill-check"}),
            dir);
  EXPECT_EQ(dkc::read_file(dir + ".flags").value_or(""), stamp);
  EXPECT_GT(fs::last_write_time(dir + "/CMakeCache.txt"), configured);
  EXPECT_TRUE(fs::is_regular_file(dir + "/detach-kill-check"));
}

TEST(BuildAbi, RefusesInOneLine) {
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  std::string names = targets().names();
  for (char& c : names)
    if (c == ' ') c = '|';
  const std::string usage = "usage: tools/build-abi " + names + "|x86_64-dynamic TARGET...\n";
  const Row rows[] = {
      {{}, usage},
      {{"vax", "detach-kill-check"}, usage},
      {{"x86_64", "no-such-program"},
       "build-abi: x86_64 has no target no-such-program: unknown target\n"},
  };
  for (const Row& r : rows) {
    std::vector<std::string> cmd = {DKC_TOOLS, "build-abi"};
    cmd.insert(cmd.end(), r.args.begin(), r.args.end());
    const dkc::Output o = dkc::run(cmd);
    EXPECT_EQ(o.exit.code, 2) << r.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, r.err);
  }
  const dkc::Output ok = dkc::run({DKC_TOOLS, "build-abi", "x86_64", "detach-kill-check"});
  EXPECT_TRUE(ok.exit.ok()) << ok.err;
  EXPECT_EQ(ok.out, std::string(DKC_SOURCE_DIR) + "/build/tools/x86_64\n");
}

// A cross target's program: only its own binutils' strip knows the ELF
// (the host's leaves it whole), and the stripped copy kept beside it
// follows the build.
TEST(StrippedProgram, ByTheTargetsStripKeptWhileTheBuildStands) {
  const dkc::Target& arm64 = targets().at("arm64");
  if (!dkc::have_program(arm64.triplet + "-g++")) GTEST_SKIP() << "no " << arm64.triplet << "-g++";
  EXPECT_EQ(dkc::strip_of(arm64), arm64.triplet + "-strip");
  EXPECT_EQ(dkc::strip_of(targets().at("x86_64")), "strip");
  const dkc::TempDir tmp;
  const std::string src = tmp.path() + "/p.cpp", prog = tmp.path() + "/p";
  dkc::write_file_atomic(src, "int main() { return 0; }\n");
  ASSERT_TRUE(dkc::run({arm64.triplet + "-g++", "-g", "-o", prog, src}).exit.ok());
  const std::string whole = dkc::read_whole(prog);
  EXPECT_EQ(dkc::stripped_program(prog, "strip"), whole);

  const std::string first = dkc::stripped_program(prog, dkc::strip_of(arm64));
  EXPECT_EQ(first.rfind("\x7f"
                        "ELF",
                        0),
            0U);
  EXPECT_LT(first.size(), whole.size());
  EXPECT_EQ(dkc::read_file(prog + ".stripped"), first);
  EXPECT_EQ(fs::last_write_time(prog + ".stripped"), fs::last_write_time(prog));
  // Taken as kept: a strip that would fail is not run.
  EXPECT_EQ(dkc::stripped_program(prog, "false"), first);

  // Another build (another time): stripped again, not the kept copy.
  dkc::write_file_atomic(src, "int main() { return 3; }\n");
  ASSERT_TRUE(dkc::run({arm64.triplet + "-g++", "-g", "-O2", "-o", prog, src}).exit.ok());
  fs::last_write_time(prog, fs::last_write_time(prog + ".stripped") + std::chrono::seconds(1));
  const std::string second = dkc::stripped_program(prog, dkc::strip_of(arm64));
  EXPECT_NE(second, first);
  EXPECT_EQ(dkc::read_file(prog + ".stripped"), second);
  EXPECT_EQ(fs::last_write_time(prog + ".stripped"), fs::last_write_time(prog));
}

// What no strip knows is kept whole, with no copy or strip's file left
// beside it; a program that is not there is an error.
TEST(StrippedProgram, WholeWhereStripFailsAndAMissingFileThrows) {
  const dkc::TempDir tmp;
  const std::string script = tmp.path() + "/not-elf";
  dkc::write_file_atomic(script, "#!/bin/sh\necho not an ELF\n");
  EXPECT_EQ(dkc::stripped_program(script, "strip"), "#!/bin/sh\necho not an ELF\n");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"not-elf"});
  EXPECT_THROW(dkc::stripped_program(tmp.path() + "/none", "strip"), std::runtime_error);
}

// tools/dkc runs the tools at once while nothing they are built from has
// changed (it does not even wait for the build lock, which the test holds
// then), and has them built again once a source has.  Other tests launch
// the tools meanwhile, so what is checked is the lock and the program's
// time, not who built it.
TEST(Launcher, RunsAtOnceWhenFreshAndBuildsAfterAChange) {
  const std::string launcher = std::string(DKC_SOURCE_DIR) + "/tools/dkc";
  const std::string host = std::string(DKC_SOURCE_DIR) + "/build/tools/host";
  // A launch that must not wait gets 20 s; one that builds, what a loaded
  // two-core machine needs to compile main.cpp and link.
  const auto names = [&](std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    return dkc::run({launcher, "targets", "names"}, limit);
  };
  const dkc::Output first = names(std::chrono::minutes(10));
  ASSERT_TRUE(first.exit.ok()) << first.err;
  {
    const dkc::FileLock build(host + ".lock");
    const dkc::Output fresh = names();
    EXPECT_TRUE(fresh.exit.ok()) << "a fresh launch waited for the build lock";
    EXPECT_EQ(fresh.out, first.out);
  }

  const std::string main_cpp = std::string(DKC_SOURCE_DIR) + "/tools/cli/main.cpp";
  const auto changed = fs::file_time_type::clock::now();
  fs::last_write_time(main_cpp, changed);
  const dkc::Output after = names(std::chrono::minutes(10));
  EXPECT_TRUE(after.exit.ok()) << after.err;
  EXPECT_EQ(after.out, first.out);
  EXPECT_GT(fs::last_write_time(host + "/dkc-tools"), changed) << "no build after a change";
  {
    const dkc::FileLock build(host + ".lock");
    EXPECT_TRUE(names().exit.ok()) << "the launch after the build waited for the build lock";
  }
}

}  // namespace
