// SPDX-License-Identifier: GPL-2.0-or-later
// read-report's command line: the init's report taken out of a VM's
// console log.
#include <cstdio>

#include "base/tool.hpp"
#include "cli/command.hpp"
#include "vm/report.hpp"

namespace dkc {

namespace {

// Turns the command line into a nonce and an optional process to follow, and hands both to
// read_report, whose result is the exit status. The parser stores straight into this struct's
// fields, so the object has to stay in place from construction until parsing is over.
struct CommandLine {
  pid_t follow = 0;
  std::string nonce;
  cli::Command c{"read-report",
                 "Reads a VM's console log on standard input and prints the init's report "
                 "lines, unframed (\"DKC TEXT\"), on standard output.  Only frames with the "
                 "run's nonce count; the kernel's own lines, whatever they say, are passed "
                 "over."};
  CommandLine();
};

CommandLine::CommandLine() {
  c.app
      .add_option("--follow", follow,
                  "read the log as it grows, until the report's last frame (\"DKC done\") or "
                  "until process PID (the VM) has ended")
      ->type_name("PID")
      ->check(CLI::PositiveNumber);
  // A CLI11 validator accepts by returning an empty string and refuses by returning the message.
  // "required" is met by an empty argument too, so that case is refused here.
  c.app.add_option("NONCE", nonce, "the run's nonce, which its frames carry")
      ->required()
      ->type_name("NONCE")
      ->check(CLI::Validator(
          [](const std::string& v) { return v.empty() ? std::string("no nonce") : ""; }, ""));
  c.usage_tail = " < CONSOLE_LOG";
  c.sections = {{"EXIT STATUS",
                 "0 every frame checked out and none is missing, 1 (with the reason on standard "
                 "error) a frame is spoilt or out of order: such a report gives no verdict; 2 "
                 "bad input."}};
}

}  // namespace

int read_report_main(const Args& args) {
  CommandLine line;
  // Only parsing is covered: its Fail becomes the bad-input status here, without the tool name
  // that the common program would put before the message.
  try {
    if (!line.c.parse(args)) return 0;
  } catch (const Fail& e) {
    // The usage alone, as the program always gave it.
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  return read_report(line.nonce, line.follow);
}

std::string read_report_page(const char* name, const char* summary) {
  return CommandLine().c.manual(name, summary);
}

}  // namespace dkc
