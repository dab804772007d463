// SPDX-License-Identifier: GPL-2.0-or-later
// A command's command line, declared once on a CLI::App: its options with
// their types, checks and descriptions, and the text around them.  Its
// --help, the usage line that bad input gets and its manual page are all
// made from those declarations.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/tool.hpp"

namespace dkc::cli {

// Text after the options: exit status, examples, notes.  Paragraphs are
// separated by a blank line; one whose lines all start with two spaces is
// shown as it is (an example, a table).
struct Section {
  std::string title;  // as the manual page has it: "EXIT STATUS"
  std::string text;
};

// A check's own line for bad input, thrown from a check while the command
// line is read.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The group of options that the help and the page do not show (CLI11's own
// hidden group leaves them nameless).
inline const char* const hidden = "hidden";

// Whether usage lines and pages name the commands as installed (dkc
// TOOL) rather than as a clone's launchers; set from the program's layout,
// or by "man --installed" for the packages' pages.
extern bool installed_names;

// The name a user types for a clone's program name: itself in a clone,
// "dkc TOOL" installed (tools/TOOL, tools/dkc TOOL, lava/devices/render).
std::string program_name(const std::string& program);

class Command {
 public:
  // program: the usage line's first word in a clone (tools/run-on-kernel).
  Command(const std::string& program, const std::string& description);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  CLI::App app;
  std::vector<Section> sections;
  // Shown after the usage's options and operands, as in " < CONSOLE_LOG".
  std::string usage_tail;
  // The options of a second form of the command, shown after " | ": the
  // first of them names it, the others go with it.
  std::vector<std::string> alternative;
  // Whether the command's own options go with its subcommands (lava-lab's
  // --dir), or are those of a run without one (kernel-matrix's).
  bool shared_options = true;
  // Bad input's status (125 for a command run by git bisect).
  int status = 2;
  // What a parse error says: the usage line unless this gives a line.
  std::function<std::string(const CLI::ParseError&)> on_error;

  // A parse error in the command's own words where it is a missing
  // command, a missing operand or an argument that nothing takes, so that
  // bad input reads the same whichever CLI11 parsed it; CLI11's otherwise.
  std::string own_words(const CLI::ParseError& e) const;

  // Reads args (the command's own name first).  False where --help was
  // asked for: the help is on standard output then.  Bad input throws Fail
  // with the usage line or a check's own line.
  bool parse(const Args& args);

  // The usage line of the command, or of one of its subcommands.
  std::string usage(const CLI::App* sub = nullptr) const;
  std::string help(const CLI::App* sub = nullptr) const;
  // The manual page (roff, section 1); summary is its NAME line's.
  std::string manual(const std::string& name, const std::string& summary) const;
};

// Checks an option's every value with why, which gives "" for a good one
// and the whole line of bad input for a bad one; checked as the command
// line is read, in its order.
CLI::Option* refuse(CLI::Option* option, std::function<std::string(const std::string&)> why);

// An option whose value is a whole number above 0: digits only, at most
// so many of them.  Otherwise "OPTION " + not_whole, or "OPTION " +
// not_above where the number is 0 and that is given.
CLI::Option* positive(CLI::Option* option, const std::string& not_whole,
                      const std::string& not_above = "", std::size_t digits = 9);

// An option whose value is a whole number from low to high (both at most
// nine digits): otherwise "OPTION takes a number from LOW to HIGH, not 'V'".
CLI::Option* in_range(CLI::Option* option, long low, long high);

// An option whose value is one of words: otherwise "OPTION takes A, B or
// C, not 'V'".
CLI::Option* one_of(CLI::Option* option, const std::vector<std::string>& words);

}  // namespace dkc::cli
