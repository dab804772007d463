// SPDX-License-Identifier: GPL-2.0-or-later
// The VM runner: bad input is one line and no verdict before any VM starts,
// over the real program and real kernel headers; the KTAP verdict from the
// init's report lines.
#include "vm/run_on_kernel.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/sys.hpp"
#include "targets/targets.hpp"
#include "vm/qemu.hpp"

namespace fs = std::filesystem;

namespace {

// The images under this folder are small fixtures: enough for the runner to recognise a kernel and
// choose a machine, which is as far as the refusal tests let it get. The tests that need a whole
// kernel look in the shared cache through cached().
const std::string kernels = std::string(DKC_FIXTURES) + "/kernels/";

// What one run of the tool left behind. The tests compare out and err as whole strings, so a stray
// extra line in either one fails them.
struct Ran {
  int status;
  std::string out, err;
};

// Runs the real tool as a child process, with the program and its subcommand put in front of the
// case's own words. A child that a signal ended gives status -1, which no exit code can equal, so
// a crash never passes for an expected refusal. The two minutes bound a case that hangs instead of
// refusing.
Ran runner(std::vector<std::string> args) {
  args.insert(args.begin(), {DKC_TOOLS, "run-on-kernel"});
  const dkc::Output o = dkc::run(args, std::chrono::minutes(2));
  return {o.exit.signalled ? -1 : o.exit.code, o.out, o.err};
}

// One command line that must be refused, with everything the refusal leaves behind. Both args and
// err may hold the placeholder "T/", because the test's folder has a new name on each run and the
// message quotes it back.
struct BadInput {
  const char* name;
  std::vector<std::string> args;  // "T/" at the start of a word is the test's folder
  // This is 2 for a plain refusal and 125 where --bisect is among the words, the status by which
  // git bisect run skips a commit instead of calling it bad. That holds even when the command line
  // itself is wrong, as in unknown_bisect.
  int status;
  std::string err;  // the one line on standard error
  // Whether the runner got past its command line, and so leaves its
  // outcome in --outcome FILE.
  bool outcome = true;
};

class RunnerRefuses : public testing::TestWithParam<BadInput> {};

// Builds a folder holding the files that the cases name, runs the tool on the expanded words, then
// checks the status, both streams and the outcome file. The fixtures are made afresh for each
// case, so no case sees files that another one left.
TEST_P(RunnerRefuses, InOneLine) {
  const BadInput& b = GetParam();
  const dkc::TempDir tmp;
  // The image is copied without a device tree next to it, which is what the case no_dtb_beside
  // depends on.
  fs::copy_file(kernels + "zimage-rpi-6.1", tmp.path() + "/vmlinuz");
  fs::copy_file(kernels + "image-arm64-6.1", tmp.path() + "/Image");
  // Half of a gzip file.
  const dkc::Output gz =
      dkc::run({"sh", "-c", "cat \"$0\"/* | gzip -c", std::string(DKC_FIXTURES) + "/kernels"});
  // Keeping the first half leaves the gzip header whole, so the file is still recognised as gzip,
  // while the data stops early and cannot inflate. The stream is a temporary and closes at the end
  // of this statement, so the bytes are on disk before the runner starts.
  std::ofstream(tmp.path() + "/cut.gz") << gz.out.substr(0, gz.out.size() / 2);
  // Replaces the T of each "T/" with the folder and keeps the slash: with the folder /tmp/ab,
  // "T/none" becomes "/tmp/ab/none". The search goes on behind the inserted path, so a folder
  // whose own name contains "T/" is not expanded again.
  const auto expand = [&](std::string s) {
    for (std::size_t at = 0; (at = s.find("T/", at)) != std::string::npos; at += tmp.path().size())
      s.replace(at, 1, tmp.path());
    return s;
  };
  // The outcome option comes first, ahead of the case's words, so a case that ends in an option
  // without its value, such as no_value, still ends that way.
  std::vector<std::string> args = {"--outcome", tmp.path() + "/outcome"};
  for (const auto& a : b.args) args.push_back(expand(a));
  const Ran r = runner(args);
  EXPECT_EQ(r.status, b.status);
  EXPECT_EQ(r.out, "");
  // The comparison takes in the whole stream, so it proves the prefix, the single line and the
  // absence of any other output at once.
  EXPECT_EQ(r.err, "run-on-kernel: " + expand(b.err) + "\n");
  // Bad input is never the kernel's.
  const auto outcome = dkc::read_file(tmp.path() + "/outcome");
  // A command line that could not be parsed leaves no file at all; a refusal after that point
  // leaves one. The case none belongs to the second kind: the words parse, and the image is then
  // found to be missing.
  EXPECT_EQ(outcome.has_value(), b.outcome);
  if (b.outcome) {
    // The file has the verdict on its first line and the reason on its second, the same words as
    // on standard error but without the program's name.
    EXPECT_EQ(outcome.value_or(""), "no verdict (infrastructure)\n" + expand(b.err) + "\n");
  }
}

// The text is repeated here in full on purpose: a change to the tool's options has to be made in
// this string too, or the usage cases and the help test fail.
const std::string usage =
    "usage: tools/run-on-kernel [--boot-image] [--kvm] [--timeout S] [--no-kill-detach] [--abi "
    "A[,A...]] [--repeat N] [--smp N] [--machine M] [--dtb FILE] [--qemu Q] [--bisect] [--no-pvh] "
    "[--cache DIR] [--keep DIR] KERNEL_IMAGE | --build SRC [--target T] [--config C] [-j N]";
// The fixture stops short of the compressed kernel that its header announces, so it serves as the
// truncated image in two cases, with and without --bisect.
const std::string header = DKC_FIXTURES "/kernels/bzimage-amd64-6.1";
// Every target the files give, as the messages name them.
const std::string targets = dkc::Targets::load(DKC_SOURCE_DIR "/targets").names();

// The names become parts of test names, for which GoogleTest takes letters, digits and
// underscores, each name once. Several cases differ in one word only, such as truncated and
// truncated_bisect, to show that --bisect changes the status and leaves the message alone.
INSTANTIATE_TEST_SUITE_P(
    Args, RunnerRefuses,
    testing::Values(
        BadInput{"none", {}, 2, usage}, BadInput{"unknown", {"--frob", "K"}, 2, usage, false},
        BadInput{"unknown_bisect", {"--frob", "--bisect", "K"}, 125, usage, false},
        BadInput{"two_images", {"A", "B"}, 2, usage, false},
        BadInput{"no_value", {"K", "--timeout"}, 2, usage, false},
        BadInput{
            "timeout_word", {"--timeout", "soon", "K"}, 2, "--timeout needs a whole number", false},
        BadInput{
            "repeat_zero", {"--repeat", "0", "K"}, 2, "--repeat needs a number above 0", false},
        BadInput{"smp_negative", {"--smp", "-1", "K"}, 2, "--smp needs a whole number", false},
        BadInput{"target_alone",
                 {"--target", "arm64", "K"},
                 2,
                 "--target, --config and -j go with --build"},
        BadInput{"build_and_image",
                 {"--build", "T/", "K"},
                 2,
                 "--build takes the tree, not an image: " + usage},
        BadInput{"missing", {"T/none"}, 2, "T/none: no such file"},
        BadInput{"folder", {"T/"}, 2, "T/: not a readable file"},
        BadInput{"not_a_kernel",
                 {DKC_SOURCE_DIR "/README.md"},
                 2,
                 DKC_SOURCE_DIR "/README.md: not a kernel image of any target (" + targets + ")"},
        BadInput{"cut_gzip", {"T/cut.gz"}, 2, "T/cut.gz: gzip-compressed, but it does not inflate"},
        BadInput{"truncated",
                 {header},
                 2,
                 header + ": truncated (its compressed kernel runs past the end of the file)"},
        BadInput{"truncated_bisect",
                 {"--bisect", header},
                 125,
                 header + ": truncated (its compressed kernel runs past the end of the file)"},
        BadInput{"unknown_machine",
                 {"--machine", "vax", "T/Image"},
                 2,
                 "--machine: unknown machine 'vax' (kirkwood loongson3 mips32r2el mips64r2el "
                 "octeon64 raspi0 versatilepb virt-16k)"},
        BadInput{"other_machine",
                 {"--machine", "loongson3", "T/Image"},
                 2,
                 "--machine loongson3 boots mips64el kernels; T/Image is a kernel of arm64"},
        BadInput{"skipped_machine",
                 {"--machine", "kirkwood", "T/vmlinuz"},
                 2,
                 "machine kirkwood does not boot here: qemu 7.2 has no Kirkwood board"},
        BadInput{"no_dtb_beside",
                 {"--machine", "raspi0", "T/vmlinuz"},
                 2,
                 "machine raspi0 boots with the device tree bcm2835-rpi-zero.dtb: none beside "
                 "T/vmlinuz (give --dtb)"},
        BadInput{"dtb_missing",
                 {"--dtb", "T/none.dtb", "T/Image"},
                 2,
                 "--dtb: T/none.dtb: no such file"},
        BadInput{"qemu_word",
                 {"--qemu", "newest", "T/Image"},
                 2,
                 "--qemu takes system, a version (10, 10.0.2) or a folder, not 'newest'"},
        BadInput{"qemu_not_cached",
                 {"--cache", "T/", "--qemu", "10", "T/Image"},
                 2,
                 "--qemu 10: the cache holds no such qemu (none); tools/kernel-matrix qemu "
                 "fetches one"},
        BadInput{"qemu_no_tree",
                 {"--bisect", "--qemu", "T/", "T/Image"},
                 125,
                 "--qemu T/: no unpacked qemu there (no usr/bin)"},
        BadInput{"unknown_abi",
                 {"--abi", "arm64,vax", "T/Image"},
                 2,
                 "--abi: no target vax (" + targets + ")"},
        BadInput{"gzip_boot_image", {"--boot-image", "T/Image.gz"}, 2, "T/Image.gz: no such file"}),
    [](const testing::TestParamInfo<BadInput>& i) { return std::string(i.param.name); });

// Covers the two uses that end without a boot: --boot-image, which prints a path or refuses, and
// --help.
TEST(Runner, BootImageAndHelp) {
  const dkc::TempDir tmp;
  // It boots nothing, so it has no outcome: an earlier run's is gone.
  const std::string outcome = tmp.path() + "/outcome";
  // A stale pass is planted first, so the check below proves a removal and not merely that nothing
  // was written.
  std::ofstream(outcome) << "pass\n\n";
  const Ran image = runner({"--outcome", outcome, "--boot-image", kernels + "image-arm64-6.1"});
  EXPECT_EQ(image.status, 0) << image.err;
  // An arm64 Image needs no conversion, so the answer is the very path that was given.
  EXPECT_EQ(image.out, kernels + "image-arm64-6.1\n");
  EXPECT_FALSE(fs::exists(outcome));
  // A gzip image boots inflated, from a copy that does not outlast the run.
  const std::string gz = tmp.path() + "/Image.gz";
  // The shell takes the word after the script as $0 and the next as $1, which keeps the paths out
  // of the script's text and so free of quoting trouble. It is an ASSERT because the next run
  // needs the file.
  ASSERT_TRUE(
      dkc::run({"sh", "-c", "gzip -c <\"$0\" >\"$1\"", kernels + "image-arm64-6.1", gz}).exit.ok());
  const Ran copy = runner({"--boot-image", gz});
  EXPECT_EQ(copy.status, 2);
  EXPECT_NE(copy.err.find("what qemu boots of it is a copy that does not last"), std::string::npos)
      << copy.err;
  const Ran help = runner({"--help"});
  EXPECT_EQ(help.status, 0);
  // Searching backwards from position 0 can match only at position 0, so this is a test for a
  // prefix; the descriptions of the options may follow the usage line.
  EXPECT_EQ(help.out.rfind(usage + "\n", 0), 0U) << help.out;
  EXPECT_NE(help.out.find("  --boot-image      print the file that qemu would boot"),
            std::string::npos);
}

// The kernel of a folder of the shared cache's kernels, or ""; under
// ctest, whose step tools.fetch-kernels has fetched them, a missing one
// throws.
std::string cached(const std::string& part) {
  // With an error code, a cache folder that does not exist gives an empty loop instead of an
  // exception, and the function goes on to its fallback below.
  std::error_code ec;
  // This local hides the fixture folder's constant of the same name; from here to the end of the
  // function, kernels is the cache.
  const std::string kernels = dkc::default_cache_dir() + "/kernels";
  for (const auto& d : fs::directory_iterator(kernels, ec)) {
    // The part may stand anywhere in the folder's name. The first match that holds a vmlinuz- file
    // wins, in whatever order the system lists them, and a matching folder without such a file is
    // passed over.
    if (!d.is_directory() || d.path().filename().string().find(part) == std::string::npos) continue;
    for (const auto& f : fs::directory_iterator(d.path(), ec))
      if (f.path().filename().string().rfind("vmlinuz-", 0) == 0) return f.path().string();
  }
  // The variable separates two situations: where the fetch has run, a missing kernel is an error
  // and must not turn into a quiet skip; elsewhere the caller gets "" and skips.
  if (std::getenv("DKC_KERNELS_FETCHED"))
    throw std::runtime_error("no kernel " + part + " in " + kernels + " after its fetch");
  return "";
}

TEST(Runner, TheRpiKernelToldByItsRelease) {
  // Debian's armel rpi zImage has armhf's header; alone, without its
  // device tree, it is sent to its own machine and asks for that.
  const std::string rpi = cached("-rpi_");
  if (rpi.empty()) GTEST_SKIP() << "no rpi kernel in the cache";
  const dkc::TempDir tmp;
  // The copy leaves behind whatever lies beside the cached kernel, so the runner cannot find a
  // device tree next to it.
  fs::copy_file(rpi, tmp.path() + "/vmlinuz");
  const auto start = std::chrono::steady_clock::now();
  const Ran r = runner({tmp.path() + "/vmlinuz"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "run-on-kernel: machine raspi0 boots with the device tree "
            "bcm2835-rpi-zero.dtb: none beside " +
                tmp.path() + "/vmlinuz (give --dtb)\n");
  // The bound tells a refusal made from the file alone from one reached after booting a VM.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The job writer asks in process what --boot-image prints: the same file
// (the amd64 kernel's PVH ELF in the cache, an arm64 Image itself) or the
// same refusal (a gzip image's copy that does not last).
TEST(Runner, BootImageInProcessIsTheToolsAnswer) {
  const dkc::TempDir tmp;
  const std::string gz = tmp.path() + "/Image.gz";
  ASSERT_TRUE(
      dkc::run({"sh", "-c", "gzip -c <\"$0\" >\"$1\"", kernels + "image-arm64-6.1", gz}).exit.ok());
  // The first image is expected to give a path and the second a refusal, so both branches below
  // are used even when the cache is empty.
  std::vector<std::string> images = {kernels + "image-arm64-6.1", gz};
  const std::string amd64 = cached("-amd64_6.1.");
  if (!amd64.empty()) images.push_back(amd64);
  const dkc::Targets targets = dkc::Targets::load(dkc::Targets::default_dir());
  for (const auto& image : images) {
    SCOPED_TRACE(image);
    const Ran tool = runner({"--boot-image", image});
    std::string answer;
    try {
      // The call either returns the path or throws, and that alone picks the branch: a path must
      // go with status 0 and the same output, an exception with status 2 and the same reason. The
      // newline is added because the tool prints one.
      answer = dkc::boot_image(image, targets, dkc::default_cache_dir()) + "\n";
      EXPECT_EQ(tool.status, 0) << tool.err;
      EXPECT_EQ(answer, tool.out);
    } catch (const std::exception& e) {
      // The same words; the copy's name is each run's own.
      const auto words = [](const std::string& line) { return line.substr(line.rfind(": ")); };
      EXPECT_EQ(tool.status, 2);
      EXPECT_EQ(tool.err.rfind("run-on-kernel: ", 0), 0U) << tool.err;
      EXPECT_EQ(words(e.what() + std::string("\n")), words(tool.err));
    }
  }
  // The skip comes after the loop, so the two fixture images have been compared even on a machine
  // without the cached kernel.
  if (amd64.empty()) GTEST_SKIP() << "no amd64 kernel in the cache";
  EXPECT_EQ(runner({"--boot-image", amd64}).out.rfind(dkc::default_cache_dir() + "/pvh/", 0), 0U);
}

TEST(Runner, KvmThatCannotRunAGuestIsOneLineAtOnce) {
  // An empty string means that KVM works, and then there is no refusal to test. Otherwise the same
  // sentence must turn up in the tool's message, so the test asks for the reason instead of
  // spelling one out.
  const std::string why = dkc::kvm_problem();
  if (why.empty()) GTEST_SKIP() << "KVM runs guests here";
  const std::string amd64 = cached("-amd64_6.1.");
  if (amd64.empty()) GTEST_SKIP() << "no amd64 kernel in the cache";
  const auto start = std::chrono::steady_clock::now();
  const Ran r = runner({"--kvm", "--abi", "x86_64", amd64});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "run-on-kernel: --kvm: " + why + " (try without --kvm)\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Wraps the body in the two lines that the verdict expects around it: the release first and "done"
// last. A body may therefore leave out an end line to stand for a check that never finished,
// without the report itself being cut off.
std::vector<std::string> report(const std::vector<std::string>& body) {
  std::vector<std::string> r = {"release 6.1.0-59-amd64 #1 SMP x86_64"};
  r.insert(r.end(), body.begin(), body.end());
  r.emplace_back("done");
  return r;
}

// Fills in what the KTAP header shows and leaves the repeat count, the fault view, the machine and
// the CPU count at their defaults; the expected "2 CPUs" comes from there. The 1234 ms must be
// printed as 1.234 s.
dkc::RunFacts facts(std::vector<std::string> abis) {
  dkc::RunFacts f;
  f.abis = std::move(abis);
  f.target = "x86_64";
  f.how = "PVH entry of the inflated kernel";
  f.took_ms = 1234;
  return f;
}

// One ABI for each kind of result, numbered in the order of facts(): exit 0 is ok, exit 1 is not
// ok, and noexec is ok with a SKIP and its reason. The one failure makes the status 1. The
// "passed" counts do not show, since each check ran once.
TEST(Verdict, KtapOfPassesFailuresAndSkips) {
  const auto v = dkc::verdict(
      report({"begin x86_64", "line Wait for the child's death", "passed x86_64 1/1",
              "end x86_64 exit 0", "begin i386", "line test timeout, aborting", "passed i386 0/1",
              "end i386 exit 1", "begin x32", "end x32 noexec Exec format error"}),
      facts({"x86_64", "i386", "x32"}));
  EXPECT_EQ(v.error, "");
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.ktap,
            "KTAP version 1\n1..3\n# kernel release: 6.1.0-59-amd64 (x86_64)\n"
            "# boot: PVH entry of the inflated kernel, 2 CPUs\n# boot to verdict: 1.234 s\n"
            "# x86_64: Wait for the child's death\nok 1 detach-kill-check x86_64\n"
            "# i386: test timeout, aborting\n# i386: exit 1\nnot ok 2 detach-kill-check i386\n"
            "ok 3 detach-kill-check x32 # SKIP this kernel cannot run it: Exec format error\n");
}

// With three runs asked for, the count appears: "0/3" becomes "0/3 passed, run 1 failed". The i386
// check ends with 125, which under the fault view is a skip, its reason taken from the line after
// "no-kill-detach: ". The status stays 1 because of x86_64.
TEST(Verdict, RepeatedAndFaultView) {
  dkc::RunFacts f = facts({"x86_64", "i386"});
  f.repeat = 3;
  f.fault = true;
  f.machine = "m";
  const auto v = dkc::verdict(report({"begin x86_64", "line test timeout, aborting",
                                      "passed x86_64 0/3", "end x86_64 exit 1", "begin i386",
                                      "line no-kill-detach: cannot start it", "end i386 exit 125"}),
                              f);
  EXPECT_EQ(v.status, 1);
  EXPECT_NE(v.ktap.find("# boot: PVH entry of the inflated kernel, 2 CPUs, machine m\n"),
            std::string::npos);
  EXPECT_NE(v.ktap.find("# simulated: detaches that name SIGKILL are no-ops (no-kill-detach)\n"),
            std::string::npos);
  EXPECT_NE(v.ktap.find("# x86_64: 0/3 passed, run 1 failed\n# x86_64: exit 1\nnot ok 1"),
            std::string::npos);
  EXPECT_NE(v.ktap.find("ok 2 detach-kill-check i386 # SKIP this kernel cannot run it: cannot "
                        "start it\n"),
            std::string::npos);
}

TEST(Verdict, NoVerdict) {
  // A build without its end, and a kernel that could run none.
  EXPECT_EQ(dkc::verdict(report({"begin x86_64"}), facts({"x86_64"})).error,
            "the x86_64 check gave no verdict within the init's limit");
  // A skip alone does not make a pass: when no check ran, the result is an error that carries the
  // reason for the skip.
  EXPECT_EQ(dkc::verdict(report({"end x86_64 noexec Exec format error"}), facts({"x86_64"})).error,
            "this kernel could run none of the checks: Exec format error");
  // Exit 125 is the fault view's skip only under it.
  dkc::RunFacts f = facts({"x86_64"});
  f.fault = true;
  // No line came before the end, so there is no reason to quote and the message stops after its
  // colon.
  EXPECT_EQ(dkc::verdict(report({"end x86_64 exit 125"}), f).error,
            "this kernel could run none of the checks: ");
  // A kernel without seccomp filters: the fault view says why it cannot start.
  EXPECT_EQ(
      dkc::verdict(report({"begin x86_64", "line no-kill-detach: seccomp: Function not implemented",
                           "passed x86_64 0/1", "end x86_64 exit 125"}),
                   f)
          .error,
      "this kernel could run none of the checks: seccomp: Function not implemented");
  // Without the fault view the same 125 is an ordinary failing exit, and the kernel gets a verdict
  // of 1.
  EXPECT_EQ(dkc::verdict(report({"end x86_64 exit 125"}), facts({"x86_64"})).status, 1);
}

}  // namespace

namespace {

// The children of a process named qemu-system-*, or its children's (a
// child's keeper stands between).
std::vector<pid_t> qemu_children(pid_t parent) {
  struct Proc {
    long ppid = 0;
    bool qemu = false;
  };
  // The whole process table is read before any relation is judged, since a child may be listed
  // ahead of its parent.
  std::map<long, Proc> procs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can end between the listing and this read; its text is then empty and the check
    // for the brackets drops it.
    const std::string stat = dkc::read_file(e.path().string() + "/stat").value_or("");
    // The name stands in brackets and may itself contain spaces or brackets, so the first opening
    // and the last closing one mark its ends.
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size())
      continue;
    // The text behind the bracket and its space starts with the state and the parent: from "812
    // (qemu-system-aar) S 790 ..." it reads S and 790.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    Proc p;
    rest >> state >> p.ppid;
    // The prefix is 12 characters long, within the 15 that the kernel keeps of a name, so the cut
    // does not matter. A zombie no longer runs a VM and is not counted.
    p.qemu = stat.substr(open + 1, 12) == "qemu-system-" && state != 'Z';
    procs[std::stol(pid)] = p;
  }
  std::vector<pid_t> out;
  for (const auto& [pid, p] : procs) {
    if (!p.qemu) continue;
    const auto up = procs.find(p.ppid);
    if (p.ppid == parent || (up != procs.end() && up->second.ppid == parent))
      out.push_back(static_cast<pid_t>(pid));
  }
  return out;
}

TEST(Runner, AKilledRunnerTakesItsVmWithIt) {
  // An arm64 Image's header with nothing behind it: the VM runs on, silent.
  if (!dkc::have_program("qemu-system-aarch64")) GTEST_SKIP() << "no qemu-system-aarch64";
  dkc::Spawn s;
  s.argv = {DKC_TOOLS, "run-on-kernel", kernels + "image-arm64-6.1"};
  s.stdout_path = "/dev/null";
  s.stderr_path = "/dev/null";
  dkc::Process runner(s);
  std::vector<pid_t> vms;
  // At most 600 waits of 50 ms, which make the 30 s of the message below.
  for (int i = 0; i < 600 && vms.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    vms = qemu_children(runner.pid());
  }
  ASSERT_EQ(vms.size(), 1U) << "no VM started within 30 s";
  // SIGKILL gives the runner no chance to clean up, so the VM's end cannot come from the runner's
  // own exit path.
  runner.signal(SIGKILL);
  const dkc::Exit e = runner.wait();
  EXPECT_TRUE(e.signalled);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string stat =
        dkc::read_file("/proc/" + std::to_string(vms[0]) + "/stat").value_or("");
    // No stat file means that the process has been reaped; state Z means that it is dead and waits
    // for that. Either counts as gone, within 100 waits of 50 ms, or 5 s.
    gone = stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z";
  }
  EXPECT_TRUE(gone) << "qemu " << vms[0] << " outlived its runner";
  // A VM that did survive is ended here, so a failed test leaves no silent guest running on the
  // machine.
  if (!gone) ::kill(vms[0], SIGKILL);
}

}  // namespace
