// SPDX-License-Identifier: GPL-2.0-or-later
// Every command's help, usage line and manual page come from the one
// declaration of its command line: the help is on standard output with
// status 0, the page documents every option the help names and renders
// without a warning, and bad input is the help's own usage line.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/sys.hpp"

namespace {

// Splits at each newline and drops it. A newline at the very end adds no empty last entry, but an
// empty line in the middle is kept: "a\n\nb\n" gives "a", "" and "b". commands_in needs those
// empty entries to see where its section ends.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

dkc::Output tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {DKC_TOOLS};
  argv.insert(argv.end(), args.begin(), args.end());
  return dkc::run(argv);
}

// Puts a backslash before each hyphen, as the pages have them: "--help" becomes "\-\-help".
// Without this no name with a hyphen would be found in a page.
std::string roff(const std::string& s) {
  std::string out;
  for (const char c : s) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

// The options and operands a help lists, as the page shows them: an
// option bold ("  --name ..." or "  -j N ..."), an operand ("  NAME ..."
// or "  NAME... ...") italic.
std::set<std::string> entries_in(const std::string& help) {
  // Just two spaces may stand before the dash, so the deeper lines of a description are passed
  // over. The name ends at the first other character: "  -h, --help" gives only "-h".
  static const std::regex option("^  (-{1,2}[A-Za-z0-9][-A-Za-z0-9]*)");
  // The space or line end after the capitals keeps out a word that merely starts with one: "
  // JOB... text" gives "JOB...", while "  Some text" gives nothing.
  static const std::regex operand("^  ([A-Z][A-Z_]*(\\.\\.\\.)?)( |$)");
  std::set<std::string> out;
  for (const auto& l : lines_of(help)) {
    std::smatch m;
    // The option's entry is left open, so it is found whatever the page puts after the name. The
    // operand's is closed with "\fR", so JOB is not taken as found where the page has only JOBS.
    if (std::regex_search(l, m, option)) out.insert("\\fB" + roff(m[1]));
    if (std::regex_search(l, m, operand)) out.insert("\\fI" + roff(m[1]) + "\\fR");
  }
  return out;
}

// The commands a help lists under its commands.
std::vector<std::string> commands_in(const std::string& help) {
  std::vector<std::string> out;
  bool in = false;
  for (const auto& l : lines_of(help)) {
    // A heading is known by "commands" at the line's start, and an empty line ends its section, so
    // indented lines elsewhere in the help are not taken for commands.
    if (l.rfind("commands", 0) == 0) {
      in = true;
    } else if (l.empty()) {
      in = false;
    } else if (in && l.size() > 2 && l[2] != ' ') {
      // In "  start  Start it" the next space is at 7, and 7 - 2 = 5 characters give "start". With
      // no space after the name, the count stays huge and substr takes the rest of the line.
      out.push_back(l.substr(2, l.find(' ', 2) - 2));
    }
  }
  return out;
}

struct Command {
  const char* name;
  // Bad input that gets the usage line, and what comes before it ("" where
  // it goes out bare); none for a command whose errors say more.
  std::vector<std::string> bad;
  const char* prefix;
};

class EveryCommand : public testing::TestWithParam<Command> {};

// Gathers the entries of the command's help and of its commands' helps into one set, then looks
// each of them up in the manual page. The refusal at the end is compared with the first line of
// that same help, so no usage text is written down here.
TEST_P(EveryCommand, HelpPageAndUsageFromOneDeclaration) {
  const Command& c = GetParam();
  const dkc::Output help = tool({c.name, "--help"});
  EXPECT_TRUE(help.exit.ok()) << help.err;
  EXPECT_EQ(help.err, "");
  // Must stop the test when it fails: the last check takes the first line of this output, and an
  // empty output has none.
  ASSERT_EQ(help.out.rfind("usage: ", 0), 0U) << help.out;
  std::set<std::string> entries = entries_in(help.out);
  // A command's commands have helps of their own.
  for (const auto& sub : commands_in(help.out)) {
    const dkc::Output h = tool({c.name, sub, "--help"});
    EXPECT_TRUE(h.exit.ok()) << sub << ": " << h.err;
    EXPECT_NE(h.out.find(" " + sub), std::string::npos) << h.out;
    const auto more = entries_in(h.out);
    entries.insert(more.begin(), more.end());
  }
  // Every command but lava-devices has options or operands.
  if (std::string(c.name) != "lava-devices") {
    // With an empty set the search of the page below would pass without having looked for
    // anything.
    EXPECT_FALSE(entries.empty()) << help.out;
  }

  const dkc::Output page = tool({"man", c.name});
  ASSERT_TRUE(page.exit.ok()) << page.err;
  EXPECT_EQ(page.out.rfind(".TH ", 0), 0U);
  EXPECT_NE(page.out.find("\n.SH NAME\n" + roff(c.name) + " \\- "), std::string::npos) << page.out;
  for (const auto& e : entries)
    EXPECT_NE(page.out.find(e), std::string::npos) << c.name << "'s page lacks " << e;
  const dkc::TempDir tmp;
  const std::string file = tmp.path() + "/" + c.name + ".1";
  dkc::write_file_atomic(file, page.out);
  // -ww turns on groff's warnings and -z drops the formatted page. groff can warn and still end
  // with status 0, so its standard error has to be empty too.
  const dkc::Output groff = dkc::run({"groff", "-man", "-ww", "-z", file});
  EXPECT_TRUE(groff.exit.ok());
  EXPECT_EQ(groff.err, "") << c.name;

  if (c.bad.empty()) return;
  std::vector<std::string> bad = {c.name};
  bad.insert(bad.end(), c.bad.begin(), c.bad.end());
  const dkc::Output refused = tool(bad);
  EXPECT_EQ(refused.exit.code, 2);
  EXPECT_EQ(refused.out, "");
  // For lava-job this is "lava-job: " and then the "usage: " line; for read-report, with its empty
  // prefix, the usage line alone.
  EXPECT_EQ(refused.err, c.prefix + lines_of(help.out).front() + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Tools, EveryCommand,
    testing::Values(Command{"targets", {}, ""}, Command{"build-abi", {}, ""},
                    Command{"read-report", {"--follow", "0", "N"}, ""},
                    Command{"run-on-kernel", {"--frob", "K"}, "run-on-kernel: "},
                    Command{"lava-job", {"--bogus", "K"}, "lava-job: "},
                    Command{"lava-run-local", {"A", "B"}, "lava-run-local: "},
                    Command{"lava-devices", {"extra"}, "lava-devices: "},
                    Command{"lava-lab", {}, ""}, Command{"kernel-matrix", {}, ""},
                    Command{"build-kernel", {"--frob", "SRC"}, "build-kernel: "}),
    [](const testing::TestParamInfo<Command>& i) {
      // Test names in gtest may have only letters, digits and underscores, so "run-on-kernel"
      // becomes "run_on_kernel". Names must also stay distinct after the change.
      std::string n = i.param.name;
      for (char& ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

// Bad input that no other table has: one line, its status, nothing on
// standard output.
struct BadInput {
  std::vector<std::string> args;
  // 2 in these rows but for build-kernel with --bisect, which ends with 125, the status git bisect
  // run takes as "skip this commit".
  int status;
  // Without its newline, which the test adds. The whole of standard error is compared, so a second
  // line fails as well.
  std::string err;
};

class RefusedInOneLine : public testing::TestWithParam<BadInput> {};

TEST_P(RefusedInOneLine, WithItsStatus) {
  const BadInput& b = GetParam();
  const dkc::Output r = tool(b.args);
  EXPECT_EQ(r.exit.code, b.status) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, b.err + "\n");
}

// Some rows differ in one point only. "--dir /x" before "frob" must not change which word is the
// command. "-j two" stands before "--bisect" and still gets the status of a bisect run, so the
// error's status depends on the whole command line. An empty NONCE is refused like an absent one.
INSTANTIATE_TEST_SUITE_P(
    Tools, RefusedInOneLine,
    testing::Values(
        BadInput{{"lava-lab", "frob"}, 2, "lava-lab: no command frob (start, stop or status)"},
        BadInput{{"lava-lab", "--dir", "/x", "frob"},
                 2,
                 "lava-lab: no command frob (start, stop or status)"},
        BadInput{{"lava-lab"}, 2, "lava-lab: no command given (start, stop or status)"},
        BadInput{{"lava-lab", "start", "--workers", "0"},
                 2,
                 "lava-lab: --workers takes a number from 1 to 16, not '0'"},
        BadInput{
            {"targets"},
            2,
            "targets: no command given (check, generate, names, field, machine, flavour-machine "
            "or kernel)"},
        BadInput{{"targets", "names", "--with", "x"},
                 2,
                 "targets: --with takes vm, debian, kbuild, lava, host or check, not 'x'"},
        BadInput{{"targets", "names", "extra"}, 2, "targets: names takes no 'extra'"},
        BadInput{{"targets", "field", "x86_64"}, 2, "targets: key is required"},
        BadInput{{"read-report"}, 2, "usage: read-report [--follow PID] NONCE < CONSOLE_LOG"},
        BadInput{{"read-report", "--follow", "x", "N"},
                 2,
                 "usage: read-report [--follow PID] NONCE < CONSOLE_LOG"},
        BadInput{{"read-report", ""}, 2, "usage: read-report [--follow PID] NONCE < CONSOLE_LOG"},
        BadInput{{"build-kernel", "-j", "0", "SRC"}, 2, "build-kernel: -j needs a number above 0"},
        BadInput{{"build-kernel", "-j", "two", "--bisect", "SRC"},
                 125,
                 "build-kernel: -j needs a number above 0"},
        BadInput{{"lava-run-local", "--limit", "x", "JOB"},
                 2,
                 "lava-run-local: --limit needs a whole number of minutes above 0"},
        BadInput{{"kernel-matrix", "prune", "--html", "m.html"},
                 2,
                 "kernel-matrix: prune takes no '--html' (tools/kernel-matrix prune [--all] "
                 "[--cache DIR])"},
        BadInput{{"kernel-matrix", "--prune", "--fetch-only"},
                 2,
                 "kernel-matrix: --prune takes only --all and --cache, not '--fetch-only'"}));

TEST(Man, AnUnknownToolIsTheUsage) {
  const dkc::Output r = tool({"man", "vax"});
  EXPECT_EQ(r.exit.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "usage: dkc-tools man [--installed] TOOL\n");
}

// The packages' pages: dkc-TOOL(1), whose usage lines name "dkc TOOL" as
// installed, never a clone's launcher.
TEST(Man, InstalledPagesNameTheInstalledCommand) {
  for (const char* t : {"run-on-kernel", "kernel-matrix", "lava-lab", "targets", "lava-devices"}) {
    const dkc::Output r = tool({"man", "--installed", t});
    ASSERT_EQ(r.exit.code, 0) << t << ": " << r.err;
    std::string name = t;
    std::string roff_name;
    for (char c : name) roff_name += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(r.out.find(".SH NAME\ndkc\\-" + roff_name + " \\- "), std::string::npos) << t;
    const std::size_t synopsis = r.out.find(".SH SYNOPSIS\n");
    ASSERT_NE(synopsis, std::string::npos) << t;
    // ".SH SYNOPSIS\n" is 13 characters long, so the comparison starts on the first line below the
    // heading; the 4 is for "dkc ". The assertion before it matters: npos + 13 would wrap round to
    // 12 and compare the wrong place.
    EXPECT_EQ(r.out.compare(synopsis + 13, 4 + roff_name.size(), "dkc " + roff_name), 0)
        << t << ": " << r.out.substr(synopsis, 80);
    EXPECT_EQ(r.out.find("tools/dkc"), std::string::npos) << t;
  }
  // dkc(1) lists every tool with its page.
  const dkc::Output top = tool({"man", "--installed", "dkc"});
  ASSERT_EQ(top.exit.code, 0) << top.err;
  // The newline keeps a longer name from counting as this one. The names have plain hyphens here,
  // unlike those in the NAME line above.
  for (const char* t : {"run-on-kernel", "kernel-matrix", "build-kernel", "lava-job"})
    EXPECT_NE(top.out.find(std::string(".B ") + t + "\n"), std::string::npos) << t;
}

}  // namespace
