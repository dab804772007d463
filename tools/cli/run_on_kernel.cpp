// SPDX-License-Identifier: GPL-2.0-or-later
// tools/run-on-kernel's command line.
#include "vm/run_on_kernel.hpp"

#include <algorithm>

#include "base/sys.hpp"
#include "base/tool.hpp"
#include "cli/command.hpp"

namespace dkc {

namespace {

// Describes the options of a kernel run, fills a RunOptions from them and passes it to
// run_on_kernel. One description serves parsing, the usage line and the manual page, so the three
// cannot differ. Options write directly into o, which is why defaults are set before parsing and
// the object must not move afterwards. There are two forms, an image to boot or a tree to build
// first, and add_build supplies the options of the second. Whether the run is under git bisect
// must be known at construction, since it decides the status for bad input.
struct CommandLine {
  RunOptions o;
  cli::Command c{"tools/run-on-kernel",
                 "Boots a kernel image in qemu, on the machine of its target (told by the "
                 "image's header), with an init that runs the check in each of the target's "
                 "ABIs, and prints the check's KTAP report on standard output; progress and "
                 "errors go to standard error."};
  explicit CommandLine(bool bisect);
  void add_build();
};

CommandLine::CommandLine(bool bisect) {
  // Defaults go in before the options are bound; a field whose option is not given keeps the value
  // set here.
  o.cache = default_cache_dir();
  o.bisect = bisect;
  // git bisect run takes 125 as "skip this commit", while 2 would mark the commit bad. The status
  // is therefore chosen before any option can be refused.
  c.status = bisect ? 125 : 2;
  CLI::App& a = c.app;
  a.add_flag("--boot-image", o.print_boot,
             "print the file that qemu would boot (the inflated kernel where there is one) and "
             "run nothing, for a LAVA job");
  a.add_flag("--kvm", o.kvm, "use KVM instead of software emulation");
  cli::positive(a.add_option("--timeout", o.timeout,
                             "give up on a VM that has not powered off after S seconds (default "
                             "120, plus a second for each repeated run)")
                    ->type_name("S"),
                "needs a whole number", "needs a number above 0");
  a.add_flag("--no-kill-detach", o.fault,
             "run the checks with detaches that name SIGKILL turned into no-ops, as on a kernel "
             "that does not kill");
  a.add_option("--abi", o.abi,
               "which builds of the check to run (default: the ABIs of the kernel's row)")
      ->type_name("A[,A...]");
  cli::positive(a.add_option("--repeat", o.repeat, "run each build's check N times in the one boot")
                    ->type_name("N"),
                "needs a whole number", "needs a number above 0");
  cli::positive(
      a.add_option("--smp", o.smp, "the VM's CPUs (default: what the machine can start, 2 on most)")
          ->type_name("N"),
      "needs a whole number", "needs a number above 0");
  a.add_option("--machine", o.machine,
               "boot on machine M of the targets file's machine table (loongson3, virt-16k, "
               "raspi0, ...), for a kernel whose header does not tell it (default: the one the "
               "header names, else the row's own)")
      ->type_name("M");
  a.add_option("--dtb", o.dtb,
               "the device tree to boot with (default: the machine's, from beside the image)")
      ->type_name("FILE");
  // CLI11 reads DKC_QEMU only when --qemu is absent, so the command line wins over the
  // environment.
  a.add_option("--qemu", o.qemu,
               "the qemu to boot on: system (the default: the one on PATH), a version the cache "
               "holds (10 or 10.0.2, the newest that matches; tools/kernel-matrix qemu fetches "
               "it) or the folder of an unpacked qemu; DKC_QEMU in the environment sets the "
               "default")
      ->type_name("Q")
      ->envname("DKC_QEMU");
  a.add_flag("--bisect", o.bisect, "no verdict exits 125, so that git bisect run skips it");
  a.add_flag("--no-pvh", o.no_pvh, "boot the bzImage even where a PVH entry is there");
  a.add_option("--cache", o.cache,
               "where inflated kernels are kept (default: "
               "${XDG_CACHE_HOME:-$HOME/.cache}/detach-kill-check)")
      ->type_name("DIR");
  a.add_option("--keep", o.keep, "keep the VM's console log and report in DIR")->type_name("DIR");
  a.add_option("KERNEL_IMAGE", o.kernel, "the kernel to boot")->type_name("KERNEL_IMAGE");
  // For the program that started the run: whose a no verdict is.
  a.add_option("--outcome", o.outcome, "write the run's outcome to FILE")
      ->type_name("FILE")
      ->group(cli::hidden);
  add_build();
  // CLI11 refuses a repeated single-value option by default. With this policy the last one counts,
  // so "--smp 2 --smp 4" gives 4 and a wrapper's options can be overridden by appending. The loop
  // has to follow add_build, or the options of the second form would keep the default policy.
  for (CLI::Option* opt : a.get_options())
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  c.sections = {{"EXIT STATUS",
                 "0 every check passed, 1 a check failed, 2 no verdict (125 instead with "
                 "--bisect, bad input included), 130 interrupted."},
                {"EXAMPLES",
                 "  tools/run-on-kernel /boot/vmlinuz-$(uname -r)\n"
                 "  tools/run-on-kernel --kvm --repeat 20 bzImage\n"
                 "  git bisect run tools/run-on-kernel --bisect --build ."}};
}

// The second form: a tree built by tools/build-kernel, then booted.
void CommandLine::add_build() {
  CLI::App& a = c.app;
  a.add_option("--build", o.src,
               "build the kernel tree SRC with tools/build-kernel (which takes --target, "
               "--config and -j) and boot that; under --bisect a failed build exits 125")
      ->type_name("SRC");
  a.add_option("--target", o.target, "with --build: the target to build for (default x86_64)")
      ->type_name("T");
  a.add_option(
       "--config", o.config,
       "with --build: minimal (default), defconfig or a .config file, as tools/build-kernel "
       "takes it")
      ->type_name("C");
  a.add_option("-j", o.jobs, "with --build: make's jobs (default: the cores)")->type_name("N");
  // Names the very options added above; one added to or taken from this form has to change here as
  // well.
  c.alternative = {"--build", "--target", "--config", "-j"};
}

const std::string& usage_line() {
  // The string is static so that the pointer taken from it below stays valid until the program
  // ends; the CommandLine it is made from is gone after this statement.
  static const std::string line = CommandLine(false).c.usage();
  return line;
}

}  // namespace

// Filled by dynamic initialization, before main. Code running from main on can rely on it, but a
// static initializer in another file may run earlier and find it null.
const char* const run_on_kernel_usage = usage_line().c_str();

// args must hold at least the tool's name, as the search starts behind it. The plain search finds
// "--bisect" wherever it stands, even after an option that parsing will refuse: "--smp 0 --bisect"
// already has 125 as its error status when "--smp 0" is read.
int run_on_kernel_main(const Args& args) {
  // Known before the options are read: a bad one is a skip for git bisect
  // too.
  CommandLine line(std::find(args.begin() + 1, args.end(), "--bisect") != args.end());
  if (!line.c.parse(args)) return 0;
  // Comes after parsing, so that a command line that ends there leaves signal handling untouched,
  // and before the run, so that the whole of it is covered.
  stop_on_signals();
  return run_on_kernel(line.o);
}

std::string run_on_kernel_page(const char* name, const char* summary) {
  return CommandLine(false).c.manual(name, summary);
}

}  // namespace dkc
