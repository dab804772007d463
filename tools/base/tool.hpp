// SPDX-License-Identifier: GPL-2.0-or-later
// What every tool of the program shares: its entry in the program's table,
// and the one line that bad input gets.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace dkc {

// The tool's arguments, its own name first (run-on-kernel, ...).
using Args = std::vector<std::string>;

struct Tool {
  const char* name;
  const char* summary;
  int (*main)(const Args& args);
};

// Bad input or a missing dependency: the tool prints "NAME: what" on
// standard error and exits with the status (2, or 125 under --bisect).
struct Fail : std::runtime_error {
  Fail(const std::string& what, int status = 2) : std::runtime_error(what), status(status) {}
  int status;
};

// The tools of the program, each defined by its module.
int targets_main(const Args& args);
int build_abi_main(const Args& args);
int read_report_main(const Args& args);
int run_on_kernel_main(const Args& args);
int lava_job_main(const Args& args);
int lava_run_local_main(const Args& args);
int lava_devices_main(const Args& args);
int lava_lab_main(const Args& args);
int kernel_matrix_main(const Args& args);
int build_kernel_main(const Args& args);

}  // namespace dkc
