// SPDX-License-Identifier: GPL-2.0-or-later
// tools/build-abi's command line: one ABI's programs of the check built
// into build/tools/NAME, whose path it prints.
#include <iostream>

#include "base/tool.hpp"
#include "cli/command.hpp"
#include "targets/targets.hpp"
#include "vm/builds.hpp"

namespace dkc {

namespace {

struct CommandLine {
  const Targets targets = Targets::load(Targets::default_dir());
  std::string name;
  std::vector<std::string> cmake_targets;
  cli::Command c{"tools/build-abi",
                 "Builds the programs of the check for one ABI (a target, or x86_64-dynamic) "
                 "into build/tools/NAME, configured once with the target's flags, and prints "
                 "that folder; a fresh build is a no-op."};
  CommandLine();
};

CommandLine::CommandLine() {
  std::string names = targets.names();
  for (char& ch : names)
    if (ch == ' ') ch = '|';
  c.app.add_option("NAME", name, "the ABI")->required()->type_name(names + "|x86_64-dynamic");
  c.app.add_option("TARGET", cmake_targets, "the CMake targets to build: detach-kill-check, ...")
      ->type_name("TARGET...");
}

}  // namespace

int build_abi_main(const Args& args) {
  CommandLine line;
  try {
    if (!line.c.parse(args)) return 0;
    std::cout << build_abi(tree_root(line.targets), line.targets, line.name, line.cmake_targets)
              << "\n";
  } catch (const Fail& e) {
    // The usage line goes out bare, as the shell's did.
    if (std::string(e.what()).rfind("usage: ", 0) != 0) throw;
    std::cerr << e.what() << "\n";
    return 2;
  }
  return 0;
}

std::string build_abi_page(const char* name, const char* summary) {
  return CommandLine().c.manual(name, summary);
}

}  // namespace dkc
