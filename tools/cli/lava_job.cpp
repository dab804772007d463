// SPDX-License-Identifier: GPL-2.0-or-later
// tools/lava-job's command line: the LAVA job of a kernel, with the
// ramdisk it boots.
#include <cstdio>
#include <sstream>

#include "base/tool.hpp"
#include "cli/command.hpp"
#include "lava/job.hpp"
#include "targets/targets.hpp"

namespace dkc {

namespace {

// Only these characters, at least one of them.
std::string only(const std::string& value, const std::string& chars, const std::string& why) {
  // An empty value is tested by itself, because find_first_not_of finds nothing wrong in it. The
  // result is the complaint, or "" for a good value, which is the form the other option checks
  // here answer in too.
  return value.empty() || value.find_first_not_of(chars) != std::string::npos ? why : "";
}

// Shared by --console, which adds a comma to it, and --device-type, which adds an underscore, a
// dot and a dash.
const char* const alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The ABIs of --abi A[,A...]; "both" is what the x86-only job took for
// x86_64 and i386.
std::vector<std::string> abis_of(const std::string& value) {
  // Only the whole value counts: in "both,i386" the word both is looked up as a target like its
  // neighbour.
  if (value == "both") return {"x86_64", "i386"};
  std::vector<std::string> out;
  std::string word;
  for (std::istringstream in(value); std::getline(in, word, ',');)
    if (!word.empty()) out.push_back(word);
  // Empty words are dropped, so "x86_64,,i386" gives two names, and "" or "," gives an empty list,
  // the same as no --abi at all.
  return out;
}

struct CommandLine {
  // Loaded before the constructor's body runs, since the checks of --target and --abi look names
  // up in it. Those checks hold the object's address, so a CommandLine must stay where it was
  // built for as long as it parses.
  const Targets targets = Targets::load(Targets::default_dir());
  JobOptions o;
  // The text of --abi as typed. The parse only checks it; lava_job_main splits it into the
  // request's list afterwards.
  std::string abi;
  cli::Command c{"tools/lava-job",
                 "Writes the LAVA job that boots a kernel image on its target's qemu device "
                 "with a ramdisk of busybox and the builds of the check, and runs the check in "
                 "each ABI as a test case.  The ramdisk goes into the out folder, the job (YAML) "
                 "to standard output."};
  CommandLine();
  void minutes(const char* name, int& value, const std::string& description);
  void add_files();
};

// CLI11 keeps a reference to value and writes it during the parse, so it has to be a member that
// lives that long, not a local of the caller. Without the option the value stays as JobOptions set
// it.
void CommandLine::minutes(const char* name, int& value, const std::string& description) {
  cli::positive(c.app.add_option(name, value, description)->type_name("M"),
                "needs a whole number of minutes above 0");
}

CommandLine::CommandLine() {
  CLI::App& a = c.app;
  JobRequest& r = o.request;
  cli::refuse(
      a.add_option("--target", o.target, "the kernel's target (default: told by its header)")
          ->type_name("T"),
      [this](const std::string& v) {
        return targets.find(v) ? ""
                               : "--target: unknown target '" + v + "' (" + targets.names() + ")";
      });
  a.add_option("--name", r.name, "the job's name (default: detach-kill-check on RELEASE)")
      ->type_name("NAME");
  cli::refuse(a.add_option("--abi", abi,
                           "which builds of the check to run (default: the ABIs of the kernel's "
                           "row)")
                  ->type_name("A[,A...]"),
              [this](const std::string& v) -> std::string {
                // The first unknown word ends the check and is the one named: with "i386,foo,bar"
                // the complaint is about foo. A value without words passes and leaves the default
                // in force.
                for (const auto& w : abis_of(v))
                  if (!targets.find(w))
                    return "--abi: no target " + w + " (" + targets.names() + ")";
                return "";
              });
  cli::positive(a.add_option("--repeat", r.repeat,
                             "run each build's check N times (the first failure ends them)")
                    ->type_name("N"),
                "needs a whole number above 0");
  cli::refuse(a.add_option("--console", r.console, "the kernel console (default: the row's)")
                  ->type_name("DEV"),
              [](const std::string& v) {
                // The comma lets a console carry its settings, as in "ttyS0,115200"; a space or a
                // slash is refused, so the full path of a device is too.
                return only(v, std::string(alnum) + ",",
                            "--console takes a device name such as ttyS0");
              });
  minutes("--job-timeout", r.job_minutes,
          "minutes for the whole job (default: the sum of the others and 3)");
  minutes("--boot-timeout", r.boot_minutes, "minutes to the shell prompt (default: the row's)");
  minutes("--test-timeout", r.test_minutes,
          "minutes for the test action (default: one, and one more for every 30 runs of a check)");
  a.add_flag("--no-kill-detach", r.no_kill_detach,
             "run the checks with detaches that name SIGKILL turned into no-ops, to see every "
             "case fail");
  cli::refuse(a.add_option("--from-git", r.git,
                           "take lava/detach-kill-check.yaml from the git repository REPO, as a "
                           "lab does, not inline")
                  ->type_name("REPO"),
              [](const std::string& v) {
                return v.empty() ? std::string("--from-git needs a repository") : "";
              });
  add_files();
}

// Where the job's files go, and how it fetches them.
void CommandLine::add_files() {
  CLI::App& a = c.app;
  a.add_option("--out", o.out, "where the ramdisk goes (default build/lava)")->type_name("DIR");
  cli::refuse(a.add_option("--device-type", o.device_type,
                           "the job's device type (default qemu, the device of lava-run-local; a "
                           "lab names its own, such as qemu-x86_64 on tools/lava-lab's)")
                  ->type_name("TYPE"),
              [](const std::string& v) {
                // A name as LAVA's device types have them.
                return only(v, std::string(alnum) + "_.-",
                            "--device-type takes a LAVA device type name such as qemu-x86_64");
              });
  cli::refuse(a.add_option("--url-base", o.url_base,
                           "the job fetches its files from URL/FILE, not file://: the kernel "
                           "qemu boots is linked (or copied) into --out beside the ramdisk, and "
                           "whatever serves --out at URL serves them both")
                  ->type_name("URL"),
              [](const std::string& v) {
                // rfind with position 0 tests the start of the text only. The match is exact in
                // case, so a scheme in capitals is refused.
                return v.rfind("http://", 0) != 0 && v.rfind("https://", 0) != 0
                           ? std::string("--url-base takes an http:// or https:// URL")
                           : "";
              });
  a.add_option("KERNEL_IMAGE", o.kernel, "the kernel the job boots")
      ->required()
      ->type_name("KERNEL_IMAGE");
  // This has to come after the last add_option, here and in the constructor, because it changes
  // only the options that exist by now. One added later would keep CLI11's default, which refuses
  // a repeated option; with TakeLast, "--repeat 2 --repeat 5" means 5.
  for (CLI::Option* opt : a.get_options())
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  c.sections = {{"EXAMPLES",
                 "  tools/lava-job /boot/vmlinuz-$(uname -r) >job.yaml\n"
                 "  tools/lava-run-local job.yaml"}};
}

}  // namespace

int lava_job_main(const Args& args) {
  CommandLine line;
  if (!line.c.parse(args)) return 0;
  // By now the parse has checked the words, so each of them names a target.
  line.o.request.abis = abis_of(line.abi);
  // The whole text is made before a byte is printed, so when lava_job throws, standard output
  // holds no half-written job.
  std::fputs(lava_job(line.targets, line.o).c_str(), stdout);
  return 0;
}

// The page comes from the same option declarations as the parse, so a new option shows up in both.
// It also means that the targets are loaded just to print the page.
std::string lava_job_page(const char* name, const char* summary) {
  return CommandLine().c.manual(name, summary);
}

}  // namespace dkc
