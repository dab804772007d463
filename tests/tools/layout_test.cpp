// SPDX-License-Identifier: GPL-2.0-or-later
// Where the program finds its data: installed beside PREFIX/bin, in a
// clone's tree above build/, or nowhere (the current folder's), over
// small real trees.
#include "base/layout.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/sys.hpp"

namespace fs = std::filesystem;

namespace {

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "";
}

// "@" in a path is the scratch folder.
struct Case {
  const char* name;
  std::vector<std::string> files;  // made under the scratch folder
  std::string self;                // the program
  bool installed;
  std::string data, guests;
  std::vector<std::string> run;  // how run-on-kernel is run
};

std::string at(std::string s, const std::string& top) {
  if (s.rfind('@', 0) == 0) s.replace(0, 1, top);
  return s;
}

class Layouts : public testing::TestWithParam<Case> {};

TEST_P(Layouts, FromWhereTheProgramLives) {
  const Case& c = GetParam();
  const dkc::TempDir tmp;
  const std::string& top = tmp.path();
  for (const auto& f : c.files) touch(fs::path(top) / f);
  const dkc::Layout l = dkc::layout_of(at(c.self, top));
  EXPECT_EQ(l.installed, c.installed);
  EXPECT_EQ(l.data, at(c.data, top));
  EXPECT_EQ(l.targets(), at(c.data, top) + "/targets");
  EXPECT_EQ(l.guests, at(c.guests, top));
  std::vector<std::string> run;
  run.reserve(c.run.size());
  for (const auto& w : c.run) run.push_back(at(w, top));
  EXPECT_EQ(l.command("run-on-kernel"), run);
  EXPECT_EQ(l.name_of("kernel-matrix"), c.installed ? "dkc kernel-matrix" : "tools/kernel-matrix");
}

INSTANTIATE_TEST_SUITE_P(
    Layout, Layouts,
    testing::Values(Case{"Installed",
                         {"usr/share/detach-kill-check/targets/x86_64.toml", "usr/bin/dkc"},
                         "@/usr/bin/dkc",
                         true,
                         "@/usr/share/detach-kill-check",
                         "@/usr/lib/detach-kill-check/guest",
                         {"@/usr/bin/dkc", "run-on-kernel"}},
                    Case{"Clone",
                         {"targets/x86_64.toml", "CMakeLists.txt", "build/tools/host/dkc-tools"},
                         "@/build/tools/host/dkc-tools",
                         false,
                         "@",
                         "@/build/tools",
                         {"@/tools/run-on-kernel"}},
                    // A build of the packages in a tree is still the clone's.
                    Case{"PackagesBuiltInAClone",
                         {"targets/x86_64.toml", "CMakeLists.txt", "build/debs/host/bin/dkc"},
                         "@/build/debs/host/bin/dkc",
                         false,
                         "@",
                         "@/build/tools",
                         {"@/tools/run-on-kernel"}},
                    // A bin/ without the share folder beside it is no installation,
                    // and a tree without CMakeLists.txt no clone.
                    Case{"Neither",
                         {"usr/bin/dkc", "usr/targets/x86_64.toml"},
                         "@/usr/bin/dkc",
                         false,
                         ".",
                         "./build/tools",
                         {"./tools/run-on-kernel"}}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
