// SPDX-License-Identifier: GPL-2.0-or-later
// The matrix without VMs: its command line, the order pairs are booted
// in, the times kept for the next run, what a runner's KTAP says, and the
// table and combined KTAP made of the pairs' ends.
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "base/sys.hpp"
#include "cli/kernel_matrix.hpp"

namespace {

// The flavours the parser is told exist. The unknown-flavour messages in BadArgs list them in this
// very order, so adding or moving one here changes the texts expected there.
const std::vector<std::string> flavours = {"amd64", "686", "rt-amd64", "arm64", "rpi", "octeon"};

// Puts the program's name in front, as on a real command line, and hands the parser the known
// flavours and a default of 15 jobs. Bad arguments leave as dkc::Fail, which BadArgs catches.
dkc::MatrixOptions parse(const std::vector<std::string>& args) {
  dkc::Args a = {"kernel-matrix"};
  a.insert(a.end(), args.begin(), args.end());
  auto options = dkc::parse_matrix_args(a, flavours, 15);
  // The parser gives no options for --help. Throwing here makes a test that gets there by mistake
  // fail with a reason, where dereferencing an empty optional would be undefined.
  if (!options) throw std::runtime_error("no options to run with");
  return *options;
}

// Each case is an argument list and the whole message it must end in. Two suites use it, Args for
// the flag forms and Commands for the command words, so a change to the test body bears on both.
class BadArgs : public testing::TestWithParam<std::tuple<std::vector<std::string>, const char*>> {};

// Only dkc::Fail is caught. Another exception, such as the runtime_error from parse, reaches the
// test framework and counts as a failure too, so a case passes solely by the expected kind of
// refusal.
TEST_P(BadArgs, OneLine) {
  const auto& [args, message] = GetParam();
  try {
    parse(args);
    // Reached when the parser took the arguments. FAIL() records the failure and returns from the
    // test, so the message checks below don't run.
    FAIL() << "accepted";
  } catch (const dkc::Fail& e) {
    // The full text is compared, not a part of it: the wording, the quoted argument and the usage
    // in brackets are all fixed by these tables.
    EXPECT_STREQ(e.what(), message);
    EXPECT_EQ(e.status, 2);
  }
}

using V = std::vector<std::string>;
INSTANTIATE_TEST_SUITE_P(
    Args, BadArgs,
    testing::Values(
        std::make_tuple(V{"--line", "7.0"}, "unknown line '7.0' (lines: 5.10 6.1 6.12 newest)"),
        std::make_tuple(V{"--line", "6.1,7.0"}, "unknown line '7.0' (lines: 5.10 6.1 6.12 newest)"),
        std::make_tuple(
            V{"sparc64"},
            "unknown flavour 'sparc64' (flavours: amd64 686 rt-amd64 arm64 rpi octeon)"),
        std::make_tuple(
            V{"--flavour", "amd64,sparc64"},
            "unknown flavour 'sparc64' (flavours: amd64 686 rt-amd64 arm64 rpi octeon)"),
        std::make_tuple(V{"-j", "0"}, "-j needs a number above 0"),
        std::make_tuple(V{"-j", "x2"}, "-j needs a number above 0"),
        std::make_tuple(V{"-j"}, "-j needs a value"),
        std::make_tuple(V{"--line"}, "--line needs a value"),
        std::make_tuple(V{"--cache"}, "--cache needs a value"),
        std::make_tuple(V{"--bogus"}, "unknown option '--bogus'"),
        std::make_tuple(V{"--all", "--line", "6.1"}, "--all takes no --line or --flavour"),
        std::make_tuple(V{"--all", "amd64"}, "--all takes no --line or --flavour"),
        std::make_tuple(V{"--prune", "--line", "6.1"},
                        "--prune takes only --all and --cache, not '--line'"),
        std::make_tuple(V{"--prune", "--html", "m.html"},
                        "--prune takes only --all and --cache, not '--html'"),
        std::make_tuple(V{"--html"}, "--html needs a value"),
        std::make_tuple(V{"--fetch-only", "--html", "m.html"},
                        "--fetch-only boots nothing: it takes no --html"),
        std::make_tuple(V{"--unpack", "busybox-static", "--html", "m.html"},
                        "--unpack takes only --line and --cache, not '--html'"),
        std::make_tuple(V{"--prune", "--fetch-only"},
                        "--prune takes only --all and --cache, not '--fetch-only'"),
        std::make_tuple(V{"--prune", "--unpack", "busybox-static"},
                        "--prune takes only --all and --cache, not '--unpack'"),
        std::make_tuple(V{"--unpack", "busybox-static", "amd64"},
                        "--unpack takes only --line and --cache, not 'amd64'"),
        std::make_tuple(V{"--unpack", "busybox-static", "--all"},
                        "--unpack takes only --line and --cache, not '--all'"),
        std::make_tuple(V{"--unpack", "Busybox"},
                        "--unpack takes a Debian package name, NAME or NAME:ARCH"),
        std::make_tuple(V{"--unpack", "a/b"},
                        "--unpack takes a Debian package name, NAME or NAME:ARCH"),
        std::make_tuple(V{"--lab-token", "t"}, "--lab-token goes with --lab"),
        std::make_tuple(V{"--lab-serve", "10.0.0.1"}, "--lab-serve goes with --lab"),
        std::make_tuple(V{"--lab", ""}, "--lab needs a lavacli identity or a URL"),
        std::make_tuple(V{"--lab"}, "--lab needs a value"),
        std::make_tuple(V{"--lab", "x", "--lab-files", "http://h/f"},
                        "--lab-files URL needs --lab-dir DIR, the folder served at URL"),
        std::make_tuple(V{"--lab", "x", "--lab-dir", "/srv"},
                        "--lab-dir DIR needs --lab-files URL, where DIR is served"),
        std::make_tuple(V{"--lab", "x", "--lab-files", "http://h/f", "--lab-dir", "/srv",
                          "--lab-serve", "10.0.0.1"},
                        "--lab-files and --lab-serve exclude each other"),
        std::make_tuple(V{"--lab", "x", "--lab-files", "/srv", "--lab-dir", "/srv"},
                        "--lab-files takes an http:// or https:// URL"),
        std::make_tuple(V{"--lab", "x", "--lab-device-type", "qemu/{target}"},
                        "--lab-device-type takes a LAVA device type name, {target} standing for "
                        "the target"),
        std::make_tuple(V{"--lab", "x", "--lab-serve", "0.0.0.0"},
                        "--lab-serve takes the IPv4 address the workers reach, which the jobs' "
                        "URLs name"),
        std::make_tuple(V{"--prune", "--lab", "x"},
                        "--prune takes only --all and --cache, not '--lab'"),
        std::make_tuple(V{"--prune", "--source"},
                        "--prune takes only --all and --cache, not '--source'"),
        std::make_tuple(V{"--source", "amd64"},
                        "--source takes only --line and --cache, not 'amd64'"),
        std::make_tuple(V{"--source", "--fetch-only"},
                        "--source takes only --line and --cache, not '--fetch-only'"),
        std::make_tuple(V{"--source", "--all"},
                        "--source takes only --line and --cache, not '--all'"),
        std::make_tuple(V{"--source", "--unpack", "busybox-static"},
                        "--source takes only --line and --cache, not '--unpack'"),
        std::make_tuple(V{"--source", "--line", "7.0"},
                        "unknown line '7.0' (lines: 5.10 6.1 6.12 newest)")));

// One variable is parsed into anew for each command line, so every group of checks speaks of the
// last parse above it. Fields not named on that command line must be at their defaults again,
// which the checks for false and empty look at.
TEST(MatrixArgs, Defaults) {
  auto o = parse({});
  EXPECT_EQ(o.lines, V{"6.1"});
  // With neither a line nor a flavour given, the run is 6.1 with these three. The extra
  // parentheses are needed because the macro would otherwise split its arguments at the commas
  // inside the braces.
  EXPECT_EQ(o.flavours, (V{"amd64", "686", "rt-amd64"}));
  EXPECT_EQ(o.jobs, 15);
  EXPECT_FALSE(o.fetch_only);
  // A line alone: every flavour it ships.
  o = parse({"--line", "6.12"});
  EXPECT_EQ(o.lines, V{"6.12"});
  EXPECT_TRUE(o.flavours.empty());
  EXPECT_TRUE(o.html.empty());
  o = parse({"--all", "-j", "3", "--ktap", "out.ktap", "--html", "m.html", "--cache", "/c"});
  // --all spells out all four lines but leaves the flavours empty, the same form a line given
  // alone has.
  EXPECT_EQ(o.lines, (V{"5.10", "6.1", "6.12", "newest"}));
  EXPECT_TRUE(o.flavours.empty());
  EXPECT_EQ(o.jobs, 3);
  EXPECT_EQ(o.ktap, "out.ktap");
  EXPECT_EQ(o.html, "m.html");
  EXPECT_EQ(o.cache, "/c");
  // Repeated and comma-separated, in the order given.
  o = parse({"--fetch-only", "--line", "5.10,6.1", "--line", "newest", "--flavour", "arm64,rpi",
             "amd64"});
  EXPECT_TRUE(o.fetch_only);
  EXPECT_EQ(o.lines, (V{"5.10", "6.1", "newest"}));
  // A bare word adds to what --flavour gave instead of replacing it: "arm64,rpi" and then "amd64"
  // make three, in that order.
  EXPECT_EQ(o.flavours, (V{"arm64", "rpi", "amd64"}));
  o = parse({"--unpack", "busybox-static:arm64", "--unpack", "busybox-static"});
  // Each --unpack adds one package, and the architecture stays part of the name; the parser
  // doesn't split it off. The line falls back to 6.1 as it does for a run.
  EXPECT_EQ(o.unpack, (V{"busybox-static:arm64", "busybox-static"}));
  EXPECT_EQ(o.lines, V{"6.1"});
  o = parse({"--source"});
  EXPECT_TRUE(o.source);
  EXPECT_EQ(o.lines, V{"6.1"});
  o = parse({"--source", "--line", "6.12,newest", "--cache", "/c"});
  EXPECT_EQ(o.lines, (V{"6.12", "newest"}));
  o = parse({"--prune", "--all"});
  // --all goes with --prune although --prune refuses --line: here it is an option of its own, so
  // both flags must be set together.
  EXPECT_TRUE(o.prune && o.all);
  EXPECT_FALSE(o.no_kill_detach);
  EXPECT_TRUE(o.lab.empty());
  o = parse({"--lab", "https://me@h/", "--lab-token", "t", "--no-kill-detach", "amd64"});
  EXPECT_EQ(o.lab, "https://me@h/");
  EXPECT_EQ(o.lab_token, "t");
  EXPECT_TRUE(o.no_kill_detach);
  // The defaults of a lab run when only the lab and its token are given. {target} stays in the
  // text as written: the parser doesn't fill it in.
  EXPECT_EQ(o.lab_device_type, "qemu-{target}");
  EXPECT_EQ(o.lab_serve, "127.0.0.1");
  o = parse({"--lab", "id", "--lab-files", "https://h/f", "--lab-dir", "/srv", "--lab-device-type",
             "qemu"});
  EXPECT_EQ(o.lab_files, "https://h/f");
  EXPECT_EQ(o.lab_dir, "/srv");
  EXPECT_EQ(o.lab_device_type, "qemu");
  // Still about the lab command line above: choosing a lab must not switch on another mode or pick
  // a qemu.
  EXPECT_FALSE(o.source);
  EXPECT_FALSE(o.fetch_qemu);
  EXPECT_TRUE(o.qemu.empty());
  // qemu fetches for no line; --qemu is each run's.
  o = parse({"qemu", "--cache", "/c"});
  EXPECT_TRUE(o.fetch_qemu);
  // The other modes here fall back to 6.1 when no line is given. This one must leave the list
  // empty, since a default line would ask for kernels that the command has no use for.
  EXPECT_TRUE(o.lines.empty());
  EXPECT_EQ(o.cache, "/c");
  o = parse({"run", "--qemu", "10", "arm64"});
  // The value is kept as text, so a number such as "10" and a path such as "/q" below both pass
  // through unchanged.
  EXPECT_EQ(o.qemu, "10");
  EXPECT_EQ(o.flavours, V{"arm64"});
  EXPECT_FALSE(o.fetch_qemu);
  EXPECT_EQ(parse({"--qemu", "/q", "amd64"}).qemu, "/q");
  // Calls the parser itself, because parse() above turns the empty result into an exception. Help
  // is no error: it must come back without options and without throwing dkc::Fail.
  EXPECT_FALSE(dkc::parse_matrix_args({"kernel-matrix", "--help"}, flavours, 2));
}

// Every field of the options, to compare two command lines' ends.
auto fields(const dkc::MatrixOptions& o) {
  // The list is kept by hand. An option added to MatrixOptions must be added here as well, or the
  // old and new forms could differ in it and the comparison would still pass.
  return std::make_tuple(o.cache, o.ktap, o.html, o.fetch_only, o.prune, o.all, o.source, o.lines,
                         o.flavours, o.unpack, o.jobs, o.no_kill_detach, o.lab, o.lab_token,
                         o.lab_device_type, o.lab_serve, o.lab_files, o.lab_dir, o.qemu,
                         o.fetch_qemu);
}

// The flags that named the modes, which scripts use, and the commands that
// name them now: the same options.
class OldAndNewForms : public testing::TestWithParam<std::tuple<V, V>> {};

// Both forms go through the same parse(), so they share the flavours and the default job count,
// and any difference comes from the arguments. A form that is refused throws out of the test and
// fails it.
TEST_P(OldAndNewForms, Agree) {
  const auto& [old_form, new_form] = GetParam();
  EXPECT_EQ(fields(parse(old_form)), fields(parse(new_form)));
}

// Most pairs swap a flag for a word. Two do more: "unpack" takes its packages as bare words where
// the old form repeats --unpack before each, and "lab" takes its first word as the value --lab
// had. An empty command line equals "run" alone.
INSTANTIATE_TEST_SUITE_P(
    Modes, OldAndNewForms,
    testing::Values(
        std::make_tuple(V{"--line", "6.12", "-j", "3", "--ktap", "k", "--no-kill-detach", "arm64"},
                        V{"run", "--line", "6.12", "-j", "3", "--ktap", "k", "--no-kill-detach",
                          "arm64"}),
        std::make_tuple(V{}, V{"run"}),
        std::make_tuple(V{"amd64", "686"}, V{"run", "amd64", "686"}),
        std::make_tuple(V{"--fetch-only", "--line", "5.10,6.1", "amd64"},
                        V{"fetch", "--line", "5.10,6.1", "amd64"}),
        std::make_tuple(V{"--prune", "--all", "--cache", "/c"},
                        V{"prune", "--all", "--cache", "/c"}),
        std::make_tuple(V{"--unpack", "busybox-static:arm64", "--unpack", "cpio", "--line", "6.12"},
                        V{"unpack", "busybox-static:arm64", "cpio", "--line", "6.12"}),
        std::make_tuple(V{"--source", "--line", "6.12,newest"},
                        V{"source", "--line", "6.12,newest"}),
        std::make_tuple(V{"--lab", "id", "--lab-files", "https://h/f", "--lab-dir", "/srv",
                          "--lab-device-type", "qemu", "--flavour", "rpi"},
                        V{"lab", "id", "--lab-files", "https://h/f", "--lab-dir", "/srv",
                          "--lab-device-type", "qemu", "--flavour", "rpi"}),
        std::make_tuple(V{"--lab", "https://me@h/", "--lab-token", "t", "--lab-serve", "10.0.0.1"},
                        V{"lab", "https://me@h/", "--lab-token", "t", "--lab-serve", "10.0.0.1"})));

// A command takes only its own options, and its mode's checks hold for it.
INSTANTIATE_TEST_SUITE_P(
    Commands, BadArgs,
    testing::Values(
        std::make_tuple(
            V{"prune", "--line", "6.1"},
            "prune takes no '--line' (tools/kernel-matrix prune [--all] [--cache DIR])"),
        std::make_tuple(V{"source", "amd64"},
                        "source takes no 'amd64' (tools/kernel-matrix source [--line L[,L...]] "
                        "[--cache DIR])"),
        std::make_tuple(V{"fetch", "--html", "m.html"},
                        "fetch takes no '--html' (tools/kernel-matrix fetch [--line L[,L...]] "
                        "[--flavour F[,F...]] [--all] [--cache DIR] [FLAVOUR...])"),
        std::make_tuple(V{"unpack", "-x"},
                        "unpack takes no '-x' (tools/kernel-matrix unpack [--line L[,L...]] "
                        "[--cache DIR] PACKAGE...)"),
        std::make_tuple(V{"unpack", "Bad_Name"},
                        "--unpack takes a Debian package name, NAME or NAME:ARCH"),
        std::make_tuple(V{"lab", "id", "--lab-files", "https://h/f"},
                        "--lab-files URL needs --lab-dir DIR, the folder served at URL"),
        std::make_tuple(V{"lab", "id", "--lab-serve", "0.0.0.0"},
                        "--lab-serve takes the IPv4 address the workers reach, which the jobs' "
                        "URLs name"),
        std::make_tuple(V{"run", "-j", "0"}, "-j needs a number above 0"),
        std::make_tuple(V{"run", "--all", "--line", "6.1"}, "--all takes no --line or --flavour"),
        std::make_tuple(V{"lab"}, "LAB is required"),
        std::make_tuple(V{"--prune", "source"},
                        "--prune takes only --all and --cache, not '--source'"),
        // A newer qemu: fetched by its command, booted on by a run here only.
        std::make_tuple(V{"qemu", "amd64"},
                        "qemu takes no 'amd64' (tools/kernel-matrix qemu [--cache DIR])"),
        std::make_tuple(V{"qemu", "--qemu", "10"},
                        "qemu takes no '--qemu' (tools/kernel-matrix qemu [--cache DIR])"),
        std::make_tuple(V{"fetch", "--qemu", "10"},
                        "fetch takes no '--qemu' (tools/kernel-matrix fetch [--line L[,L...]] "
                        "[--flavour F[,F...]] [--all] [--cache DIR] [FLAVOUR...])"),
        std::make_tuple(V{"--fetch-only", "--qemu", "10"},
                        "--fetch-only boots nothing: it takes no --qemu"),
        std::make_tuple(V{"lab", "id", "--qemu", "10"},
                        "--qemu goes with a run here: a lab's workers boot on their own qemu"),
        std::make_tuple(V{"--prune", "--qemu", "10"},
                        "--prune takes only --all and --cache, not '--qemu'"),
        std::make_tuple(V{"--qemu"}, "--qemu needs a value")));

// The result holds indexes into pairs, not the pairs themselves, so callers keep their own order
// for the report and use this one just for booting.
TEST(BootOrder, SlowestFirstNewFirstOfAllTiesInOrder) {
  const std::vector<dkc::Pair> pairs = {
      {"6.1", "amd64"}, {"6.1", "686"}, {"6.1", "arm64"}, {"6.12", "amd64"}, {"6.1", "rpi"}};
  const std::string times = "6.1/amd64 1.5\n6.1/686 2.75\n6.1/arm64 1.5\n6.1/rpi 11.2\nold/x 99\n";
  // Index 3 (6.12/amd64) has no time and goes first. Then come 4 with 11.2 and 1 with 2.75, and 0
  // and 2, both 1.5, keep their order. The times must be compared as numbers: as text, "2.75"
  // would come before "11.2". The line for old/x matches no pair and has no effect.
  EXPECT_EQ(dkc::boot_order(pairs, times), (std::vector<std::size_t>{3, 4, 1, 0, 2}));
  // Without any times every pair is new, so the order given stands. That is the case of a first
  // run.
  EXPECT_EQ(dkc::boot_order(pairs, ""), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  // A line that can't be read, or one with a name and no time, counts as no time at all. A damaged
  // file costs the good order but must not stop the run.
  EXPECT_EQ(dkc::boot_order(pairs, "garbage\n6.1/rpi\n"),
            (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST(BootTimes, ThisRunsFirstTheOthersKept) {
  // This run's entries come first in the order given, then the old lines whose pair was not run
  // now. 6.1/rpi goes from 11.2 to 9 and 6.1/amd64 from 1.5 to 1.4, each listed once, and
  // 5.10/amd64 is carried over. Times stay text, so "9" is not rewritten as "9.0".
  EXPECT_EQ(dkc::merge_times({{"6.1/amd64", "1.4"}, {"6.1/rpi", "9"}},
                             "6.1/rpi 11.2\n5.10/amd64 2\n6.1/amd64 1.5\n"),
            "6.1/amd64 1.4\n6.1/rpi 9\n5.10/amd64 2\n");
  // A run that timed nothing must leave the kept times as they were, not empty the file.
  EXPECT_EQ(dkc::merge_times({}, "a 1\n"), "a 1\n");
}

// The releases, ABIs and times in these fixtures are spelled out in the tables expected below, so
// an edit to a fixture has to be followed in those tests.
const std::string ktaps = std::string(DKC_FIXTURES) + "/ktap/";

// The reader takes the report as text and fills one structure: header values as strings, the ABIs
// in the order of their result lines, and notes just for the ABIs that have something to explain.
TEST(BootReport, ReadsReleaseBootAndEachAbi) {
  const auto pass = dkc::read_boot_report(dkc::read_whole(ktaps + "pass-x86_64.ktap"));
  EXPECT_EQ(pass.release, "6.1.0-59-amd64");
  EXPECT_EQ(pass.arch, "x86_64");
  EXPECT_EQ(pass.seconds, "1.795");
  EXPECT_EQ(pass.boot, "PVH");
  EXPECT_EQ(pass.abis, (std::vector<std::pair<std::string, std::string>>{
                           {"x86_64", "ok"}, {"i386", "ok"}, {"x32", "skip"}}));
  // A skip's reason; a passing ABI's last step is no note.
  EXPECT_EQ(pass.notes, (std::map<std::string, std::string>{{"x32", "the kernel has no x32 ABI"}}));
  const auto fail = dkc::read_boot_report(dkc::read_whole(ktaps + "fail-loongson.ktap"));
  // The boot text is kept whole, board included; the table in the Report test shows it in the same
  // form.
  EXPECT_EQ(fail.boot, "ELF on loongson3");
  EXPECT_EQ(fail.abis, (std::vector<std::pair<std::string, std::string>>{{"mips64el", "not ok"},
                                                                         {"mipsel", "ok"}}));
  EXPECT_EQ(
      fail.notes,
      (std::map<std::string, std::string>{{"mips64el", "the child lived on after the detach"}}));
  // A failure's note is its own ABI's last line, not another's.
  EXPECT_TRUE(
      dkc::read_boot_report("# i386: Wait for the child's death\nnot ok 2 detach-kill-check x32\n")
          .notes.empty());
  // Nested results and other tests' lines are not the kernel's rows.
  const auto other = dkc::read_boot_report("    ok 1 detach-kill-check x86_64\nok 1 other x\n");
  // The first line is indented, so it belongs to a nested report, and the second names another
  // test. With no header line either, the release stays empty and nothing is made up for it.
  EXPECT_TRUE(other.abis.empty());
  EXPECT_TRUE(other.release.empty());
}

// Five pairs, one for each way to end: passed, failed, skipped before boot, no kernel to be had,
// and a kernel that gave no verdict. Fields not set keep their defaults, so the passing pair has
// no explicit status.
TEST(Report, TableAndCombinedKtapOfEveryKindOfEnd) {
  const std::string pass = dkc::read_whole(ktaps + "pass-x86_64.ktap");
  const std::string fail = dkc::read_whole(ktaps + "fail-loongson.ktap");
  std::vector<dkc::PairResult> r(5);
  r[0].pair = {"6.1", "amd64"};
  r[0].arch = "amd64";
  r[0].image = "/c/kernels/k/vmlinuz-6.1.0-59-amd64";
  r[0].ktap = pass;
  r[1].pair = {"6.1", "loongson-3"};
  r[1].arch = "mips64el";
  // Status 1 is a verdict of failure and has a KTAP to read; status 2, used further down, is no
  // verdict and has its reason in err instead.
  r[1].status = 1;
  r[1].ktap = fail;
  r[2].pair = {"6.1", "octeon"};
  r[2].arch = "mips64el";
  r[2].skip = "qemu 7.2 has no Octeon board";
  r[3].pair = {"6.12", "rpi"};
  r[3].arch = "armel";
  r[3].status = 2;
  // The word "none" stands in for the path when there is no kernel. It becomes the release in the
  // table and the name on the KTAP's result line.
  r[3].image = "none";
  r[3].err = "no version of linux-image-rpi:armel could be fetched: E: 404  Not Found\n";
  r[4].pair = {"6.1", "arm64"};
  r[4].arch = "arm64";
  r[4].status = 2;
  r[4].image = "/c/kernels/k/vmlinuz-6.1.0-59-arm64";
  // Of several lines the last one gives the reason. The table drops the leading "run-on-kernel: "
  // while the KTAP keeps it, as the two expectations below show.
  r[4].err = "run-on-kernel: starting\nrun-on-kernel: no verdict within 120 s\n";
  const auto rep = dkc::make_report(r);
  // The failure outranks the two pairs without a verdict: their 2 must not hide the 1.
  EXPECT_EQ(rep.status, 1);
  // A pair has one row for each ABI, with its release and seconds repeated. The kernel arch comes
  // from the report, hence x86_64 where the pair says amd64. Without a report a skipped pair shows
  // its own arch and one without a verdict shows "?", its release then being read from the image's
  // file name: vmlinuz-6.1.0-59-arm64 gives 6.1.0-59-arm64.
  const std::string table =
      "| line | flavour | kernel release | kernel arch | boot | ABI | verdict | seconds |\n"
      "|---|---|---|---|---|---|---|---|\n"
      "| 6.1 | amd64 | 6.1.0-59-amd64 | x86_64 | PVH | x86_64 | ok | 1.795 |\n"
      "| 6.1 | amd64 | 6.1.0-59-amd64 | x86_64 | PVH | i386 | ok | 1.795 |\n"
      "| 6.1 | amd64 | 6.1.0-59-amd64 | x86_64 | PVH | x32 | skip | 1.795 |\n"
      "| 6.1 | loongson-3 | 6.1.0-50-loongson-3 | mips64 | ELF on loongson3 | mips64el | not ok | "
      "3.5 |\n"
      "| 6.1 | loongson-3 | 6.1.0-50-loongson-3 | mips64 | ELF on loongson3 | mipsel | ok | 3.5 |\n"
      "| 6.1 | octeon | - | mips64el | - | - | skip: qemu 7.2 has no Octeon board | - |\n"
      "| 6.12 | rpi | none | ? | - | - | no verdict: no version of linux-image-rpi:armel could be "
      "fetched: E: 404  Not Found | - |\n"
      "| 6.1 | arm64 | 6.1.0-59-arm64 | ? | - | - | no verdict: no verdict within 120 s | - |\n";
  // The output is the table, an empty line, then the KTAP. This has to be an ASSERT: the next line
  // cuts at table.size() + 1, and substr throws when the text is shorter than that.
  ASSERT_EQ(rep.out.substr(0, table.size() + 1), table + "\n");
  const std::string ktap = rep.out.substr(table.size() + 1);
  EXPECT_EQ(ktap, rep.ktap);
  // "KTAP version 1" with its newline is 15 characters and "1..5" with its own is 5, which makes
  // 20. The plan counts pairs, not ABIs, and includes the skipped one.
  EXPECT_EQ(ktap.substr(0, 20), "KTAP version 1\n1..5\n");
  // The pair's own report is nested, four spaces in, and keeps its own plan of three ABIs.
  EXPECT_NE(
      ktap.find("\n    KTAP version 1\n    1..3\n    # kernel release: 6.1.0-59-amd64 (x86_64)\n"),
      std::string::npos);
  // The nested lines come before the result they belong to, so "ok 1" follows directly on the
  // pair's last ABI. The skipped ABI doesn't keep the pair from being ok.
  EXPECT_NE(
      ktap.find(
          "    ok 3 detach-kill-check x32 # SKIP the kernel has no x32 ABI\nok 1 6.1.0-59-amd64\n"),
      std::string::npos);
  EXPECT_NE(ktap.find("\nnot ok 2 6.1.0-50-loongson-3\n"), std::string::npos);
  // A skipped pair has no release to be named by, so its flavour is used.
  EXPECT_NE(ktap.find("\nok 3 octeon # SKIP qemu 7.2 has no Octeon board\n"), std::string::npos);
  EXPECT_NE(ktap.find("\nnot ok 4 none # no verdict: no version of linux-image-rpi:armel"),
            std::string::npos);
  EXPECT_NE(
      ktap.find("\nnot ok 5 6.1.0-59-arm64 # no verdict: run-on-kernel: no verdict within 120 s\n"),
      std::string::npos);
  // No failure: a pair without a verdict makes it 2; all passed or skipped, 0.
  r.erase(r.begin() + 1);
  // With the failed pair erased, a pass, a skip and two pairs without a verdict are left, which
  // makes 2. Cutting that to the first two leaves the pass and the skip, which makes 0.
  EXPECT_EQ(dkc::make_report(r).status, 2);
  r.resize(2);
  EXPECT_EQ(dkc::make_report(r).status, 0);
}

// The same report made from a lab's results: the table gains a last column with the job's URL, and
// a pair that had no job shows "-" there.
TEST(Report, ALabsRunHasTheJobOfEachPairBesideIt) {
  std::vector<dkc::PairResult> r(4);
  r[0].pair = {"6.1", "amd64"};
  r[0].arch = "amd64";
  // The boot line names a device and a job, but the table's boot column holds just "LAVA"; the job
  // is told by its own column. "6 s" becomes 6 in the seconds column.
  r[0].ktap =
      "KTAP version 1\n1..1\n# kernel release: 6.1.0-59-amd64 (amd64)\n"
      "# boot: LAVA device qemu-x86_64-w2, job 5\n# boot to verdict: 6 s\n"
      "ok 1 detach-kill-check x86_64\n";
  r[0].job_url = "http://lab/scheduler/job/5";
  r[0].outcome = dkc::Outcome::pass;
  r[1].pair = {"6.1", "rpi"};
  r[1].arch = "armel";
  r[1].skip = "target armel has no LAVA device";
  r[2].pair = {"6.1", "arm64"};
  r[2].arch = "arm64";
  r[2].status = 2;
  r[2].image = "/k/vmlinuz-6.1.0-59-arm64";
  r[2].err = "lab: job 7 Incomplete: Infrastructure error: no device\n";
  r[2].job_url = "http://lab/scheduler/job/7";
  // This pair and the next both end with status 2. The outcome alone decides whether the verdict
  // reads "(infrastructure)" or "(kernel)"; the error text isn't what the label is taken from.
  r[2].outcome = dkc::Outcome::infra_no_verdict;
  r[3].pair = {"6.1", "s390x"};
  r[3].arch = "s390x";
  r[3].status = 2;
  r[3].image = "/k/vmlinuz-6.1.0-59-s390x";
  r[3].err = "lab: job 8 Incomplete: Job error: Kernel panic - not syncing: No working init\n";
  r[3].job_url = "http://lab/scheduler/job/8";
  r[3].outcome = dkc::Outcome::kernel_no_verdict;
  const auto rep = dkc::make_report(r);
  EXPECT_EQ(rep.status, 2);
  const std::string table =
      "| line | flavour | kernel release | kernel arch | boot | ABI | verdict | seconds | job |\n"
      "|---|---|---|---|---|---|---|---|---|\n"
      "| 6.1 | amd64 | 6.1.0-59-amd64 | amd64 | LAVA | x86_64 | ok | 6 | "
      "http://lab/scheduler/job/5 |\n"
      "| 6.1 | rpi | - | armel | - | - | skip: target armel has no LAVA device | - | - |\n"
      "| 6.1 | arm64 | 6.1.0-59-arm64 | ? | - | - | no verdict (infrastructure): lab: job 7 "
      "Incomplete: Infrastructure error: no device | - | http://lab/scheduler/job/7 |\n"
      "| 6.1 | s390x | 6.1.0-59-s390x | ? | - | - | no verdict (kernel): lab: job 8 Incomplete: "
      "Job error: Kernel panic - not syncing: No working init | - | http://lab/scheduler/job/8 |\n";
  // Compares the table as the beginning of the output. The "lab: " at the start of a reason stays
  // in the row, unlike "run-on-kernel: ", which the table drops.
  EXPECT_EQ(rep.out.substr(0, table.size()), table);
  // Each outcome a diagnostic line before its result, whose grammar stays.
  for (const char* shown :
       {"\n# outcome: pass\nok 1 6.1.0-59-amd64\n", "\nok 2 rpi # SKIP target armel has no LAVA",
        "\n# outcome: no verdict (infrastructure)\nnot ok 3 6.1.0-59-arm64 # no verdict: lab: job "
        "7",
        "\n# outcome: no verdict (kernel)\nnot ok 4 6.1.0-59-s390x # no verdict: lab: job 8"})
    EXPECT_NE(rep.ktap.find(shown), std::string::npos) << shown << "\n" << rep.ktap;
  // The first outcome line after the result of pair 1 must be the one of pair 3, so none stands
  // between them for the skipped pair 2. The newline in the search text keeps an indented, nested
  // "ok 1" from matching.
  EXPECT_EQ(rep.ktap.find("# outcome: ", rep.ktap.find("\nok 1 ")),
            rep.ktap.find("# outcome: no verdict (infrastructure)"))
      << "a skipped row has no outcome";
}

// Whose a no verdict is, as the runner's outcome told it: in the table's
// verdict and on a diagnostic line of the KTAP, whose result line keeps
// its form. A verdict's outcome is a diagnostic line too.
struct Whose {
  // Becomes part of the test's name, so it must be unique in its table and made of letters, digits
  // and underscores. Tries::name below has the same limits.
  const char* name;
  int status;
  std::optional<dkc::Outcome> outcome;
  std::string verdict;  // the table row's
  std::string line;     // the diagnostic line before the result; "" for none
};

class ReportOfAnOutcome : public testing::TestWithParam<Whose> {};

TEST_P(ReportOfAnOutcome, SaysWhoseANoVerdictIs) {
  const Whose& w = GetParam();
  dkc::PairResult p;
  p.pair = {"6.1", "amd64"};
  p.arch = "amd64";
  p.image = "/c/kernels/k/vmlinuz-6.1.0-59-amd64";
  p.status = w.status;
  p.outcome = w.outcome;
  // A status of 0 or 1 means there is a report to read; above that there is just an error text.
  // The table below uses 0 and 2, so the passing fixture fits every case that gets here.
  if (w.status <= 1)
    p.ktap = dkc::read_whole(ktaps + "pass-x86_64.ktap");
  else
    p.err = "run-on-kernel: the kernel panicked: Kernel panic - not syncing: Fatal exception\n";
  const auto rep = dkc::make_report({p});
  // The expected result line is built from the status alone. That is the point of the test: the
  // outcome must not change its form.
  const std::string result =
      w.status <= 1 ? "ok 1 6.1.0-59-amd64\n"
                    : "not ok 1 6.1.0-59-amd64 # no verdict: run-on-kernel: the kernel "
                      "panicked: Kernel panic - not syncing: Fatal exception\n";
  // The bars on both sides make the whole cell match, so "no verdict: ..." can't pass for "no
  // verdict (kernel): ..." nor "ok" for "not ok".
  EXPECT_NE(rep.out.find("| " + w.verdict + " |"), std::string::npos) << rep.out;
  const std::string end = (w.line.empty() ? "" : w.line + "\n") + result;
  // Has to stop the test when it fails: the sizes are unsigned, so the subtraction below would
  // wrap round to a huge position and substr would throw.
  ASSERT_GE(rep.ktap.size(), end.size());
  EXPECT_EQ(rep.ktap.substr(rep.ktap.size() - end.size()), end) << rep.ktap;
  // The comparison of the end can't see an outcome line that shouldn't be there when no line is
  // expected, so its absence is checked over the whole KTAP.
  EXPECT_EQ(rep.ktap.find("# outcome: ") != std::string::npos, !w.line.empty()) << rep.ktap;
  EXPECT_EQ(rep.status, w.status > 1 ? 2 : 0);
}

// The reason as the table shows it, without the "run-on-kernel: " that the runner's error text
// begins with.
const std::string panicked = "the kernel panicked: Kernel panic - not syncing: Fatal exception";

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ReportOfAnOutcome,
    testing::Values(Whose{"kernel", 2, dkc::Outcome::kernel_no_verdict,
                          "no verdict (kernel): " + panicked, "# outcome: no verdict (kernel)"},
                    Whose{"infrastructure", 2, dkc::Outcome::infra_no_verdict,
                          "no verdict (infrastructure): " + panicked,
                          "# outcome: no verdict (infrastructure)"},
                    // A runner that left no outcome (killed, or too old to).
                    Whose{"untold", 2, std::nullopt, "no verdict: " + panicked, ""},
                    Whose{"pass", 0, dkc::Outcome::pass, "ok", "# outcome: pass"}),
    [](const testing::TestParamInfo<Whose>& i) { return std::string(i.param.name); });

// A pair whose tries end as the table says, one after the other: how often
// it is run, and what its row, its KTAP and the run's status come to.
struct Tries {
  const char* name;
  // Cases that must not be retried still list a second end, and a different one, so that a wrong
  // second try would change the outcome as well as the count.
  std::vector<dkc::Outcome> ends;  // what each try came to
  int runs;                        // tries made
  std::string verdict;             // a table row's verdict
  std::string lines;               // the KTAP's lines before the result line
  // The status of a report made of this one pair. It follows the try that counts: lost and then
  // passed is 0, lost and then failed is 1.
  int status;
};

class SecondTry : public testing::TestWithParam<Tries> {};

// One try's end as the runner gives it; the try's number in its reason.
dkc::PairResult ended(dkc::Outcome o, int attempt) {
  dkc::PairResult p;
  p.pair = {"6.1", "amd64"};
  p.arch = "amd64";
  p.image = "/c/kernels/k/vmlinuz-6.1.0-59-amd64";
  p.outcome = o;
  // The number tells in the report which try a text came from: the verdict must carry "try 2"
  // while the note on the retry carries "try 1".
  const std::string n = std::to_string(attempt);
  if (o == dkc::Outcome::pass) {
    p.ktap = dkc::read_whole(ktaps + "pass-x86_64.ktap");
  } else if (o == dkc::Outcome::fail) {
    p.status = 1;
    // This fixture is of another kernel than the pair's. The report's release wins over the
    // image's name, which is why a failed try is expected as "not ok 1 6.1.0-50-loongson-3"
    // further down.
    p.ktap = dkc::read_whole(ktaps + "fail-loongson.ktap");
  } else if (o == dkc::Outcome::kernel_no_verdict) {
    p.status = 2;
    p.err = "run-on-kernel: the kernel panicked: Kernel panic - not syncing: try " + n + "\n";
  } else {
    p.status = 2;
    // Two lines on purpose: the reason given for the second try must be the last line, not
    // "starting".
    p.err = "run-on-kernel: starting\nrun-on-kernel: qemu failed (status 1): try " + n + "\n";
  }
  return p;
}

// with_second_try gets two callbacks. The first runs a try and is told its number; the second is
// given the lost first result, may announce it, and says by its return value whether another try
// is allowed. The result then goes through make_report to see how the retry is shown.
TEST_P(SecondTry, OnlyWhereTheInfrastructureLostTheFirst) {
  const Tries& t = GetParam();
  int runs = 0;
  std::vector<std::string> said;
  const dkc::PairResult p = dkc::with_second_try(
      [&](int attempt) {
        // Tries are numbered from 1 and come in order. The at() in the next line throws should a
        // try be made beyond those listed.
        EXPECT_EQ(attempt, ++runs);
        return ended(t.ends.at(static_cast<std::size_t>(attempt - 1)), attempt);
      },
      [&](const dkc::PairResult& first) {
        // Builds the announcement just as a caller would, from the pair, the reason of the first
        // loss and a closing text; the line expected below shows the three joined.
        said.push_back(dkc::second_try_line(first.pair, dkc::no_verdict_reason(first), "again"));
        return true;
      });
  EXPECT_EQ(runs, t.runs);
  // One announcement for each retry: none after a single try, one after two.
  EXPECT_EQ(said.size(), static_cast<std::size_t>(t.runs - 1));
  if (t.runs == 2) {
    EXPECT_EQ(said.front(), "6.1/amd64: second try: qemu failed (status 1): try 1; again");
  }
  // The last try made is the one returned. The first survives just as the note on why there was a
  // second.
  EXPECT_EQ(p.outcome, t.ends.at(static_cast<std::size_t>(t.runs - 1)));
  const auto rep = dkc::make_report({p});
  // The first empty line ends the table; the KTAP after it also holds the reasons and would upset
  // the searches in the rows.
  const std::string table = rep.out.substr(0, rep.out.find("\n\n"));
  // The last "|---|" closes the line under the headings, and 5 is its length. What is left is all
  // the rows, not just the first, so the verdict may be found in any of them.
  const std::string first_row = table.substr(table.rfind("|---|") + 5);
  EXPECT_NE(first_row.find("| " + t.verdict + " |"), std::string::npos) << table;
  // Every ABI's row of a retried pair says so, and only those.
  std::size_t rows = 0, marked = 0;
  // Steps from row to row by their common start, counting rows and those with the mark. The last
  // row has no newline after it in the cut text; find then gives npos, and substr takes the rest.
  for (std::size_t at = table.find("\n| 6.1 "); at != std::string::npos;
       at = table.find("\n| 6.1 ", at + 1), rows++)
    if (table.substr(at, table.find('\n', at + 1) - at).find("(second try: ") != std::string::npos)
      marked++;
  // The passing fixture gives three rows, the failing one two and a lost try one, and a retry must
  // mark them all. Without a retry not one may be marked.
  EXPECT_EQ(marked, t.runs == 2 ? rows : 0u) << table;
  // The result line keeps its grammar; the diagnostics come before it.
  const std::string result = rep.ktap.substr(rep.ktap.rfind('\n', rep.ktap.size() - 2) + 1);
  // The three forms a result line may take here: passed, failed under the fixture's release, or no
  // verdict. A retry or an outcome must not show up in it. The line was cut out by searching
  // backwards from before the final newline.
  EXPECT_TRUE(result == "ok 1 6.1.0-59-amd64\n" || result == "not ok 1 6.1.0-50-loongson-3\n" ||
              result.rfind("not ok 1 6.1.0-59-amd64 # no verdict: run-on-kernel: ", 0) == 0)
      << result;
  const std::string before = rep.ktap.substr(0, rep.ktap.size() - result.size());
  ASSERT_GE(before.size(), t.lines.size());
  EXPECT_EQ(before.substr(before.size() - t.lines.size()), t.lines) << rep.ktap;
  // The lines compared above are just the end of what comes before the result, so a stray retry
  // note further up would go unseen without this search.
  EXPECT_EQ(rep.ktap.find("# retried: ") != std::string::npos, t.runs == 2) << rep.ktap;
  EXPECT_EQ(rep.status, t.status);
}

using O = dkc::Outcome;
INSTANTIATE_TEST_SUITE_P(
    Ends, SecondTry,
    testing::Values(
        Tries{"infra_lost_then_pass",
              {O::infra_no_verdict, O::pass},
              2,
              "ok (second try: qemu failed (status 1): try 1)",
              "# retried: qemu failed (status 1): try 1\n# outcome: pass\n",
              0},
        // The second try's end is the row's: the first's is only its note.
        Tries{"infra_lost_twice",
              {O::infra_no_verdict, O::infra_no_verdict},
              2,
              "no verdict (infrastructure): qemu failed (status 1): try 2 (second try: qemu failed "
              "(status 1): try 1)",
              "# retried: qemu failed (status 1): try 1\n# outcome: no verdict (infrastructure)\n",
              2},
        Tries{"infra_lost_then_kernel_no_verdict",
              {O::infra_no_verdict, O::kernel_no_verdict},
              2,
              "no verdict (kernel): the kernel panicked: Kernel panic - not syncing: try 2 (second "
              "try: qemu failed (status 1): try 1)",
              "# retried: qemu failed (status 1): try 1\n# outcome: no verdict (kernel)\n",
              2},
        Tries{"infra_lost_then_fail",
              {O::infra_no_verdict, O::fail},
              2,
              "not ok (second try: qemu failed (status 1): try 1)",
              "# retried: qemu failed (status 1): try 1\n# outcome: fail\n",
              1},
        // A kernel's fault would come again: never retried, nor a verdict.
        Tries{"kernel_no_verdict_not_retried",
              {O::kernel_no_verdict, O::pass},
              1,
              "no verdict (kernel): the kernel panicked: Kernel panic - not syncing: try 1",
              "# outcome: no verdict (kernel)\n",
              2},
        Tries{"fail_not_retried", {O::fail, O::pass}, 1, "not ok", "# outcome: fail\n", 1},
        Tries{"pass_not_retried", {O::pass, O::fail}, 1, "ok", "# outcome: pass\n", 0}),
    [](const testing::TestParamInfo<Tries>& i) { return std::string(i.param.name); });

// Where nothing tells whose the loss was (a runner killed before it wrote
// its outcome), a row skipped, or a stopped run that refuses the second
// try: one try, and no mark.
TEST(SecondTry, NeitherUntoldNorSkippedNorRefused) {
  // Tries all eight combinations of outcome told or not, row skipped or not, and second try
  // refused or not.
  for (const auto& first : {std::optional<dkc::Outcome>(), std::optional(O::infra_no_verdict)}) {
    for (const bool skipped : {false, true}) {
      for (const bool refused : {false, true}) {
        // Of the eight, this is the one that does lead to a second try, which the cases above
        // cover. The seven left must each stop after one.
        if (first && !skipped && !refused) continue;
        int runs = 0;
        const dkc::PairResult p = dkc::with_second_try(
            [&](int) {
              runs++;
              // Starts from a lost try with status 2 each time, then sets just the outcome and the
              // skip, so that nothing else can be the cause of a missing retry.
              dkc::PairResult r = ended(O::infra_no_verdict, runs);
              r.outcome = first;
              if (skipped) r.skip = "qemu 7.2 has no Octeon board";
              return r;
            },
            [&](const dkc::PairResult&) { return !refused; });
        EXPECT_EQ(runs, 1) << first.has_value() << skipped << refused;
        // A refused or ruled-out retry must leave the field empty, since a text in it would mark
        // the row as retried.
        EXPECT_TRUE(p.retried.empty());
      }
    }
  }
}

// A first try that said nothing still gives its second a reason.
TEST(SecondTry, ASilentFirstTryIsToldByItsStatus) {
  const dkc::PairResult p = dkc::with_second_try(
      [](int attempt) {
        dkc::PairResult r = ended(attempt == 1 ? O::infra_no_verdict : O::pass, attempt);
        // Takes away the first try's error text, which is where the reason normally comes from;
        // its status of 2 stays and has to serve instead.
        if (attempt == 1) r.err.clear();
        return r;
      },
      [](const dkc::PairResult&) { return true; });
  EXPECT_EQ(p.retried, "the runner ended with status 2");
  EXPECT_EQ(p.outcome, O::pass);
}

// A lab's resubmit sets the same field: its row and KTAP say it alike.
TEST(SecondTry, ALabsResubmitShowsAsALocalRetry) {
  // No second try is run here: the result is filled in by hand as a lab would leave it, with the
  // retried field set directly. That shows the report depends on the field and not on
  // with_second_try.
  dkc::PairResult p = ended(O::pass, 2);
  p.ktap =
      "KTAP version 1\n1..1\n# kernel release: 6.1.0-59-amd64 (amd64)\n"
      "# boot: LAVA device qemu-x86_64-w2, job 8\n# boot to verdict: 6 s\n"
      "ok 1 detach-kill-check x86_64\n";
  p.job_url = "http://lab/scheduler/job/8";
  p.retried = "job 7 Incomplete: Infrastructure error: the worker went away";
  const auto rep = dkc::make_report({p}, true);
  // The mark belongs to the verdict's cell, ahead of the seconds and the job. The URL is that of
  // job 8, which gave the verdict, while the lost job 7 is named just in the note.
  EXPECT_NE(rep.out.find("| x86_64 | ok (second try: job 7 Incomplete: Infrastructure error: the "
                         "worker went away) | 6 | http://lab/scheduler/job/8 |\n"),
            std::string::npos)
      << rep.out;
  // The order is fixed: why it was retried, what it came to, then the result line in its usual
  // form.
  EXPECT_NE(rep.ktap.find("\n# retried: job 7 Incomplete: Infrastructure error: the worker went "
                          "away\n# outcome: pass\nok 1 6.1.0-59-amd64\n"),
            std::string::npos)
      << rep.ktap;
}

}  // namespace
