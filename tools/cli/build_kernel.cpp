// SPDX-License-Identifier: GPL-2.0-or-later
// tools/build-kernel: a kernel tree built for a target; the image's path is
// the last line of standard output.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <iostream>

#include "base/tool.hpp"
#include "kbuild/kbuild.hpp"
#include "targets/targets.hpp"

namespace dkc {

namespace {

const char* const usage_line =
    "usage: tools/build-kernel [--target T] [--config minimal|defconfig|FILE] [--out DIR] [-j N] "
    "[--bisect] [--cache DIR] SRC";

const char* const help =
    "Builds a kernel source tree for a target of the targets file, out of tree,\n"
    "with the target's Debian cross compiler and a configuration that has what\n"
    "tools/run-on-kernel and the check need, and prints the bootable image's\n"
    "path as the last line of standard output.  Progress goes to standard\n"
    "error, make's own output to build.log in the build folder.  Exit status:\n"
    "0 built, 2 no image (125 instead with --bisect).\n"
    "\n"
    "usage: tools/build-kernel [OPTION...] SRC\n"
    "  --target T        the target to build for (default x86_64)\n"
    "  --config C        minimal (default): tinyconfig and the target's needs;\n"
    "                    defconfig: the architecture's defconfig and the same;\n"
    "                    FILE: that .config and the same (olddefconfig)\n"
    "  --out DIR         the build folder (default: one in the cache for this\n"
    "                    tree, target and config, so that a rebuild is\n"
    "                    incremental)\n"
    "  -j N              make's jobs (default: the cores)\n"
    "  --bisect          no image exits 125, so that git bisect run skips it\n"
    "  --cache DIR       the cache (default:\n"
    "                    ${XDG_CACHE_HOME:-$HOME/.cache}/detach-kill-check)\n";

}  // namespace

int build_kernel_main(const Args& args) {
  kbuild::Request r;
  // Known before parsing, so that even bad options exit 125 under it.
  r.bisect = std::find(args.begin() + 1, args.end(), "--bisect") != args.end();
  const int status = r.bisect ? 125 : 2;

  CLI::App app{"Builds a kernel source tree for a target."};
  app.name("tools/build-kernel");
  std::string jobs;
  app.add_option("--target", r.target);
  app.add_option("--config", r.config);
  app.add_option("--out", r.out);
  app.add_option("-j", jobs);
  app.add_flag("--bisect", r.bisect);
  app.add_option("--cache", r.cache);
  app.add_option("src", r.src)->required();
  std::vector<std::string> argv(args.rbegin(), args.rend() - 1);
  try {
    app.parse(argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(help, stdout);
    return 0;
  } catch (const CLI::ParseError&) {
    throw Fail(usage_line, status);
  }
  if (!jobs.empty()) {
    if (jobs.find_first_not_of("0123456789") != std::string::npos ||
        jobs.find_first_not_of('0') == std::string::npos || jobs.size() > 6)
      throw Fail("-j needs a number above 0", status);
    r.jobs = std::stoi(jobs);
  } else if (app.count("-j")) {
    throw Fail("-j needs a number above 0", status);
  }

  try {
    const Targets targets = Targets::load(Targets::default_dir());
    const std::string image = kbuild::build(targets, r);
    std::printf("%s\n", image.c_str());
  } catch (const TargetError& e) {
    throw Fail(e.what(), status);
  }
  return 0;
}

}  // namespace dkc
