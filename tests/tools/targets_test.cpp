// SPDX-License-Identifier: GPL-2.0-or-later
// The target and machine files: the shipped ones load, broken ones are
// refused with one line that names the file, the key and the fault, and
// the generated files follow the targets.
#include "targets/targets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/sys.hpp"
#include "targets/generate.hpp"

namespace fs = std::filesystem;
using dkc::Targets;

namespace {

// The tests of real data read the files in the source tree through this path, so an edit to a
// target file can fail them without any change to the code.
const std::string shipped = std::string(DKC_SOURCE_DIR) + "/targets";

// First checks that each file can be found by its own name, then samples values that the loader
// derives or merges: the compiler package, a kernel target's triplet, and a VM with a machine laid
// over it.
TEST(Targets, EveryShippedFileLoads) {
  const Targets t = Targets::load(shipped);
  // The listing does not go into subfolders, so the machines are checked by their own loop. The
  // test on the extension lets other files, such as a kernel target's .config fragment, lie beside
  // the targets.
  for (const auto& e : fs::directory_iterator(shipped))
    if (e.path().extension() == ".toml") {
      EXPECT_NE(t.find(e.path().stem().string()), nullptr) << e.path();
    }
  // There is no test on the extension here: whatever lies in this folder must be a machine, found
  // by its file name without the ending.
  for (const auto& e : fs::directory_iterator(shipped + "/machines"))
    EXPECT_NE(t.find_machine(e.path().stem().string()), nullptr) << e.path();
  const dkc::Target& x = t.at("x86_64");
  // The [vm] part is optional in the type, so its presence is settled before it is read; FAIL
  // leaves the test at once.
  if (!x.vm) FAIL() << "x86_64 has no [vm]";
  // The order counts as well as the content, since vectors compare element by element.
  EXPECT_EQ(x.vm->abis, (std::vector<std::string>{"x86_64", "i386", "x32"}));
  EXPECT_TRUE(x.vm->pvh);
  EXPECT_EQ(t.at("arm64").compiler_package, "g++-aarch64-linux-gnu");
  // The n32 target names the package of the 64-bit little-endian compiler with multilib, so the
  // package cannot be worked out from the target's own name.
  EXPECT_EQ(t.at("mipsn32el").compiler_package, "g++-multilib-mips64el-linux-gnuabi64");
  // A kernel target: the kernel's compiler, and no check of its own.
  const dkc::Target& p = t.at("parisc64");
  // parisc64 exists to build kernels, while the check that runs on them is built by hppa; the next
  // line holds the two against each other.
  EXPECT_FALSE(p.check);
  EXPECT_TRUE(t.at("hppa").check);
  EXPECT_EQ(p.triplet, "hppa64-linux-gnu");
  EXPECT_EQ(p.compiler_package, "gcc-hppa64-linux-gnu");
  const dkc::Machine* loongson = t.find_machine("loongson3");
  ASSERT_NE(loongson, nullptr);
  // A machine is laid over the VM of its target. The result, not the file, is what gets compared,
  // so these values hold whether they come from the machine's file or from the target beneath it.
  const dkc::Vm vm = dkc::vm_on_machine(t.at("mips64el"), loongson);
  EXPECT_EQ(vm.machine, (std::vector<std::string>{"-M", "loongson3-virt", "-m", "1G"}));
  EXPECT_EQ(vm.smp, 1);
  EXPECT_EQ(vm.console, "ttyS0");
}

// Generates the files in memory and compares them with the copies in the tree, writing nothing. A
// file that is missing reads as empty text and so counts as stale too, unless the generator wants
// it empty.
TEST(Targets, GeneratedFilesAreFresh) {
  const Targets t = Targets::load(shipped);
  for (const auto& g : dkc::generated(t))
    EXPECT_EQ(dkc::read_file(std::string(DKC_SOURCE_DIR) + "/" + g.path).value_or(""), g.text)
        << g.path << " is stale: run tools/dkc targets generate";
}

// A release's flavour names a Debian flavour's machine first, else a tree
// build's: armel's -rpi (Debian's) on raspi0, -versatile (a tree's) on
// versatilepb; a flavour of neither names none.
TEST(Targets, ReleaseFlavourNamesItsMachine) {
  const Targets t = Targets::load(shipped);
  // Turns a null answer into an empty name, so a flavour without a machine can be compared like
  // the others instead of being dereferenced.
  const auto machine = [&](const std::string& f) {
    const dkc::Machine* m = t.machine_of_release_flavour(f);
    return m ? m->name : std::string();
  };
  EXPECT_EQ(machine("rpi"), "raspi0");
  EXPECT_EQ(machine("versatile"), "versatilepb");
  EXPECT_EQ(machine("armmp"), "");
  // A release without any flavour must not match a machine that lists none.
  EXPECT_EQ(machine(""), "");
  // The plain lookup knows Debian's flavours only. The same word found a machine above, through
  // the release lookup and its second step, so the two functions cannot stand in for each other.
  EXPECT_EQ(t.machine_of_flavour("versatile"), nullptr);
}

// A kernel target has no preset and no row of the fault view's filter.
TEST(Targets, KernelTargetHasNoPreset) {
  const Targets t = Targets::load(shipped);
  const std::string presets = dkc::cmake_presets(t);
  // The quotes are part of the search, so it looks for the exact name. The line after it proves
  // that the presets do list targets, without which this absence would show nothing.
  EXPECT_EQ(presets.find("\"parisc64\""), std::string::npos);
  EXPECT_NE(presets.find("\"hppa\""), std::string::npos);
  const std::string cmake = dkc::cmake_targets(t);
  // A target without an ABI would come out as a row with nothing before its first comma, so that
  // beginning must not occur. The full hppa row below shows that rows are written in this form at
  // all.
  EXPECT_EQ(cmake.find("{, 0U"), std::string::npos);
  EXPECT_NE(cmake.find("{AUDIT_ARCH_PARISC, 26U, 17U}"), std::string::npos);
}

// A folder with one target x, a machine m over it, and one file replaced
// (or added) by the case's text.
struct Broken {
  // The path is relative to the case's folder. x.toml or machines/m.toml replaces a good file,
  // while k.toml adds a second target next to the good x.
  const char* file;
  const char* text;
  // The folder is put in front at run time, so the text here starts with the file's name and goes
  // on with the key and the fault.
  const char* message;  // what the one line says, after the file's path
};

// A complete target, so that a fault reported in another file cannot come from this one. Its
// flavour f is there for the machine below to name, and for the case in which a tree's flavour
// clashes with Debian's.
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
[abi]
audit_arch = "AUDIT_ARCH_X86_64"
ptrace = 101
)";

// It leans on the good target twice: x must exist and f must be one of its flavours. A case that
// replaces this file can break either link, as with target y or flavour g.
const char* const good_machine = R"(
target = "x"
flavours = ["f"]
)";

class BrokenFiles : public ::testing::TestWithParam<Broken> {};

// Writes a good folder, spoils one file and loads it. The load must throw a TargetError whose text
// matches in full; an exception of another type is not caught here and fails the test as well.
TEST_P(BrokenFiles, OneLineNamesFileKeyAndFault) {
  const Broken& c = GetParam();
  dkc::TempDir dir;
  // The folder has to exist before the machine's file is written, since opening a stream creates a
  // file but no folder.
  fs::create_directory(dir.path() + "/machines");
  std::ofstream(dir.path() + "/x.toml") << good_target;
  std::ofstream(dir.path() + "/machines/m.toml") << good_machine;
  // The fragment of a kernel target k, where a case adds one.
  std::ofstream(dir.path() + "/k.config") << "CONFIG_64BIT=y\n";
  // This comes after the good files because opening a stream truncates: the case's text then takes
  // the place of a good file of the same name. Each stream is a temporary that closes with its
  // statement, so the loader sees complete files.
  std::ofstream(dir.path() + "/" + c.file) << c.text;
  try {
    Targets::load(dir.path());
    // Reached only when the load did not throw. The macro records the failure and returns, so it
    // is not mistaken for the expected exception.
    FAIL() << "loaded " << c.file;
  } catch (const dkc::TargetError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what, dir.path() + "/" + c.message);
    // The drivers show the message as a single line. The check is separate because the parser's
    // own errors can concern line breaks, as in the case that must say '\\n' in escaped form.
    EXPECT_EQ(what.find('\n'), std::string::npos);
  }
}

// Most texts leave out parts that a full target needs, so the table also fixes which fault is
// reported first. A bad build.link is named although [abi] is missing too, and "abi: missing"
// shows once the rest is in order. The x.toml texts also drop flavour f, which the good machine
// still names, so a target's fault has to be found before the machines are checked.
INSTANTIATE_TEST_SUITE_P(
    Table, BrokenFiles,
    ::testing::Values(
        Broken{"x.toml", "[vm]\nqemu = \"q\"\n", "x.toml: build: missing"},
        // A kernel target (no [build]): its compiler is [kbuild]'s, it has
        // no ABI of its own, and no VM runs it as an ABI.
        Broken{"k.toml", "[kbuild]\narch = \"a\"\nimage = \"i\"\n",
               "k.toml: kbuild.triplet: missing"},
        Broken{"k.toml",
               "[vm]\nqemu = \"q\"\npackage = \"p\"\nmachine = []\nconsole = \"c\"\nabis = "
               "[\"x\"]\n[kbuild]\narch = \"a\"\nimage = \"i\"\ntriplet = \"t\"\npackage = "
               "\"p\"\n[abi]\naudit_arch = \"AUDIT_ARCH_X86_64\"\nptrace = 101\n",
               "k.toml: abi: a target with no [build] has no ABI of its own"},
        Broken{"k.toml",
               "[vm]\nqemu = \"q\"\npackage = \"p\"\nmachine = []\nconsole = \"c\"\nabis = "
               "[\"k\"]\n[kbuild]\narch = \"a\"\nimage = \"i\"\ntriplet = \"t\"\npackage = "
               "\"p\"\n",
               "k.toml: vm.abis: k builds no check (it has no [build])"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[vm]\nqemu = \"q\"\npackage = \"p\"\nmachine = "
               "[]\nconsole = \"c\"\nabis = [\"x\"]\n[kbuild]\narch = \"a\"\nimage = "
               "\"i\"\ntriplet = \"t\"\n[abi]\naudit_arch = \"AUDIT_ARCH_X86_64\"\nptrace = 101\n",
               "x.toml: kbuild.triplet: only for a target with no [build], whose toolchain builds "
               "the kernels"},
        Broken{"x.toml",
               "links = 1\n[build]\nlink = \"static\"\n[abi]\naudit_arch = "
               "\"AUDIT_ARCH_I386\"\nptrace = 26\n",
               "x.toml: links: unknown key"},
        Broken{"x.toml", "[build]\nlink = \"static\"\ncolour = \"red\"\n",
               "x.toml: build.colour: unknown key"},
        Broken{"x.toml", "[build]\nlink = 3\n",
               "x.toml: build.link: expected a string, found an integer"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[kbuild]\narch = \"x\"\nimage = \"i\"\n"
               "skip_release = { \"6.12\" = \"broken\" }\n",
               "x.toml: kbuild.skip_release.6.12: expected a release, VERSION.PATCHLEVEL.SUBLEVEL"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[kbuild]\narch = \"x\"\nimage = \"i\"\n"
               "skip_release = { \"6.12.122\" = 1 }\n",
               "x.toml: kbuild.skip_release.6.12.122: expected a string, found an integer"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[kbuild]\narch = \"x\"\nimage = \"i\"\n"
               "skip_release = { \"6.12.122\" = { qemu_below = \"10.0\" } }\n",
               "x.toml: kbuild.skip_release.6.12.122.why: missing"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[kbuild]\narch = \"x\"\nimage = \"i\"\n"
               "skip_release = { \"6.12.122\" = { why = \"w\" } }\n",
               "x.toml: kbuild.skip_release.6.12.122.qemu_below: missing"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[kbuild]\narch = \"x\"\nimage = \"i\"\n"
               "skip_release = { \"6.12.122\" = { why = \"w\", qemu_below = \"10\" } }\n",
               "x.toml: kbuild.skip_release.6.12.122.qemu_below: expected a qemu version, X.Y"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[kbuild]\narch = \"x\"\nimage = \"i\"\n"
               "skip_release = { \"6.12.122\" = { why = \"w\", qemu_below = \"10.0\", "
               "qemu = \"8\" } }\n",
               "x.toml: kbuild.skip_release.6.12.122.qemu: unknown key"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[kbuild]\narch = \"x\"\nimage = \"i\"\n"
               "skip = { why = \"w\", qemu_below = \"ten\" }\n",
               "x.toml: kbuild.skip.qemu_below: expected a qemu version, X.Y"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[kbuild]\narch = \"x\"\nimage = \"i\"\n"
               "skip = { why = \"\", qemu_below = \"10.0\" }\n",
               "x.toml: kbuild.skip.why: empty"},
        Broken{"x.toml", "[build]\nlink = \"dynamic\"\n",
               "x.toml: build.link: expected \"static\" or \"static-pie\", found \"dynamic\""},
        Broken{"x.toml", "[build]\nlink = \"static\"\nhost = \"yes\"\n",
               "x.toml: build.host: expected true or false, found a string"},
        Broken{"x.toml", "[build]\nlink = \"static\"\nhardening = \"-fpie\"\n",
               "x.toml: build.hardening: expected an array of strings, found a string"},
        Broken{"x.toml", "[build]\nlink = \"static\"\ntoolchain = \"nowhere\"\n",
               "x.toml: build.toolchain: no file cmake/toolchains/nowhere.cmake"},
        Broken{
            "x.toml",
            "[build]\nlink = \"static\"\ncompiler = { suite = \"bullseye\", version = \"10\" }\n",
            "x.toml: build.compiler: only for a target with a cross toolchain"},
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
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[kbuild]\narch = \"a\"\nimage = \"i\"\nskip = true\n",
               "x.toml: kbuild.skip: expected a string, found a boolean"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[kbuild]\narch = \"a\"\nimage = \"i\"\ndtb = "
               "\"dts/x.dtb\"\n",
               "x.toml: kbuild.dtb: a device tree's file name (NAME.dtb), not a path"},
        Broken{"x.toml", "[build]\nlink = \"static\"\n[vm]\nqemu = \"q\"\n",
               "x.toml: vm.package: missing"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[vm]\nqemu = \"q\"\npackage = \"p\"\nmachine = "
               "[]\nconsole = \"c\"\nabis = [\"x\"]\n[vm.firmware]\n"
               "option = \"-bios\"\npackage = \"opensbi\"\nlines = [\"6.12\"]\n",
               "x.toml: vm.firmware.file: missing"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[vm]\nqemu = \"q\"\npackage = \"p\"\nmachine = "
               "[]\nconsole = \"c\"\nabis = [\"x\"]\n[vm.firmware]\n"
               "option = \"bios\"\npackage = \"opensbi\"\nlines = [\"6.12\"]\nfile = \"f\"\n",
               "x.toml: vm.firmware.option: expected a qemu option, -NAME, found \"bios\""},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[vm]\nqemu = \"q\"\npackage = \"p\"\nmachine = "
               "[]\nconsole = \"c\"\nabis = [\"x\"]\n[vm.firmware]\n"
               "option = \"-bios\"\npackage = \"OpenSBI\"\nlines = [\"6.12\"]\nfile = \"f\"\n",
               "x.toml: vm.firmware.package: expected a Debian package's name, found \"OpenSBI\""},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[vm]\nqemu = \"q\"\npackage = \"p\"\nmachine = "
               "[]\nconsole = \"c\"\nabis = [\"x\"]\n[vm.firmware]\n"
               "option = \"-bios\"\npackage = \"opensbi\"\nlines = []\nfile = \"f\"\n",
               "x.toml: vm.firmware.lines: empty"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[vm]\nqemu = \"q\"\npackage = \"p\"\nmachine = "
               "[]\nconsole = \"c\"\nabis = [\"x\"]\n[vm.firmware]\n"
               "option = \"-bios\"\npackage = \"opensbi\"\nlines = [\"6.12\"]\nfile = "
               "\"/usr/lib/fw.bin\"\n",
               "x.toml: vm.firmware.file: expected a path inside the package, found "
               "\"/usr/lib/fw.bin\""},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[vm]\nqemu = \"q\"\npackage = \"p\"\nmachine = "
               "[]\nconsole = \"c\"\nabis = [\"x\"]\n[vm.firmware]\n"
               "option = \"-bios\"\npackage = \"opensbi\"\nlines = [\"6.12\"]\nfile = "
               "\"usr/../../etc/passwd\"\n",
               "x.toml: vm.firmware.file: expected a path inside the package, found "
               "\"usr/../../etc/passwd\""},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[vm]\nqemu = \"q\"\npackage = \"p\"\nmachine = "
               "[]\nconsole = \"c\"\nabis = [\"x\"]\n[vm.firmware]\n"
               "option = \"-bios\"\npackage = \"opensbi\"\nlines = [\"6.12\"]\nfile = \"f\"\nmode "
               "= 1\n",
               "x.toml: vm.firmware.mode: unknown key"},
        Broken{"x.toml", "[build]\nlink = \"static\"\n", "x.toml: abi: missing"},
        Broken{"x.toml", "[build]\nlink = \"static\"\n[abi]\naudit_arch = \"X86_64\"\nptrace = 1\n",
               "x.toml: abi.audit_arch: expected a name AUDIT_ARCH_..., found \"X86_64\""},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[abi]\naudit_arch = \"AUDIT_ARCH_I386\"\nptrace = "
               "-1\n",
               "x.toml: abi.ptrace: expected 0 to 0xffffffff, found -1"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[abi]\naudit_arch = \"AUDIT_ARCH_I386\"\nptrace = "
               "26\ndetach = []\n",
               "x.toml: abi.detach: expected an array of request numbers"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[vm]\nqemu = \"q\"\npackage = \"p\"\nmachine = "
               "[]\nconsole = \"c\"\nabis = [\"x\"]\nmachine_below = { \"8\" = [\"-M\", \"a\"] }\n",
               "x.toml: vm.machine_below.8: expected a qemu version, X.Y"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[vm]\nqemu = \"q\"\npackage = \"p\"\nmachine = "
               "[]\nconsole = \"c\"\nabis = [\"x\"]\nmachine_below = { \"8.2\" = [] }\n",
               "x.toml: vm.machine_below.8.2: empty"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[vm]\nqemu = \"q\"\npackage = \"p\"\nmachine = "
               "[]\nconsole = \"c\"\nabis = [\"x\"]\nmachine_below = [\"-M\", \"a\"]\n",
               "x.toml: vm.machine_below: expected a table, found an array"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[vm]\nqemu = \"q\"\npackage = \"p\"\nmachine = "
               "[]\nconsole = \"c\"\nabis = [\"x\"]\n[[vm.emulator_fault]]\n"
               "abis = [\"x\"]\nqemu_from = \"10.0\"\nwhy = \"w\"\n",
               "x.toml: vm.emulator_fault[0].console: missing"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[vm]\nqemu = \"q\"\npackage = \"p\"\nmachine = "
               "[]\nconsole = \"c\"\nabis = [\"x\"]\n[[vm.emulator_fault]]\n"
               "console = \"\"\nabis = [\"x\"]\nwhy = \"w\"\n",
               "x.toml: vm.emulator_fault[0].console: empty"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[vm]\nqemu = \"q\"\npackage = \"p\"\nmachine = "
               "[]\nconsole = \"c\"\nabis = [\"x\"]\n[[vm.emulator_fault]]\n"
               "console = \"f\"\nabis = []\nwhy = \"w\"\n",
               "x.toml: vm.emulator_fault[0].abis: empty"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[vm]\nqemu = \"q\"\npackage = \"p\"\nmachine = "
               "[]\nconsole = \"c\"\nabis = [\"x\"]\n[[vm.emulator_fault]]\n"
               "console = \"f\"\nabis = [\"y\"]\nwhy = \"w\"\n",
               "x.toml: vm.emulator_fault[0].abis: y is not one of vm.abis"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[vm]\nqemu = \"q\"\npackage = \"p\"\nmachine = "
               "[]\nconsole = \"c\"\nabis = [\"x\"]\n[[vm.emulator_fault]]\n"
               "console = \"f\"\nabis = [\"x\"]\nqemu_from = \"10\"\nwhy = \"w\"\n",
               "x.toml: vm.emulator_fault[0].qemu_from: expected a qemu version, X.Y"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[vm]\nqemu = \"q\"\npackage = \"p\"\nmachine = "
               "[]\nconsole = \"c\"\nabis = [\"x\"]\n[[vm.emulator_fault]]\n"
               "console = \"f\"\nabis = [\"x\"]\n",
               "x.toml: vm.emulator_fault[0].why: missing"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[vm]\nqemu = \"q\"\npackage = \"p\"\nmachine = "
               "[]\nconsole = \"c\"\nabis = [\"x\"]\n[[vm.emulator_fault]]\n"
               "console = \"f\"\nabis = [\"x\"]\nwhy = \"w\"\nqemu_below = \"10\"\n",
               "x.toml: vm.emulator_fault[0].qemu_below: expected a qemu version, X.Y or X.Y.Z"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[vm]\nqemu = \"q\"\npackage = \"p\"\nmachine = "
               "[]\nconsole = \"c\"\nabis = [\"x\"]\n[[vm.emulator_fault]]\n"
               "console = \"f\"\nabis = [\"x\"]\nwhy = \"w\"\nqemu_from = \"10.1\"\n"
               "qemu_below = \"10.0.13\"\n",
               "x.toml: vm.emulator_fault[0].qemu_below: expected a version above qemu_from"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[vm]\nqemu = \"q\"\npackage = \"p\"\nmachine = "
               "[]\nconsole = \"c\"\nabis = [\"x\"]\n[[vm.emulator_fault]]\n"
               "console = \"f\"\nabis = [\"x\"]\nwhy = \"w\"\nqemu_upto = \"10.0\"\n",
               "x.toml: vm.emulator_fault[0].qemu_upto: unknown key"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[vm]\nqemu = \"q\"\npackage = \"p\"\nmachine = "
               "[]\nconsole = \"c\"\nabis = [\"x\"]\n[[vm.emulator_fault]]\n"
               "console = \"f\\ng\"\nabis = [\"x\"]\nwhy = \"w\"\n",
               "x.toml: vm.emulator_fault[0].console: expected one line"},
        Broken{"x.toml",
               "[build]\nlink = \"static\"\n[vm]\nqemu = \"q\"\npackage = \"p\"\nmachine = "
               "[]\nconsole = \"c\"\nabis = [\"x\"]\nemulator_fault = \"f\"\n",
               "x.toml: vm.emulator_fault: expected [[vm.emulator_fault]] tables"},
        Broken{"machines/m.toml", "target = \"x\"\nmachine_below = { \"8.2\" = [\"-M\", \"a\"] }\n",
               "machines/m.toml: machine_below goes with machine"},
        Broken{"machines/m.toml", "flavours = [\"f\"]\n", "machines/m.toml: target: missing"},
        Broken{"machines/m.toml", "target = \"y\"\n", "machines/m.toml: target: no target y (x)"},
        Broken{"machines/m.toml", "target = \"x\"\nsmp = 0\n",
               "machines/m.toml: smp: expected a whole number from 1 to 1000, found 0"},
        Broken{"machines/m.toml", "target = \"x\"\nflavours = [\"g\"]\n",
               "machines/m.toml: flavours: g is no target's flavour"},
        // A tree's flavour that Debian ships too would name two machines.
        Broken{"machines/m.toml", "target = \"x\"\ntree_flavours = [\"f\"]\n",
               "machines/m.toml: tree_flavours: f is a Debian flavour of x"},
        Broken{"machines/m.toml", "target = \"x\"\ntree_flavours = [\"a b\"]\n",
               "machines/m.toml: tree_flavours: \"a b\" is no release's suffix"}));

// The machine options a qemu of a version is given: hppa's B160L was
// "hppa" before qemu 8.2; the lowest bound above the version wins.
class MachineOfQemu : public testing::TestWithParam<
                          std::tuple<std::string, std::string, std::vector<std::string>>> {};

// Asks for the options of one version, either on a VM taken from the shipped files or on one made
// up here with two bounds.
TEST_P(MachineOfQemu, ByVersion) {
  const auto& [target, version, machine] = GetParam();
  dkc::Vm vm;
  // This name is no target's but a marker. It keeps the rule for several bounds under test without
  // needing a shipped file that has them.
  if (target == "two bounds") {
    vm.machine = {"new"};
    // Versions below 6.0 are below both bounds, and the lower one must win: 5.2.0 gives "oldest".
    // At 6.0.0 that bound no longer holds and 8.2 does, giving "older"; 10.0.2 is above both and
    // gets the plain machine.
    vm.machine_below = {{"8.2", {"older"}}, {"6.0", {"oldest"}}};
  } else {
    // The loaded Targets is a temporary that lives to the end of this statement. That is long
    // enough, because the result is stored in vm and nothing refers back to the target afterwards.
    vm = dkc::vm_on_machine(Targets::load(std::string(DKC_SOURCE_DIR) + "/targets").at(target),
                            nullptr);
  }
  EXPECT_EQ(dkc::machine_of_qemu(vm, version), machine);
}

using Options = std::vector<std::string>;
// A bound is exclusive and compared by number: 8.1.5 is below 8.2, while 8.2 and 8.2.0 are not.
// 10.0.2 is above it too, although as text it would sort first. An unknown version, "", gets the
// current machine, and a target without bounds gives the same answer for any version.
INSTANTIATE_TEST_SUITE_P(Versions, MachineOfQemu,
                         testing::Values(std::make_tuple("hppa", "7.2.22", Options{"-M", "hppa"}),
                                         std::make_tuple("hppa", "8.1.5", Options{"-M", "hppa"}),
                                         std::make_tuple("hppa", "8.2", Options{"-M", "B160L"}),
                                         std::make_tuple("hppa", "8.2.0", Options{"-M", "B160L"}),
                                         std::make_tuple("hppa", "10.0.2", Options{"-M", "B160L"}),
                                         std::make_tuple("hppa", "", Options{"-M", "B160L"}),
                                         std::make_tuple("x86_64", "7.2.22", Options{}),
                                         std::make_tuple("two bounds", "5.2.0", Options{"oldest"}),
                                         std::make_tuple("two bounds", "6.0.0", Options{"older"}),
                                         std::make_tuple("two bounds", "7.2.22", Options{"older"}),
                                         std::make_tuple("two bounds", "10.0.2", Options{"new"})));

// Where s390x's fault of qemu 10's TCG counts: the 31-bit ABI's check, on
// qemu 10.0 and later; a qemu that did not say its version may be 7.2.
class EmulatorFaultHolds
    : public testing::TestWithParam<std::tuple<std::string, std::string, bool>> {};

// Checks the shipped s390x fault against one ABI and one version. The console text is compared in
// full, since it is what ties the entry to one particular line of a guest.
TEST_P(EmulatorFaultHolds, ByAbiAndVersion) {
  const auto& [abi, version, holds] = GetParam();
  const dkc::Vm vm = dkc::vm_on_machine(Targets::load(shipped).at("s390x"), nullptr);
  // The size is asserted because the next lines index the first entry. A second fault in the file
  // would stop the test here, so this count has to be changed together with it.
  ASSERT_EQ(vm.emulator_faults.size(), 1U);
  EXPECT_EQ(vm.emulator_faults[0].console, "User process fault: interruption code 0006 ilc:0");
  EXPECT_EQ(dkc::emulator_fault_holds(vm.emulator_faults[0], abi, version), holds);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, EmulatorFaultHolds,
    testing::Values(std::make_tuple("s390", "10.0.2", true), std::make_tuple("s390", "10.0", true),
                    std::make_tuple("s390", "10.0.12", true),
                    // Debian 13's point release runs it.
                    std::make_tuple("s390", "10.0.13", false),
                    std::make_tuple("s390", "10.1.0", false),
                    std::make_tuple("s390", "11.0", false), std::make_tuple("s390", "9.2.4", false),
                    std::make_tuple("s390", "7.2.22", false), std::make_tuple("s390", "", false),
                    std::make_tuple("s390x", "10.0.2", false)));

// Uses entries made up here to cover the bounds that the shipped one does not: none at all, and an
// upper one alone.
TEST(EmulatorFaultHolds, WithoutQemuFromOnEveryQemu) {
  // The two empty strings are the lower and the upper bound, and an empty bound sets no limit. The
  // ABI is still tested, as the check on s390x shows.
  const dkc::EmulatorFault f{"line", {"s390"}, "", "", "why"};
  for (const char* v : {"", "7.2.22", "10.0.2"})
    EXPECT_TRUE(dkc::emulator_fault_holds(f, "s390", v)) << v;
  EXPECT_FALSE(dkc::emulator_fault_holds(f, "s390x", "10.0.2"));
  // Only a bound above: a qemu that did not say its version may be older.
  const dkc::EmulatorFault old{"line", {"s390"}, "", "8.0", "why"};
  // The first element spells out std::pair to fix the type of the list; the others are converted
  // to it. Without that, nothing would tell the compiler what the braces mean.
  for (const auto& [v, holds] : {std::pair{"", true}, {"7.2.22", true}, {"8.0", false}})
    EXPECT_EQ(dkc::emulator_fault_holds(old, "s390", v), holds) << v;
}

// Starts from a header of zeros and sets only the bytes that the rules look at, so each answer can
// be traced to the byte changed just before it.
TEST(Targets, ImageRulesCompareUnderTheMask) {
  const Targets t = Targets::load(shipped);
  // An arm64 Image header: "ARMd" at 56; the page-size bits at 24 tell 16K.
  std::vector<std::uint8_t> arm64(64, 0);
  arm64[56] = 0x41, arm64[57] = 0x52, arm64[58] = 0x4d, arm64[59] = 0x64;
  // The page size is held in bits 1 and 2 of this byte, where 1 means 4K and 2 means 16K; shifted
  // up by one bit they give 0x02 and 0x04.
  arm64[24] = 0x02;  // 4K pages
  ASSERT_NE(t.image_target(arm64), nullptr);
  EXPECT_EQ(t.image_target(arm64)->name, "arm64");
  // The target is known but needs no special machine: null here means the target's own VM, not an
  // unknown image.
  EXPECT_EQ(t.image_machine(arm64), nullptr);
  arm64[24] = 0x04;  // 16K pages
  // Only the page-size byte has changed since the null above, so the machine is told by that byte
  // alone. The ASSERT guards the dereference on the next line.
  ASSERT_NE(t.image_machine(arm64), nullptr);
  EXPECT_EQ(t.image_machine(arm64)->name, "virt-16k");
  // Bytes 56 and 57 remain while 58 and 59 are gone. A rule that reaches past the end must fail to
  // match instead of reading on or accepting the half that is there.
  arm64.resize(58);  // cut short inside the magic
  EXPECT_EQ(t.image_target(arm64), nullptr);
}

// A kernel's ELF header as far as the image rules read it: class, byte
// order and machine.  Each is told by its own target's rules and by no
// other target's; target "" is one that no target boots.
struct ElfImage {
  const char* target;
  std::uint8_t elf_class;  // 1: 32-bit, 2: 64-bit
  std::uint8_t data;       // 1: little-endian, 2: big-endian
  std::uint16_t machine;   // e_machine
};

// Builds a header from the four facts in the table and leaves the rest zero. A rule that came to
// read another field would find zero there, and this function would then have to set it.
std::vector<std::uint8_t> elf_header(const ElfImage& e) {
  // 64 bytes is the size of a 64-bit ELF header. A 32-bit one is shorter, but the fields set here
  // have the same offsets in both classes, so one buffer serves for both.
  std::vector<std::uint8_t> h(64, 0);
  h[0] = 0x7f, h[1] = 'E', h[2] = 'L', h[3] = 'F';
  h[4] = e.elf_class, h[5] = e.data, h[6] = 1;
  const bool le = e.data == 1;
  // Writes a 16-bit value in the image's own byte order, whatever the order of the host. Alpha's
  // 0x9026 is little-endian and puts 0x26 at 18 and 0x90 at 19; ppc64's 21 is big-endian and puts
  // 0 at 18 and 21 at 19.
  const auto half = [&](std::size_t at, std::uint16_t v) {
    h[at + (le ? 0 : 1)] = static_cast<std::uint8_t>(v & 0xff);
    h[at + (le ? 1 : 0)] = static_cast<std::uint8_t>(v >> 8);
  };
  half(16, 2);  // ET_EXEC
  half(18, e.machine);
  return h;
}

class ElfImages : public ::testing::TestWithParam<ElfImage> {};

// Asks each target's rules directly before asking image_target(). The lookup returns one target,
// so it could not show that a second one matches the same header.
TEST_P(ElfImages, OnlyItsOwnTargetTellsIt) {
  const Targets t = Targets::load(shipped);
  const ElfImage& e = GetParam();
  const auto header = elf_header(e);
  for (const dkc::Target& x : t.targets()) {
    // A target may have several image rules, and one that holds is enough; a target with none
    // never holds.
    const bool holds = std::any_of(x.images.begin(), x.images.end(),
                                   [&](const dkc::ImageKind& k) { return k.holds(header); });
    // The equality works both ways: the expected target must match and the others must not. With
    // an empty name no target may match at all.
    EXPECT_EQ(holds, x.name == e.target) << x.name;
  }
  const dkc::Target* found = t.image_target(header);
  // A null answer is turned into an empty name, which is how the table writes an image that no
  // target boots.
  EXPECT_EQ(found ? found->name : "", e.target);
}

// Many rows share a machine number, so class and byte order have to do the telling: 8 stands for
// four MIPS targets, 21 for ppc64 and ppc64el, and 15 for hppa and parisc64. A rule that looked at
// the machine number alone would claim its neighbours' images.
INSTANTIATE_TEST_SUITE_P(
    Table, ElfImages,
    ::testing::Values(ElfImage{"ppc64", 2, 2, 21}, ElfImage{"powerpc", 1, 2, 20},
                      ElfImage{"mips64", 2, 2, 8}, ElfImage{"mips", 1, 2, 8},
                      ElfImage{"sparc64", 2, 2, 43}, ElfImage{"m68k", 1, 2, 4},
                      ElfImage{"alpha", 2, 1, 0x9026}, ElfImage{"hppa", 1, 2, 15},
                      ElfImage{"parisc64", 2, 2, 15}, ElfImage{"x86_64", 2, 1, 62},
                      ElfImage{"i386", 1, 1, 3}, ElfImage{"mips64el", 2, 1, 8},
                      ElfImage{"mipsel", 1, 1, 8}, ElfImage{"ppc64el", 2, 1, 21},
                      // sh4 boots a raw zImage; 32-bit sparc has no machine here.
                      ElfImage{"", 1, 1, 42}, ElfImage{"", 1, 2, 2}),
    [](const ::testing::TestParamInfo<ElfImage>& i) {
      // The index keeps the names apart, since two rows have an empty target: they become none_14
      // and none_15. The test on the first character also avoids a name that begins with an
      // underscore.
      return (*i.param.target ? std::string(i.param.target) : "none") + "_" +
             std::to_string(i.index);
    });

// tools/dkc targets field, as the shell drivers read it: one line, empty
// where the target has no such part.
struct Field {
  const char* target;
  // A key may carry versions after @ signs. For machine it is the version of qemu; for kskip it is
  // the kernel's release and then that of qemu. The release may be left empty, as in
  // "kskip@@7.2.22", to give the qemu alone.
  const char* key;
  // The line without its newline. It is empty both for a part that the target lacks and for a skip
  // that does not apply.
  const char* value;
};

class Fields : public ::testing::TestWithParam<Field> {};

// Shared by the three rows whose qemu is below 10.0 or unknown. The wording has to match the
// target's file exactly, so an edit to the reason there is made here too.
const char* const hppa_6_12 =
    "the minimal kernel of Debian's 6.12.122 source faults at boot on qemu 7.2's B160L (Kernel "
    "Fault at addr 4 in kmem_cache_init's first slab allocation); it passes on qemu 10's";
const char* const parisc64_skip = "qemu 7.2's qemu-system-hppa has no C3700";

// Goes through the real program, since the shell drivers read its output and its status. A field
// without a value is still a success: status 0 and an empty line, with nothing on standard error.
TEST_P(Fields, OneLineFromTheTargetFile) {
  const Field& f = GetParam();
  // The folder is given explicitly, so the answer comes from the source tree whatever default the
  // tool would choose.
  const auto r = dkc::run({DKC_TOOLS, "targets", "--dir", shipped, "field", f.target, f.key});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(f.value) + "\n");
  EXPECT_EQ(r.err, "");
}

// Follows a skip along both versions. For hppa, 6.12.122 is skipped on 9.2.4 but not on 10.0, as
// the bound is exclusive, and 6.1.176 is not skipped on any listed qemu, being another release.
// sparc64's reason has no bound on qemu, yet it shows only when the release is given. parisc64's
// belongs to the whole target, so it needs no release and depends on qemu alone.
INSTANTIATE_TEST_SUITE_P(
    Table, Fields,
    ::testing::Values(
        Field{"x86_64", "flavour", "amd64"}, Field{"mipsel", "flavour", "4kc-malta"},
        Field{"sh4", "flavour", ""}, Field{"s390x", "abis", "s390x s390"},
        Field{"sparc", "compiler_package", "g++-multilib-sparc64-linux-gnu"},
        Field{"mips64", "deb", ""}, Field{"mips64", "kskip", ""},
        Field{"hppa", "machine", "-M B160L"}, Field{"hppa", "machine@7.2.22", "-M hppa"},
        Field{"hppa", "machine@10.0.2", "-M B160L"},
        Field{"sparc64", "kskip@6.12.122",
              "Debian's 6.12.122 source does not build for sparc64: fs/fcntl.c's "
              "BUILD_BUG_ON on the open flags fails, as FMODE_NONOTIFY (1 << 25) is "
              "sparc's __O_TMPFILE"},
        // On every qemu, whatever its version.
        Field{"sparc64", "kskip@6.12.122@10.0.2",
              "Debian's 6.12.122 source does not build for sparc64: fs/fcntl.c's "
              "BUILD_BUG_ON on the open flags fails, as FMODE_NONOTIFY (1 << 25) is "
              "sparc's __O_TMPFILE"},
        Field{"sparc64", "kskip@6.12.123", ""}, Field{"sparc64", "kskip", ""},
        // Below qemu 10.0 only; an unknown qemu is taken as old.
        Field{"hppa", "kskip@6.12.122@7.2.22", hppa_6_12},
        Field{"hppa", "kskip@6.12.122@9.2.4", hppa_6_12},
        Field{"hppa", "kskip@6.12.122", hppa_6_12}, Field{"hppa", "kskip@6.12.122@10.0.2", ""},
        Field{"hppa", "kskip@6.12.122@10.0", ""}, Field{"hppa", "kskip@6.12.122@11.0.0", ""},
        Field{"hppa", "kskip@7.3.8@10.0.2", ""}, Field{"hppa", "kskip@6.1.176@7.2.22", ""},
        // The whole target's skip, below qemu 10.0 only.
        Field{"parisc64", "kskip", parisc64_skip},
        Field{"parisc64", "kskip@@7.2.22", parisc64_skip},
        Field{"parisc64", "kskip@6.12.122@7.2.22", parisc64_skip},
        Field{"parisc64", "kskip@@10.0.2", ""}, Field{"parisc64", "kskip@6.12.122@10.0.2", ""},
        Field{"sh4", "kskip@6.12.123", ""}, Field{"sh4", "kskip", ""},
        Field{"sh4", "kskip@6.1.195",
              "the minimal build of Debian's 6.1.195 source fails for sh: "
              "arch/sh/include/asm/cmpxchg.h includes linux/cmpxchg-emu.h, which "
              "the tree does not have"}));

TEST(Targets, FragmentMarksOptionalSymbols) {
  dkc::TempDir dir;
  const std::string path = dir.path() + "/f.config";
  // Five lines make three symbols: the plain comment and the mark are not entries, while "is not
  // set" is one, although it looks like a comment. The mark covers B alone and has worn off by C.
  std::ofstream(path) << "# a comment\nCONFIG_A=y\n# optional\nCONFIG_B=m\n# CONFIG_C is not set\n";
  const auto f = dkc::read_fragment(path);
  // The count is asserted before the entries are indexed, so a reader that drops a line fails here
  // instead of reading past the end.
  ASSERT_EQ(f.size(), 3U);
  EXPECT_EQ(f[0].name, "A");
  EXPECT_FALSE(f[0].optional);
  EXPECT_EQ(f[1].name, "B");
  EXPECT_TRUE(f[1].optional);
  // A symbol that is switched off keeps its whole line, since that line is how a kernel's .config
  // says so.
  EXPECT_EQ(f[2].line, "# CONFIG_C is not set");
  EXPECT_FALSE(f[2].optional);
  // Opening the file again empties it, so the same path can be reused. The second line lacks the
  // CONFIG_ prefix and is refused, although the line before it is good.
  std::ofstream(path) << "CONFIG_A=y\nA=y\n";
  EXPECT_THROW(dkc::read_fragment(path), dkc::TargetError);
}

// "# or" joins the next symbol to the one before, which lends it its
// optional mark; a mark that stands anywhere else is an error.
TEST(Targets, FragmentAlternatives) {
  dkc::TempDir dir;
  const std::string path = dir.path() + "/f.config";
  // A chain of three and a symbol outside it: A, then B or C as its alternatives, then D. The
  // plain comment between "# or" and B shows that such a line does not break the link.
  std::ofstream(path) << "# optional\nCONFIG_A=y\n# or\n# a comment\nCONFIG_B=y\n# or\nCONFIG_C=y\n"
                         "CONFIG_D=y\n";
  const auto f = dkc::read_fragment(path);
  ASSERT_EQ(f.size(), 4U);
  EXPECT_FALSE(f[0].or_previous);
  // B and C carry no mark of their own. B takes it from A and C takes it from B, so the mark runs
  // along the chain however long it is.
  for (int i = 1; i < 3; i++) {
    EXPECT_TRUE(f[i].or_previous) << i;
    EXPECT_TRUE(f[i].optional) << i;
  }
  // No "# or" stands before D, so it starts a new group and takes over neither the link nor the
  // mark.
  EXPECT_FALSE(f[3].or_previous);
  EXPECT_FALSE(f[3].optional);
  EXPECT_FALSE(f[0].where_defined);
  // Two different marks may stand before one symbol and both apply. The alternative B inherits the
  // pair, while C, which has no "# or", begins again without either.
  std::ofstream(path) << "# where defined\n# optional\nCONFIG_A=y\n# or\nCONFIG_B=y\nCONFIG_C=y\n";
  const auto w = dkc::read_fragment(path);
  ASSERT_EQ(w.size(), 3U);
  EXPECT_TRUE(w[0].where_defined && w[0].optional);
  EXPECT_TRUE(w[1].where_defined && w[1].optional);
  EXPECT_FALSE(w[2].where_defined);
  // Each text has a mark with nowhere to go. "# or" fails with no symbol before it, with none
  // after it, or when doubled. Another mark next to an "# or", on either side, would give an
  // alternative marks of its own instead of the inherited ones. A mark at the end of the file has
  // no symbol to apply to.
  for (const char* bad :
       {"# or\nCONFIG_A=y\n", "CONFIG_A=y\n# or\n", "CONFIG_A=y\n# or\n# or\nCONFIG_B=y\n",
        "CONFIG_A=y\n# or\n# optional\nCONFIG_B=y\n", "CONFIG_A=y\n# optional\n# or\nCONFIG_B=y\n",
        "CONFIG_A=y\n# optional\n", "CONFIG_A=y\n# or\n# where defined\nCONFIG_B=y\n",
        "CONFIG_A=y\n# where defined\n"}) {
    std::ofstream(path) << bad;
    // The text is added to the failure's message because the eight cases share this line and could
    // not be told apart otherwise.
    EXPECT_THROW(dkc::read_fragment(path), dkc::TargetError) << bad;
  }
}

}  // namespace
