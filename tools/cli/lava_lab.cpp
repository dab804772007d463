// SPDX-License-Identifier: GPL-2.0-or-later
// tools/lava-lab: a LAVA lab on this machine, started and stopped by the
// project.
#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>

#include "base/sys.hpp"
#include "base/tool.hpp"
#include "lava/lab.hpp"
#include "targets/targets.hpp"

namespace fs = std::filesystem;

namespace dkc {

int lava_lab_main(const Args& args) {
  CLI::App app{
      "A LAVA lab on this machine: PostgreSQL, lava-server's web service, scheduler and "
      "publisher, and workers with a qemu device for every target with a LAVA device, all on "
      "127.0.0.1, in a folder of its own. start prints the lavacli identity as the last word "
      "of its last line: lavacli -i IDENTITY jobs submit JOB."};
  app.name("tools/lava-lab");
  lab::Options o;
  o.dir = default_cache_dir() + "/lab";
  o.source_dir = fs::path(Targets::default_dir()).parent_path().string();
  app.add_option("--dir", o.dir, "the lab's folder (default: the cache's lab)");
  app.require_subcommand(1);
  auto* start = app.add_subcommand("start", "start the lab (or say that it runs)");
  start->add_option("--workers", o.workers, "how many lava-workers (default 2)")
      ->check(CLI::Range(1, 16));
  auto* stop = app.add_subcommand("stop", "stop every process of the lab, its jobs included");
  stop->add_flag("--purge", o.purge, "and drop its database and remove its files, the lock aside");
  auto* status = app.add_subcommand("status", "what of the lab runs (exit 0: all of it)");
  // CLI11 would take an unknown command for a missing one.
  for (std::size_t i = 1; i < args.size(); i++) {
    if (args[i] == "--dir") {
      i++;
      continue;
    }
    if (i >= args.size() || args[i].empty() || args[i][0] == '-') continue;
    if (args[i] != "start" && args[i] != "stop" && args[i] != "status")
      throw Fail("no command " + args[i] + " (start, stop or status)");
    break;
  }
  std::vector<std::string> argv(args.rbegin(), args.rend() - 1);
  try {
    app.parse(argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    throw Fail(e.what());
  }
  std::cout << std::flush;
  if (*start) return lab::start(o);
  if (*stop) return lab::stop(o);
  (void)status;
  return lab::status(o);
}

}  // namespace dkc
