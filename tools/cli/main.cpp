// SPDX-License-Identifier: GPL-2.0-or-later
// The tools beside the check, one program: "dkc-tools TOOL ARGS...", which
// tools/TOOL runs.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "base/layout.hpp"
#include "base/tool.hpp"
#include "cli/command.hpp"

namespace {

// Runs the tool named by the first argument, and prints usage or manual pages, all from this one
// table. A row ties a tool's name and summary to the function that runs it and the one that
// renders its page, so a new row is enough for dispatch, the usage list and the "dkc" page alike.
// main settles the installed naming first, then looks for "man", then for an exact name match. A
// tool's return value becomes the exit status; exceptions are turned into a message and a status
// there.
const dkc::Tool tools[] = {
    {"targets", "load and check the targets, query them, generate what follows from them",
     dkc::targets_main, dkc::targets_page},
    {"build-abi", "build one ABI's programs of the check into build/tools/NAME",
     dkc::build_abi_main, dkc::build_abi_page},
    {"read-report", "take the init's report out of a VM's console log", dkc::read_report_main,
     dkc::read_report_page},
    {"run-on-kernel", "boot a kernel in qemu and run the check in each of its ABIs",
     dkc::run_on_kernel_main, dkc::run_on_kernel_page},
    {"lava-job", "write the LAVA job of a kernel, with its ramdisk", dkc::lava_job_main,
     dkc::lava_job_page},
    {"lava-run-local", "run a LAVA job here with lava-run and tell its verdict",
     dkc::lava_run_local_main, dkc::lava_run_local_page},
    {"lava-devices", "render lava/devices from LAVA's own qemu template", dkc::lava_devices_main,
     dkc::lava_devices_page},
    {"lava-lab", "start, stop or show a LAVA lab on this machine", dkc::lava_lab_main,
     dkc::lava_lab_page},
    {"kernel-matrix", "fetch Debian's kernels of every target and boot each",
     dkc::kernel_matrix_main, dkc::kernel_matrix_page},
    {"build-kernel", "build a kernel tree for a target, out of tree", dkc::build_kernel_main,
     dkc::build_kernel_page},
};

int usage() {
  std::fprintf(stderr, "usage: %s TOOL [ARG...]\n", dkc::layout().installed ? "dkc" : "dkc-tools");
  for (const auto& t : tools) std::fprintf(stderr, "  %-16s %s\n", t.name, t.summary);
  return 2;
}

// "man [--installed] TOOL": the tool's manual page, for the build; not
// listed.  Installed, the page is dkc-TOOL(1) and names "dkc TOOL".
int page(int argc, char** argv) {
  // argv[2] is read only once argc is known to be 4, so a bare "man" falls through to the usage
  // text at the end.
  const bool installed = argc == 4 && std::strcmp(argv[2], "--installed") == 0;
  if (installed) dkc::cli::installed_names = true;
  if (installed && std::strcmp(argv[3], "dkc") == 0) {
    std::string out =
        ".TH DKC 1 \"\" \"detach\\-kill\\-check\" \"detach\\-kill\\-check tools\"\n.ad l\n.nh\n"
        ".SH NAME\ndkc \\- the tools of detach\\-kill\\-check, one command\n"
        ".SH SYNOPSIS\ndkc TOOL [ARG...]\n.SH DESCRIPTION\n"
        "Runs the check on other kernels: in qemu, on Debian's kernels of every target, on a "
        "kernel tree, and on LAVA. Each tool has its page, dkc\\-TOOL(1), and its \\-\\-help.\n"
        ".SH TOOLS\n";
    for (const auto& t : tools)
      out += std::string(".TP\n.B ") + t.name + "\n" + t.summary + " (dkc\\-" + t.name + "(1))\n";
    std::fputs(out.c_str(), stdout);
    return 0;
  }
  // The name is the last argument in both forms, and the count must fit the form: "man targets"
  // has argc 3, "man --installed targets" has 4. "man --installed" alone has 3, takes
  // "--installed" for a name and matches no row.
  for (const auto& t : tools)
    if (argc == (installed ? 4 : 3) && std::strcmp(argv[argc - 1], t.name) == 0) {
      const std::string name = installed ? std::string("dkc-") + t.name : t.name;
      std::fputs(t.page(name.c_str(), t.summary).c_str(), stdout);
      return 0;
    }
  std::fputs("usage: dkc-tools man [--installed] TOOL\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  dkc::cli::installed_names = dkc::layout().installed;
  if (argc < 2) return usage();
  if (std::strcmp(argv[1], "man") == 0) return page(argc, argv);
  for (const auto& t : tools) {
    if (std::strcmp(argv[1], t.name) != 0) continue;
    // The list starts at the tool's own name, which stands where argv[0] would; the tools' options
    // begin at index 1.
    dkc::Args args(argv + 1, argv + argc);
    try {
      return t.main(args);
    } catch (const dkc::Fail& e) {
      // A Fail brings its own exit status, which a tool can use to tell kinds of failure apart;
      // other exceptions end with 2.
      std::fprintf(stderr, "%s: %s\n", t.name, e.what());
      return e.status;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", t.name, e.what());
      return 2;
    }
  }
  std::fprintf(stderr, "dkc-tools: no tool %s\n", argv[1]);
  return usage();
}
