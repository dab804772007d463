// SPDX-License-Identifier: GPL-2.0-or-later
// The target and machine files: the shipped ones load, broken ones are
// refused with one line that names the file, the key and the fault, and
// the generated files follow the targets.
#include "targets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "generate.hpp"
#include "sys.hpp"

namespace fs = std::filesystem;
using dkc::Targets;

namespace {

const std::string shipped = std::string(DKC_SOURCE_DIR) + "/targets";

TEST(Targets, EveryShippedFileLoads) {
  const Targets t = Targets::load(shipped);
  for (const auto& e : fs::directory_iterator(shipped))
    if (e.path().extension() == ".toml")
      EXPECT_NE(t.find(e.path().stem().string()), nullptr) << e.path();
  for (const auto& e : fs::directory_iterator(shipped + "/machines"))
    EXPECT_NE(t.find_machine(e.path().stem().string()), nullptr) << e.path();
  const dkc::Target& x = t.at("x86_64");
  ASSERT_TRUE(x.vm);
  EXPECT_EQ(x.vm->abis, (std::vector<std::string>{"x86_64", "i386", "x32"}));
  EXPECT_TRUE(x.vm->pvh);
  EXPECT_EQ(t.at("arm64").compiler_package, "g++-aarch64-linux-gnu");
  EXPECT_EQ(t.at("mipsn32el").compiler_package, "g++-multilib-mips64el-linux-gnuabi64");
  const dkc::Machine* loongson = t.find_machine("loongson3");
  ASSERT_NE(loongson, nullptr);
  const dkc::Vm vm = dkc::vm_on_machine(t.at("mips64el"), loongson);
  EXPECT_EQ(vm.machine, (std::vector<std::string>{"-M", "loongson3-virt", "-m", "1G"}));
  EXPECT_EQ(vm.smp, 1);
  EXPECT_EQ(vm.console, "ttyS0");
}

TEST(Targets, GeneratedFilesAreFresh) {
  const Targets t = Targets::load(shipped);
  for (const auto& g : dkc::generated(t))
    EXPECT_EQ(dkc::read_file(std::string(DKC_SOURCE_DIR) + "/" + g.path).value_or(""), g.text)
        << g.path << " is stale: run tools/dkc targets generate";
}

// A folder with one target x (and its fragment), a machine m over it, and
// one file replaced by the case's text.
struct Broken {
  const char* file;
  const char* text;
  const char* message;  // what the one line says, after the file's path
};

const char* const good_target = R"(
[build]
link = "static"
[vm]
qemu = "qemu-system-x86_64"
package = "qemu-system-x86"
machine = []
console = "ttyS0"
abis = ["x"]
[[image]]
match = [{ offset = 0, bytes = "7f454c46" }]
[debian]
file = "vmlinuz"
flavours = ["f"]
)";

const char* const good_machine = R"(
target = "x"
flavours = ["f"]
)";

class BrokenFiles : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenFiles, OneLineNamesFileKeyAndFault) {
  const Broken& c = GetParam();
  dkc::TempDir dir;
  fs::create_directory(dir.path() + "/machines");
  std::ofstream(dir.path() + "/x.toml") << good_target;
  std::ofstream(dir.path() + "/machines/m.toml") << good_machine;
  std::ofstream(dir.path() + "/" + c.file) << c.text;
  try {
    Targets::load(dir.path());
    FAIL() << "loaded " << c.file;
  } catch (const dkc::TargetError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what, dir.path() + "/" + c.message);
    EXPECT_EQ(what.find('\n'), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenFiles,
    ::testing::Values(
        Broken{"x.toml", "[vm]\nqemu = \"q\"\n", "x.toml: build: missing"},
        Broken{"x.toml", "links = 1\n[build]\nlink = \"static\"\n", "x.toml: links: unknown key"},
        Broken{"x.toml", "[build]\nlink = \"static\"\ncolour = \"red\"\n",
               "x.toml: build.colour: unknown key"},
        Broken{"x.toml", "[build]\nlink = 3\n",
               "x.toml: build.link: expected a string, found an integer"},
        Broken{"x.toml", "[build]\nlink = \"dynamic\"\n",
               "x.toml: build.link: expected \"static\" or \"static-pie\", found \"dynamic\""},
        Broken{"x.toml", "[build]\nlink = \"static\"\nhost = \"yes\"\n",
               "x.toml: build.host: expected true or false, found a string"},
        Broken{"x.toml", "[build]\nlink = \"static\"\nhardening = \"-fpie\"\n",
               "x.toml: build.hardening: expected an array of strings, found a string"},
        Broken{"x.toml", "[build]\nlink = \"static\"\ntoolchain = \"nowhere\"\n",
               "x.toml: build.toolchain: no file cmake/toolchains/nowhere.cmake"},
        Broken{"x.toml", "[build\nlink = \"static\"\n",
               "x.toml:1: Error while parsing table header: expected ']', saw '\\n'"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[[image]]\nmatch = [{ offset = 0, bytes = \"7f4\" }]\n",
               "x.toml: image[0].match[0].bytes: expected hex bytes, two digits each, found "
               "\"7f4\""},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[[image]]\nmatch = [{ offset = 0, bytes = \"zz\" }]\n",
               "x.toml: image[0].match[0].bytes: expected hex bytes, found \"zz\""},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[[image]]\nmatch = [{ offset = 0, bytes = \"0101\", "
               "mask = \"01\" }]\n",
               "x.toml: image[0].match[0].mask: has 1 bytes, bytes has 2"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[[image]]\nmatch = [{ offset = 0, bytes = \"03\", "
               "mask = \"01\" }]\n",
               "x.toml: image[0].match[0].bytes: sets bits that the mask leaves out"},
        Broken{"x.toml", "[build]\nlink = \"static\"\n[[image]]\nmatch = [{ bytes = \"01\" }]\n",
               "x.toml: image[0].match[0].offset: missing"},
        Broken{"x.toml", "[build]\nlink = \"static\"\n[[image]]\nmatch = []\n",
               "x.toml: image[0].match: expected an array of { offset, bytes, mask } tables"},
        Broken{"x.toml", "[build]\nlink = \"static\"\n[vm]\nqemu = \"q\"\n",
               "x.toml: vm.package: missing"},
        Broken{"machines/m.toml", "flavours = [\"f\"]\n", "machines/m.toml: target: missing"},
        Broken{"machines/m.toml", "target = \"y\"\n", "machines/m.toml: target: no target y (x)"},
        Broken{"machines/m.toml", "target = \"x\"\nsmp = 0\n",
               "machines/m.toml: smp: expected a whole number from 1 to 1000, found 0"},
        Broken{"machines/m.toml", "target = \"x\"\nflavours = [\"g\"]\n",
               "machines/m.toml: flavours: g is no target's flavour"}));

TEST(Targets, ImageRulesCompareUnderTheMask) {
  const Targets t = Targets::load(shipped);
  // An arm64 Image header: "ARMd" at 56; the page-size bits at 24 tell 16K.
  std::vector<std::uint8_t> arm64(64, 0);
  arm64[56] = 0x41, arm64[57] = 0x52, arm64[58] = 0x4d, arm64[59] = 0x64;
  arm64[24] = 0x02;  // 4K pages
  ASSERT_NE(t.image_target(arm64), nullptr);
  EXPECT_EQ(t.image_target(arm64)->name, "arm64");
  EXPECT_EQ(t.image_machine(arm64), nullptr);
  arm64[24] = 0x04;  // 16K pages
  ASSERT_NE(t.image_machine(arm64), nullptr);
  EXPECT_EQ(t.image_machine(arm64)->name, "virt-16k");
  arm64.resize(58);  // cut short inside the magic
  EXPECT_EQ(t.image_target(arm64), nullptr);
}

TEST(Targets, FragmentMarksOptionalSymbols) {
  dkc::TempDir dir;
  const std::string path = dir.path() + "/f.config";
  std::ofstream(path) << "# a comment\nCONFIG_A=y\n# optional\nCONFIG_B=m\n# CONFIG_C is not set\n";
  const auto f = dkc::read_fragment(path);
  ASSERT_EQ(f.size(), 3U);
  EXPECT_EQ(f[0].name, "A");
  EXPECT_FALSE(f[0].optional);
  EXPECT_EQ(f[1].name, "B");
  EXPECT_TRUE(f[1].optional);
  EXPECT_EQ(f[2].line, "# CONFIG_C is not set");
  EXPECT_FALSE(f[2].optional);
  std::ofstream(path) << "CONFIG_A=y\nA=y\n";
  EXPECT_THROW(dkc::read_fragment(path), dkc::TargetError);
}

}  // namespace
