// SPDX-License-Identifier: GPL-2.0-or-later
// tools/dkc targets: the targets as the shell drivers and a user see them.
#include "targets/targets.hpp"

#include "base/tool.hpp"
#include "cli/command.hpp"
#include "targets/query.hpp"

namespace dkc {

namespace {

// Turns one subcommand and its arguments into a TargetsQuery, which answer then carries out. The
// subcommands share the query's fields: the name may be a target, a machine or a flavour, and only
// the ask that goes with it tells which. That works because exactly one subcommand is accepted per
// call. The parser holds pointers into this object and the error handler holds its address, so it
// must not be copied or moved once built.
struct CommandLine {
  cli::Command c{"tools/dkc targets",
                 "The targets and machines of targets/: load and check them, query them, and "
                 "generate the files that follow from them."};
  TargetsQuery q;
  // The commands, in the order of TargetsQuery::Ask.
  std::vector<CLI::App*> asks;
  CommandLine();
};

CommandLine::CommandLine() {
  // Set before parsing, so that it stands unless --dir replaces it.
  q.dir = Targets::default_dir();
  CLI::App& app = c.app;
  app.add_option("--dir", q.dir, "the targets' folder")->type_name("DIR");
  // Exactly one subcommand: with none there would be no question to answer, and two could
  // overwrite each other's name and key.
  app.require_subcommand(1);
  c.on_error = [this](const CLI::ParseError& e) { return c.own_words(e); };
  CLI::App* check = app.add_subcommand("check",
                                       "load every file; with --generated, also fail "
                                       "where a generated file is stale");
  check->add_flag("--generated", q.check_generated, "fail where a generated file is stale");
  CLI::App* gen = app.add_subcommand("generate", "write cmake/targets.cmake and CMakePresets.json");
  CLI::App* names = app.add_subcommand("names", "the targets' names, one a line");
  // The accepted parts are listed twice, in the help text and in the check; a new part belongs in
  // both.
  cli::one_of(names
                  ->add_option("--with", q.with,
                               "only those with this part: vm, debian, kbuild, lava, host, check "
                               "(a build of the check: a preset)")
                  ->type_name("PART"),
              {"vm", "debian", "kbuild", "lava", "host", "check"});
  CLI::App* get = app.add_subcommand("field", "one fact of a target, on one line");
  get->add_option("target", q.name, "the target")->required()->type_name("TARGET");
  get->add_option("key", q.key, "the fact: toolchain, triplet, qemu, machine, abis, ...")
      ->required()
      ->type_name("KEY");
  get->add_option("--machine", q.machine, "with this machine laid over the target")
      ->type_name("MACHINE");
  CLI::App* mget = app.add_subcommand("machine", "one fact of a machine, on one line");
  mget->add_option("machine", q.name, "the machine")->required()->type_name("MACHINE");
  mget->add_option("key", q.key, "the fact: target, dtb, flavours or skip")
      ->required()
      ->type_name("KEY");
  CLI::App* fmachine =
      app.add_subcommand("flavour-machine", "the machine a Debian flavour boots on, if it has one");
  fmachine->add_option("flavour", q.name, "the Debian flavour")->required()->type_name("FLAVOUR");
  CLI::App* kernel =
      app.add_subcommand("kernel",
                         "fetch the target's first flavour's 6.1 kernel (6.12 where 6.1 has none); "
                         "print its path");
  kernel->add_option("target", q.name, "the target")->required()->type_name("TARGET");
  // A position here is cast to TargetsQuery::Ask, so this order and the enum's must change
  // together; a subcommand put in the middle of one alone would make the later ones ask the wrong
  // question.
  asks = {check, gen, names, get, mget, fmachine, kernel};
}

}  // namespace

int targets_main(const Args& args) {
  CommandLine line;
  if (!line.c.parse(args)) return 0;
  // A CLI::App is true when it was met on the command line. For "names" only asks[2] is true, so
  // ask becomes the enumerator with value 2.
  for (std::size_t i = 0; i < line.asks.size(); i++)
    if (*line.asks[i]) line.q.ask = static_cast<TargetsQuery::Ask>(i);
  return answer(line.q);
}

std::string targets_page(const char* name, const char* summary) {
  return CommandLine().c.manual(name, summary);
}

}  // namespace dkc
