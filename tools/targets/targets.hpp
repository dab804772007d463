// SPDX-License-Identifier: GPL-2.0-or-later
// The targets and machines: one TOML file each under targets/, loaded and
// checked once, then read by every module as typed values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace dkc {

// A file that does not hold what a target or machine must: the message
// names the file, the key and what is wrong.
struct TargetError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Bytes at an offset of an image's header, compared under a mask (all ones
// where the file gives none).
struct ImageRule {
  std::size_t offset = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> mask;
  bool holds(const std::vector<std::uint8_t>& header) const;
};

// One kind of image: every rule holds.
struct ImageKind {
  std::vector<ImageRule> rules;
  bool holds(const std::vector<std::uint8_t>& header) const;
};

// A firmware file of a Debian package, unpacked into the cache (never
// installed), that qemu boots in place of its own.
struct Firmware {
  std::string option;              // qemu's option that takes the file (-bios)
  std::string package;             // the package
  std::vector<std::string> lines;  // the kernel lines whose lists are searched for it, in turn
  std::string file;                // the file, relative to the unpacked package
};

// A fault of the emulator, not of the kernel, that the kernel names on the
// console: a check of one of its ABIs that fails in a run whose console
// has the line is no verdict, the infrastructure's.
struct EmulatorFault {
  std::string console;            // the line, or a part of it
  std::vector<std::string> abis;  // the ABIs it breaks, of the VM's abis
  std::string qemu_from;          // X.Y: on that qemu and later; empty: on every one
  std::string qemu_below;         // X.Y[.Z]: on the qemus older than it; empty: on every newer one
  std::string why;                // what the emulator does
};

// How a kernel of the target boots in qemu.
struct Vm {
  std::string qemu;                  // the system emulator
  std::string package;               // its Debian package
  std::vector<std::string> machine;  // qemu's machine options
  // The options of a qemu older than the version (8.2), where it named the
  // machine otherwise; the lowest version above qemu's wins.
  std::map<std::string, std::vector<std::string>> machine_below;
  std::string console;               // the kernel's console; the report is framed on it
  std::vector<std::string> cmdline;  // what the kernel command line adds
  int smp = 2;                       // the CPUs its machine can start
  std::vector<std::string> abis;     // the kernel's own ABI first, then compat ones
  bool pvh = false;                  // boot the inflated kernel through its PVH entry
  std::optional<Firmware> firmware;  // none: qemu's own
  std::vector<EmulatorFault> emulator_faults;
};

// Debian's kernels of the target.
struct DebianKernels {
  std::string file;                   // the image's name in the package (vmlinuz, vmlinux)
  std::vector<std::string> flavours;  // NAME, or NAME:ARCH where another target has NAME
};

// The ABI's ptrace as the kernel's seccomp data shows it, for the fault
// view's filter, which knows every ABI.
struct Abi {
  std::string audit_arch;                 // <linux/audit.h>'s AUDIT_ARCH_ name
  std::uint32_t ptrace = 0;               // the system call's number
  std::vector<std::uint32_t> detach{17};  // the PTRACE_DETACH requests it takes
};

// Why a kernel is not built and booted, and on which qemu.
struct Skip {
  std::string why;
  std::string qemu_below;  // X.Y: holds only on a qemu below it; empty: on every one
};

// A kernel of the target built from a tree.
struct Kbuild {
  std::string arch;      // ARCH=
  std::string image;     // the bootable image, relative to O=
  std::string fragment;  // targets/NAME.config
  std::string dtb;       // a device tree the machine boots with, built and put beside the image
  Skip skip;             // why the suite does not build and boot it; empty why: it does
  // Why the suite does not build and boot it from the source of one
  // release (VERSION.PATCHLEVEL.SUBLEVEL), which breaks it.
  std::map<std::string, Skip> skip_release;
};

struct Lava {
  std::string arch;      // of LAVA's qemu device type
  int boot_minutes = 2;  // how long a job waits for the ramdisk's prompt
};

// A cross compiler of another Debian suite, fetched into the cache and
// unpacked there, never installed: the check's and the kernel's, where
// the system's miscompiles.  Its binutils stay the system's.
struct Compiler {
  std::string suite;    // the Debian suite whose packages it is (bullseye)
  std::string version;  // gcc's major version: TRIPLET-gcc-VERSION
  // Its folder in the cache: CACHE/toolchains/TARGET-SUITE.
  std::string dir(const std::string& cache, const std::string& target) const {
    return cache + "/toolchains/" + target + "-" + suite;
  }
};

struct Target {
  std::string name;  // the file's stem: the CMake preset and the build's ABI
  std::string path;  // the file, for messages
  // The build of the check.
  std::string toolchain;  // cmake/toolchains/NAME.cmake; empty: the host compiler
  // The toolchain file's GNU triplet and the Debian package of its cross
  // compiler; for a target with no check, its kernel's ([kbuild]'s
  // triplet and package: parisc64's hppa64-linux-gnu).
  std::string triplet;
  std::string compiler_package;
  std::optional<Compiler> compiler;  // none: the system's TRIPLET-gcc
  std::string deb;                   // Debian architecture; empty: no archive, no package
  std::string link;                  // static-pie or static
  std::vector<std::string> hardening;
  bool host = false;  // this host runs the build
  // False for a kernel target with no [build] nor [abi]: no preset, no
  // build of the check; its VM runs other targets' ABIs (parisc64: hppa).
  bool check = true;
  std::optional<Vm> vm;
  std::vector<ImageKind> images;
  std::optional<DebianKernels> debian;
  std::optional<Kbuild> kbuild;
  std::optional<Lava> lava;
  Abi abi;
};

// A kernel kind or flavour that boots otherwise than its target says; what
// it sets replaces the target's.
struct Machine {
  std::string name;
  std::string path;
  std::string target;
  std::optional<std::vector<std::string>> machine;
  std::map<std::string, std::vector<std::string>> machine_below;  // with machine only
  std::optional<int> smp;
  std::optional<std::string> console;
  std::optional<std::vector<std::string>> cmdline;
  std::string dtb;                    // the device tree it needs, beside the image
  std::vector<ImageKind> images;      // empty: chosen only by --machine or flavour
  std::vector<std::string> flavours;  // the Debian flavours that boot on it
  // The flavours a tree's build names in its release (CONFIG_LOCALVERSION
  // "-NAME") that boot on it: armel's tree builds, on versatilepb.
  std::vector<std::string> tree_flavours;
  std::string skip;  // why its flavours are not booted at all
};

// A target's VM with a machine laid over it.
Vm vm_on_machine(const Target& target, const Machine* machine);

// The VM's machine options on qemu of the version (10.0.2); a version not
// known ("") takes the newest qemu's.
std::vector<std::string> machine_of_qemu(const Vm& vm, const std::string& version);

// Whether the fault breaks the ABI's check on a qemu of the version
// (10.0.2); an unknown version, "", only where the fault has no qemu_from.
bool emulator_fault_holds(const EmulatorFault& f, const std::string& abi, const std::string& qemu);

// Why the kernel (of a release, where one is named) is not built and
// booted on a qemu of a version ("" where it is; an unknown version, "",
// takes every skip).
std::string kernel_skip(const Kbuild& k, const std::string& release, const std::string& qemu);

class Targets {
 public:
  // Loads DIR/*.toml and DIR/machines/*.toml and checks them together.
  static Targets load(const std::string& dir);
  // The folder of the tree's own targets, from the program's place.
  static std::string default_dir();

  const std::vector<Target>& targets() const { return targets_; }
  const std::vector<Machine>& machines() const { return machines_; }
  const std::string& dir() const { return dir_; }

  const Target* find(const std::string& name) const;
  const Machine* find_machine(const std::string& name) const;
  // Throws TargetError naming the known ones.
  const Target& at(const std::string& name) const;

  // The first target or machine whose image kinds the header meets.
  const Target* image_target(const std::vector<std::uint8_t>& header) const;
  const Machine* image_machine(const std::vector<std::uint8_t>& header) const;

  const Target* target_of_flavour(const std::string& flavour) const;
  const Machine* machine_of_flavour(const std::string& flavour) const;
  // The machine of a release's flavour: a Debian one's, else a tree's.
  const Machine* machine_of_release_flavour(const std::string& flavour) const;

  // The names, space-separated, for messages.
  std::string names() const;
  std::string machine_names() const;

 private:
  std::string dir_;
  std::vector<Target> targets_;
  std::vector<Machine> machines_;
};

// One file, for the tests of broken files.
Target load_target(const std::string& path);
Machine load_machine(const std::string& path);

// A Kconfig fragment: each CONFIG_ line, whether the comment line
// "# optional" stands before it, whether "# where defined" does (needed
// only where the tree's Kconfig defines the symbol: one that older trees
// lack and behave as if set), and whether "# or" does: then it is an
// alternative to the symbol before it (a renamed symbol, say), and the need
// is met where one of them takes.  merge_config.sh reads these as comments.
struct KconfigSymbol {
  std::string line;  // CONFIG_NAME=VALUE, or "# CONFIG_NAME is not set"
  std::string name;  // NAME
  bool optional = false;
  bool or_previous = false;
  bool where_defined = false;
};
std::vector<KconfigSymbol> read_fragment(const std::string& path);

}  // namespace dkc
