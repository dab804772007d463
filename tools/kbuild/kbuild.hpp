// SPDX-License-Identifier: GPL-2.0-or-later
// A kernel tree built for a target, out of tree, with the target's cross
// compiler and a configuration that has what the runner and the check need:
// the base (tinyconfig, defconfig or a .config), targets/common.config and
// the target's fragment merged by the tree's own merge_config.sh, then
// olddefconfig.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "targets/targets.hpp"

namespace dkc::kbuild {

struct Request {
  std::string src;                 // the kernel tree
  std::string target = "x86_64";   // a target with a [kbuild] section
  std::string config = "minimal";  // minimal, defconfig, or a .config file
  std::string out;                 // "" is one folder in the cache for tree, target and config
  std::string cache;               // "" is default_cache_dir()
  int jobs = 0;                    // make's jobs; 0 is the cores
  bool bisect = false;             // failures exit 125, so that git bisect run skips the commit
};

// The fragments merged over the base, in order: every target's needs, then
// the target's own.
std::vector<std::string> fragments(const Targets& targets, const Target& target);

// The symbols the fragments ask for, the last word on each name winning
// (as merge_config.sh lets a later fragment redefine an earlier one).
std::vector<KconfigSymbol> wanted(const std::vector<std::string>& fragment_paths);

// A need of the fragments: one symbol, or alternatives ("# or") of which
// one must take.
struct Need {
  std::vector<KconfigSymbol> any;
  bool optional = false;
  bool where_defined = false;
};
std::vector<Need> needs(const std::vector<KconfigSymbol>& want);
// "CONFIG_A=y", or "CONFIG_A=y or CONFIG_B=y"; =n for one asked unset.
std::string describe(const Need& need);

class Kconfig;

// The needs not met by a .config's text.  A "# where defined" need whose
// symbols the tree's Kconfig lacks is met; without the Kconfig, it counts
// as not met.
struct Untaken {
  std::vector<Need> required;
  std::vector<Need> optional;
};
Untaken untaken(const std::vector<KconfigSymbol>& want, const std::string& dotconfig,
                const Kconfig* kconfig = nullptr);

// What a tree's Kconfig files define: each symbol's "depends on" lines.
class Kconfig {
 public:
  // Every Kconfig* file under the tree that a build for SRCARCH reads:
  // tools/, Documentation/ and the other architectures' arch/ folders
  // aside (every architecture's where srcarch is "").
  static Kconfig read_tree(const std::string& src, const std::string& srcarch = "");
  // One file's text, for the units.
  void add(const std::string& text);
  bool defines(const std::string& name) const { return depends_.count(name) > 0; }
  // Each definition's "depends on" expressions, in order.
  const std::vector<std::string>& depends(const std::string& name) const;

 private:
  std::map<std::string, std::vector<std::string>> depends_;
};

// The architecture's folder under arch/ that a .config was made for, as
// its header names it ("# Linux/x86 6.1.0 Kernel Configuration"); "" where
// it has none.
std::string config_srcarch(const std::string& dotconfig);

// Why a need did not take, for the message: each alternative with "not in
// this tree's Kconfig", or what it depends on and which of those simple
// terms the .config does not have.
std::string why_untaken(const Need& need, const Kconfig& kconfig, const std::string& dotconfig);

// The optional symbols that took in a .config: what a build that failed
// with them tries without.  Empty where there is nothing to drop.
std::vector<KconfigSymbol> optional_took(const std::vector<KconfigSymbol>& want,
                                         const std::string& dotconfig);

// The first lines of a build log that say what went wrong: the compiler's,
// the assembler's and the linker's errors; make's own "***" lines only
// where there are none of those.
std::vector<std::string> first_errors(const std::string& log, std::size_t most = 5);

// CROSS_COMPILE= for the target: "" where the host compiler builds it.
std::string cross_prefix(const Target& target);

// The C compiler's name: CROSS_COMPILE's gcc, or, for a compiler of
// another suite, TRIPLET-gcc-VERSION, which CC= names.
std::string compiler_name(const Target& target);

// Where the compiler of another suite is, in the cache: its usr/bin,
// which goes on make's PATH; "" for the system's.
std::string compiler_dir(const Target& target, const std::string& cache);

// "" where the target's C compiler and binutils are there; otherwise the
// line that names what to install or fetch.
std::string missing_compiler(const Target& target, const std::string& cache = "");

// The build folder for a request: CACHE/kbuild/TREE-HASH/TARGET-CONFIG,
// where CONFIG is minimal, defconfig or the .config file's hash.
std::string default_out(const std::string& cache, const std::string& src, const std::string& target,
                        const std::string& config_key);

// Builds the request: progress on standard error, make's output in
// OUT/build.log, and the bootable image's path as the result.  Throws Fail
// (status 2, or 125 under bisect) where there is no image.
std::string build(const Targets& targets, const Request& request);

}  // namespace dkc::kbuild
