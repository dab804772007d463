// SPDX-License-Identifier: GPL-2.0-or-later
// The tools beside the check, one program: "dkc-tools TOOL ARGS...", which
// tools/TOOL runs.
#include <cstdio>
#include <cstring>
#include <exception>

#include "tool.hpp"

namespace {

// Runs one of several command-line tools, chosen by the first argument from a table that the usage
// text also lists. The chosen tool reports failure by throwing, and main turns that into a line on
// standard error and an exit status.
const dkc::Tool tools[] = {
    {"targets", "load and check the targets, query them, generate what follows from them",
     dkc::targets_main},
    {"build-kernel", "build a kernel tree for a target, out of tree", dkc::build_kernel_main},
};

int usage() {
  std::fputs("usage: dkc-tools TOOL [ARG...]\n", stderr);
  for (const auto& t : tools) std::fprintf(stderr, "  %-16s %s\n", t.name, t.summary);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  for (const auto& t : tools) {
    if (std::strcmp(argv[1], t.name) != 0) continue;
    // The slice starts at the tool's own name, so args[0] plays the part argv[0] has in a program.
    dkc::Args args(argv + 1, argv + argc);
    try {
      return t.main(args);
    } catch (const dkc::Fail& e) {
      std::fprintf(stderr, "%s: %s\n", t.name, e.what());
      return e.status;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", t.name, e.what());
      return 2;
    }
  }
  std::fprintf(stderr, "dkc-tools: no tool %s\n", argv[1]);
  return usage();
}
