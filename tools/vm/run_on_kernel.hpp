// SPDX-License-Identifier: GPL-2.0-or-later
// The VM runner: boots a kernel image and prints the KTAP verdict of the
// check in each of its ABIs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "targets/targets.hpp"
#include "vm/verdict.hpp"

namespace dkc {

// What a run is asked to do, as its command line said it.
struct RunOptions {
  std::string kernel;  // the image; "" with src
  bool print_boot = false, kvm = false, fault = false, bisect = false, no_pvh = false;
  std::optional<long> timeout;
  std::optional<int> repeat, smp;
  std::string keep, machine, dtb, cache, abi;
  std::string qemu;  // --qemu: "" or system, a version the cache holds, a folder
  // --build: the tree, and what goes to tools/build-kernel with it
  std::string src, target, config, jobs;
  // --outcome FILE: the run's outcome written there (vm/diagnosis.hpp)
  std::string outcome;
};

// The usage line that bad input gets.
extern const char* const run_on_kernel_usage;

// Boots the kernel and prints its KTAP report: 0 every check passed, 1 one
// failed, 130 interrupted; no verdict is a Fail.
int run_on_kernel(const RunOptions& options);

// What --boot-image prints: the file qemu boots of the kernel (the PVH
// kernel inflated into the cache where the target boots one); a Fail with
// the runner's reason otherwise. For a program that writes many jobs in
// one process.
std::string boot_image(const std::string& kernel, const Targets& targets, const std::string& cache);

// SIGINT, SIGTERM and SIGHUP end a run, its VM with it.
void stop_on_signals();

}  // namespace dkc
