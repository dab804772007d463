// SPDX-License-Identifier: GPL-2.0-or-later
// build-abi: a fresh build is a no-op, a name or target that is not there
// is one line, as the shell tool gave them.
#include "builds.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "sys.hpp"
#include "targets.hpp"
#include "tool.hpp"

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
  EXPECT_EQ(dkc::read_file(dir + ".flags").value_or(""),
            "-DDKC_TARGET=x86_64 -DDKC_STATIC=ON -G Ninja\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(dkc::build_abi(DKC_SOURCE_DIR, targets(), "x86_64", {"detach-kill-check"}), dir);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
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

}  // namespace
