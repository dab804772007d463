// SPDX-License-Identifier: GPL-2.0-or-later
// The tools beside the check, one program: "dkc-tools TOOL ARGS...", which
// tools/TOOL runs.
#include <cstdio>
#include <cstring>
#include <exception>

#include "base/tool.hpp"

namespace {

const dkc::Tool tools[] = {
    {"targets", "load and check the targets, query them, generate what follows from them",
     dkc::targets_main},
    {"build-abi", "build one ABI's programs of the check into build/tools/NAME",
     dkc::build_abi_main},
    {"read-report", "take the init's report out of a VM's console log", dkc::read_report_main},
    {"run-on-kernel", "boot a kernel in qemu and run the check in each of its ABIs",
     dkc::run_on_kernel_main},
    {"lava-job", "write the LAVA job of a kernel, with its ramdisk", dkc::lava_job_main},
    {"lava-run-local", "run a LAVA job here with lava-run and tell its verdict",
     dkc::lava_run_local_main},
    {"lava-devices", "render lava/devices from LAVA's own qemu template", dkc::lava_devices_main},
    {"lava-lab", "start, stop or show a LAVA lab on this machine", dkc::lava_lab_main},
    {"kernel-matrix", "fetch Debian's kernels of every target and boot each",
     dkc::kernel_matrix_main},
    {"build-kernel", "build a kernel tree for a target, out of tree", dkc::build_kernel_main},
};

int usage() {
  std::fputs("usage: dkc-tools TOOL [ARG...]\n", stderr);
  for (const auto& t : tools) std::fprintf(stderr, "  %-16s %s\n", t.name, t.summary);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  for (const auto& t : tools) {
    if (std::strcmp(argv[1], t.name) != 0) continue;
    dkc::Args args(argv + 1, argv + argc);
    try {
      return t.main(args);
    } catch (const dkc::Fail& e) {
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
