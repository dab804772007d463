// SPDX-License-Identifier: GPL-2.0-or-later
// tools/lava-lab: a LAVA lab on this machine, started and stopped by the
// project.
#include <filesystem>
#include <iostream>

#include "base/sys.hpp"
#include "base/tool.hpp"
#include "cli/command.hpp"
#include "lava/lab.hpp"
#include "targets/targets.hpp"

namespace fs = std::filesystem;

namespace dkc {

namespace {

// Holds the parser, the options it fills and the two subcommands that lava_lab_main asks about
// after the parse. CLI11 writes into o, and the error handler keeps the object's address, so it
// must not move.
struct CommandLine {
  lab::Options o;
  cli::Command c{"tools/lava-lab",
                 "A LAVA lab on this machine: PostgreSQL, lava-server's web service, scheduler "
                 "and publisher, and workers with a qemu device for every target with a LAVA "
                 "device, all on 127.0.0.1, in a folder of its own. start prints the lavacli "
                 "identity as the last word of its last line: lavacli -i IDENTITY jobs submit "
                 "JOB."};
  // Owned by c.app and set in the constructor. CLI11 makes an App test true once its command was
  // given; status needs no pointer, being what is left when neither of these was.
  CLI::App* start = nullptr;
  CLI::App* stop = nullptr;
  CommandLine();
};

CommandLine::CommandLine() {
  // Defaults go in before the parse, which overwrites dir only when --dir is given.
  o.dir = default_cache_dir() + "/lab";
  o.source_dir = fs::path(Targets::default_dir()).parent_path().string();
  CLI::App& a = c.app;
  a.add_option("--dir", o.dir, "the lab's folder (default: the cache's lab)")->type_name("DIR");
  // Exactly one command: none at all and two at once are both parse errors.
  a.require_subcommand(1);
  start = a.add_subcommand("start", "start the lab (or say that it runs)");
  cli::in_range(start->add_option("--workers", o.workers, "how many lava-workers (default 2)")
                    ->type_name("N"),
                1, 16);
  stop = a.add_subcommand("stop", "stop every process of the lab, its jobs included");
  stop->add_flag("--purge", o.purge, "and drop its database and remove its files, the lock aside");
  a.add_subcommand("status", "what of the lab runs (exit 0: all of it)");
  // Words that start with a dash are passed over, so a mistyped option is not reported as a
  // command. When no other word is left over, the parser's own complaint stands.
  c.on_error = [this](const CLI::ParseError& e) -> std::string {
    // CLI11 takes an unknown command for a missing one.
    for (const auto& word : c.app.remaining())
      if (!word.empty() && word[0] != '-') return "no command " + word + " (start, stop or status)";
    return c.own_words(e);
  };
  c.sections = {{"EXIT STATUS", "0 done (status: all of the lab runs), 1 not, 2 bad input."}};
}

}  // namespace

int lava_lab_main(const Args& args) {
  CommandLine line;
  if (!line.c.parse(args)) return 0;
  if (*line.start) return lab::start(line.o);
  if (*line.stop) return lab::stop(line.o);
  return lab::status(line.o);
}

std::string lava_lab_page(const char* name, const char* summary) {
  return CommandLine().c.manual(name, summary);
}

}  // namespace dkc
