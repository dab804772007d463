// SPDX-License-Identifier: GPL-2.0-or-later
// tools/build-kernel: a kernel tree built for a target; the image's path is
// the last line of standard output.
#include <algorithm>
#include <cstdio>

#include "base/tool.hpp"
#include "cli/command.hpp"
#include "kbuild/kbuild.hpp"
#include "targets/targets.hpp"

namespace dkc {

namespace {

struct CommandLine {
  kbuild::Request r;
  cli::Command c{"tools/build-kernel",
                 "Builds a kernel source tree for a target of the targets file, out of tree, "
                 "with the target's Debian cross compiler and a configuration that has what "
                 "tools/run-on-kernel and the check need, and prints the bootable image's path "
                 "as the last line of standard output.  Progress goes to standard error, make's "
                 "own output to build.log in the build folder."};
  explicit CommandLine(bool bisect);
};

CommandLine::CommandLine(bool bisect) {
  r.bisect = bisect;
  c.status = bisect ? 125 : 2;
  CLI::App& a = c.app;
  a.add_option("--target", r.target, "the target to build for (default x86_64)")->type_name("T");
  a.add_option("--config", r.config,
               "minimal (default): tinyconfig and the target's needs; defconfig: the "
               "architecture's defconfig and the same; FILE: that .config and the same "
               "(olddefconfig)")
      ->type_name("minimal|defconfig|FILE");
  a.add_option("--out", r.out,
               "the build folder (default: one in the cache for this tree, target and config, "
               "so that a rebuild is incremental)")
      ->type_name("DIR");
  cli::positive(a.add_option("-j", r.jobs, "make's jobs (default: the cores)")->type_name("N"),
                "needs a number above 0", "", 6);
  a.add_flag("--bisect", r.bisect, "no image exits 125, so that git bisect run skips it");
  a.add_option("--cache", r.cache,
               "the cache (default: ${XDG_CACHE_HOME:-$HOME/.cache}/detach-kill-check)")
      ->type_name("DIR");
  a.add_option("SRC", r.src, "the kernel source tree")->required()->type_name("SRC");
  c.sections = {{"EXIT STATUS", "0 built, 2 no image (125 instead with --bisect)."}};
}

}  // namespace

int build_kernel_main(const Args& args) {
  // Known before parsing, so that even bad options exit 125 under it.
  CommandLine line(std::find(args.begin() + 1, args.end(), "--bisect") != args.end());
  if (!line.c.parse(args)) return 0;
  try {
    const Targets targets = Targets::load(Targets::default_dir());
    std::printf("%s\n", kbuild::build(targets, line.r).c_str());
  } catch (const TargetError& e) {
    throw Fail(e.what(), line.c.status);
  }
  return 0;
}

std::string build_kernel_page(const char* name, const char* summary) {
  return CommandLine(false).c.manual(name, summary);
}

}  // namespace dkc
