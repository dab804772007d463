// SPDX-License-Identifier: GPL-2.0-or-later
// tools/lava-run-local's command line: a LAVA job run here with Debian's
// lava-run, and its verdict.
#include "base/tool.hpp"
#include "cli/command.hpp"
#include "lava/local.hpp"
#include "targets/targets.hpp"

namespace dkc {

namespace {

// Ties the options to the parser that fills them: lava_run_local_main parses into o and hands it
// to run_local, while the manual page needs only the declarations.
struct CommandLine {
  RunLocalOptions o;
  cli::Command c{"tools/lava-run-local",
                 "Runs a LAVA job (such as tools/lava-job writes) here with Debian's lava-run, on "
                 "the qemu device of lava/devices for the job's arch, and prints each test "
                 "case's result and the job's time."};
  CommandLine();
};

CommandLine::CommandLine() {
  CLI::App& a = c.app;
  // Optional, unlike the job file below, which is marked required so that the parse fails without
  // it.
  a.add_option("--output-dir", o.output_dir, "keep lava-run's output and log (job.log) in DIR")
      ->type_name("DIR");
  cli::positive(a.add_option("--limit", o.limit_minutes,
                             "stop lava-run after M minutes whatever the job says (default 30)")
                    ->type_name("MINUTES"),
                "needs a whole number of minutes above 0");
  a.add_option("JOB", o.job, "the job file")->required()->type_name("JOB");
  // Placed after the last add_option, because only options that exist already are changed. With
  // TakeLast, "--limit 5 --limit 10" means 10 instead of being an error.
  for (CLI::Option* opt : a.get_options())
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  c.sections = {
      {"EXIT STATUS", "0 every test case passed, 1 one failed, 2 no verdict, 130 interrupted."}};
}

}  // namespace

int lava_run_local_main(const Args& args) {
  CommandLine line;
  if (!line.c.parse(args)) return 0;
  // The targets are loaded only now, so --help does without them.
  return run_local(Targets::load(Targets::default_dir()), line.o);
}

std::string lava_run_local_page(const char* name, const char* summary) {
  return CommandLine().c.manual(name, summary);
}

}  // namespace dkc
