// SPDX-License-Identifier: GPL-2.0-or-later
// A run's plan from the first 4 KB of real kernel images (fixtures/kernels)
// and the options alone: nothing is built or booted.
#include "vm/plan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/sys.hpp"
#include "base/tool.hpp"

namespace fs = std::filesystem;

namespace {

using V = std::vector<std::string>;

// The trailing slash lets a row's bare file name be appended as it stands.
const std::string kernels = std::string(DKC_FIXTURES) + "/kernels/";

// One row: the image and options that go in, then what the plan must hold. Rows are filled by
// position, so a field added in the middle shifts the values after it.
struct Planned {
  const char* name;
  const char* image;  // in fixtures/kernels
  dkc::RunOptions options;
  // An empty machine means the plan must hold a null machine pointer.
  std::string target, machine, how;
  V abis;
  int smp;
  long limit_s;
  bool dtb_beside = false;  // the machine's device tree, from beside the image
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Planned; without it a failure would dump the row's bytes.
void PrintTo(const Planned& p, std::ostream* os) { *os << p.name; }

// Starts from default options, so a row states only what it changes. The parameter is a plain
// function pointer, which a lambda converts to only if it captures nothing.
dkc::RunOptions with(void (*set)(dkc::RunOptions&)) {
  dkc::RunOptions o;
  set(o);
  return o;
}

class PlanOf : public testing::TestWithParam<Planned> {};

TEST_P(PlanOf, TheImageAndTheOptions) {
  const Planned& c = GetParam();
  const dkc::Targets targets = dkc::Targets::load(DKC_SOURCE_DIR "/targets");
  const dkc::TempDir tmp;
  const std::string image = tmp.path() + "/" + c.image;
  // The plan gets a copy in a fresh folder, so that a device tree can lie beside the image without
  // touching the fixtures.
  fs::copy_file(kernels + c.image, image);
  // Written for every row, though only the raspi0 one expects it: the others thereby check that a
  // device tree lying there is not picked up unasked.
  std::ofstream(tmp.path() + "/bcm2835-rpi-zero.dtb") << "a device tree\n";
  dkc::RunOptions o = c.options;
  // Keeps the user's own cache from having a say in the result.
  o.cache = tmp.path() + "/cache";
  const dkc::Plan p = dkc::make_plan(o, image, targets, tmp.path(), 2);
  // Has to stop the test here, as the next line dereferences the pointer.
  ASSERT_NE(p.target, nullptr);
  EXPECT_EQ(p.target->name, c.target);
  EXPECT_EQ(p.machine ? p.machine->name : "", c.machine);
  EXPECT_EQ(p.how, c.how);
  EXPECT_EQ(p.abis, c.abis);
  EXPECT_EQ(p.smp, c.smp);
  EXPECT_EQ(p.limit_s, c.limit_s);
  EXPECT_EQ(p.kernel, image);
  EXPECT_EQ(p.boot, image);
  EXPECT_EQ(p.dtb, c.dtb_beside ? tmp.path() + "/bcm2835-rpi-zero.dtb" : "");
  const auto& vm = targets.at(c.target).vm;
  // FAIL returns from the test, so the vm-> below is not reached without a value.
  if (!vm) FAIL() << c.target << " has no [vm]";
  EXPECT_EQ(p.vm.qemu, vm->qemu);
}

// Each row runs as a test of its own, such as Images/PlanOf.TheImageAndTheOptions/arm64, so names
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Images, PlanOf,
    testing::Values(
        Planned{"arm64", "image-arm64-6.1", {}, "arm64", "", "Image", {"arm64", "armhf"}, 2, 121},
        // The header's page size names the machine.
        Planned{"arm64_16k",
                "image-arm64-16k-6.12",
                {},
                "arm64",
                "virt-16k",
                "Image",
                {"arm64", "armhf"},
                2,
                121},
        Planned{"loongson3_by_its_header",
                "elf-loongson-3-6.1",
                {},
                "mips64el",
                "loongson3",
                "ELF vmlinux",
                {"mips64el", "mipsn32el", "mipsel"},
                1,
                121},
        Planned{"malta_on_the_machine_asked",
                "elf-5kc-malta-6.1",
                with([](dkc::RunOptions& o) { o.machine = "loongson3"; }),
                "mips64el",
                "loongson3",
                "ELF vmlinux",
                {"mips64el", "mipsn32el", "mipsel"},
                1,
                121},
        Planned{"raspi0_with_its_dtb_beside",
                "zimage-rpi-6.1",
                with([](dkc::RunOptions& o) { o.machine = "raspi0"; }),
                "armel",
                "raspi0",
                "zImage",
                {"armel"},
                1,
                121,
                true},
        Planned{"abis_smp_and_repeat",
                "image-riscv64-6.12",
                with([](dkc::RunOptions& o) {
                  // The list is split at the comma and keeps its order, even with an ABI that is
                  // not the target's own name.
                  o.abi = "riscv64,arm64";
                  o.smp = 3;
                  // With these options the limit is 124, against 121 in the rows that set neither
                  // these nor a timeout.
                  o.repeat = 4;
                }),
                "riscv64",
                "",
                "Image",
                {"riscv64", "arm64"},
                3,
                124},
        Planned{"timeout",
                "elf-powerpc64le-6.1",
                with([](dkc::RunOptions& o) { o.timeout = 7; }),
                "ppc64el",
                "",
                "ELF vmlinux",
                {"ppc64el"},
                2,
                7}),
    [](const testing::TestParamInfo<Planned>& i) { return std::string(i.param.name); });

}  // namespace
