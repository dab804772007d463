// SPDX-License-Identifier: GPL-2.0-or-later
// tools/run-on-kernel's command line.
#include "vm/run_on_kernel.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>

#include "base/sys.hpp"
#include "base/tool.hpp"

namespace dkc {

namespace {

const char* const usage_text =
    "usage: tools/run-on-kernel [OPTION...] KERNEL_IMAGE\n"
    "       tools/run-on-kernel [OPTION...] --build SRC [--target T] [--config C] [-j N]\n"
    "  --build SRC       build the kernel tree SRC with tools/build-kernel (which\n"
    "                    takes --target, --config and -j) and boot that; under\n"
    "                    --bisect a failed build exits 125\n"
    "  --kvm             use KVM instead of software emulation\n"
    "  --timeout S       give up on a VM that has not powered off after S seconds\n"
    "                    (default 120, plus a second for each repeated run)\n"
    "  --no-kill-detach  run the checks with detaches that name SIGKILL turned\n"
    "                    into no-ops, as on a kernel that does not kill\n"
    "  --abi A[,A...]    which builds of the check to run (default: the ABIs of\n"
    "                    the kernel's row)\n"
    "  --repeat N        run each build's check N times in the one boot\n"
    "  --smp N           the VM's CPUs (default: what the machine can start,\n"
    "                    2 on most)\n"
    "  --machine M       boot on machine M of the targets file's machine table\n"
    "                    (loongson3, virt-16k, raspi0, ...), for a kernel whose\n"
    "                    header does not tell it (default: the one the header\n"
    "                    names, else the row's own)\n"
    "  --dtb FILE        the device tree to boot with (default: the machine's,\n"
    "                    from beside the image)\n"
    "  --bisect          no verdict exits 125, so that git bisect run skips it\n"
    "  --no-pvh          boot the bzImage even where a PVH entry is there\n"
    "  --cache DIR       where inflated kernels are kept\n"
    "                    (default: ${XDG_CACHE_HOME:-$HOME/.cache}/detach-kill-check)\n"
    "  --keep DIR        keep the VM's console log and report in DIR\n"
    "  --boot-image      print the file that qemu would boot (the inflated kernel\n"
    "                    where there is one) and run nothing, for a LAVA job\n";

}  // namespace

const char* const run_on_kernel_usage =
    "usage: tools/run-on-kernel [--boot-image] [--kvm] [--timeout S] [--no-kill-detach] [--abi "
    "A[,A...]] [--repeat N] [--smp N] [--machine M] [--dtb FILE] [--bisect] [--no-pvh] [--cache "
    "DIR] [--keep DIR] KERNEL_IMAGE | --build SRC [--target T] [--config C] [-j N]";

namespace {

bool whole_number(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

int run_on_kernel_main(const Args& args) {
  RunOptions o;
  o.cache = default_cache_dir();
  // Known before the options are read: a bad one is a skip for git bisect
  // too.
  o.bisect = std::find(args.begin() + 1, args.end(), "--bisect") != args.end();
  const auto die = [&](const std::string& what) { return Fail(what, o.bisect ? 125 : 2); };
  std::string timeout, repeat, smp;
  std::vector<std::string> kernel;
  CLI::App app;
  app.set_help_flag();
  bool help = false;
  app.add_flag("-h,--help", help);
  app.add_flag("--kvm", o.kvm);
  app.add_flag("--no-kill-detach", o.fault);
  app.add_flag("--bisect", o.bisect);
  app.add_flag("--no-pvh", o.no_pvh);
  app.add_flag("--boot-image", o.print_boot);
  for (auto [name, value] :
       std::initializer_list<std::pair<const char*, std::string*>>{{"--timeout", &timeout},
                                                                   {"--abi", &o.abi},
                                                                   {"--keep", &o.keep},
                                                                   {"--repeat", &repeat},
                                                                   {"--smp", &smp},
                                                                   {"--cache", &o.cache},
                                                                   {"--build", &o.src},
                                                                   {"--target", &o.target},
                                                                   {"--config", &o.config},
                                                                   {"-j", &o.jobs},
                                                                   {"--machine", &o.machine},
                                                                   {"--dtb", &o.dtb},
                                                                   {"--outcome", &o.outcome}})
    app.add_option(name, *value)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("kernel", kernel);
  app.allow_extras(false);
  app.positionals_at_end(false);
  try {
    app.parse(std::vector<std::string>(args.rbegin(), args.rend() - 1));
  } catch (const CLI::ParseError&) {
    if (help) {
      std::cout << usage_text;
      return 0;
    }
    throw die(run_on_kernel_usage);
  }
  if (help) {
    std::cout << usage_text;
    return 0;
  }
  for (auto [value, name] : {std::pair<std::string*, const char*>{&timeout, "--timeout"},
                             {&repeat, "--repeat"},
                             {&smp, "--smp"}}) {
    if (app.count(name) == 0) continue;
    if (!whole_number(*value)) throw die(std::string(name) + " needs a whole number");
    if (std::stol(*value) <= 0) throw die(std::string(name) + " needs a number above 0");
  }
  if (!timeout.empty()) o.timeout = std::stol(timeout);
  if (!repeat.empty()) o.repeat = std::stoi(repeat);
  if (!smp.empty()) o.smp = std::stoi(smp);
  if (kernel.size() > 1) throw die(run_on_kernel_usage);
  if (!kernel.empty()) o.kernel = kernel[0];
  stop_on_signals();
  return run_on_kernel(o);
}

}  // namespace dkc
