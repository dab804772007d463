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
  // Its manual page (roff), from the same declarations as its --help.
  std::string (*page)(const char* name, const char* summary);
};

// Bad input or a missing dependency: the tool prints "NAME: what" on
// standard error and exits with the status (2, or 125 under --bisect).
struct Fail : std::runtime_error {
  Fail(const std::string& what, int status = 2) : std::runtime_error(what), status(status) {}
  int status;
};

// The tools of the program and their pages, each defined by its file in
// cli/.
int targets_main(const Args& args);
std::string targets_page(const char* name, const char* summary);
int build_abi_main(const Args& args);
std::string build_abi_page(const char* name, const char* summary);
int read_report_main(const Args& args);
std::string read_report_page(const char* name, const char* summary);
int run_on_kernel_main(const Args& args);
std::string run_on_kernel_page(const char* name, const char* summary);
int lava_job_main(const Args& args);
std::string lava_job_page(const char* name, const char* summary);
int lava_run_local_main(const Args& args);
std::string lava_run_local_page(const char* name, const char* summary);
int lava_devices_main(const Args& args);
std::string lava_devices_page(const char* name, const char* summary);
int lava_lab_main(const Args& args);
std::string lava_lab_page(const char* name, const char* summary);
int kernel_matrix_main(const Args& args);
std::string kernel_matrix_page(const char* name, const char* summary);
int build_kernel_main(const Args& args);
std::string build_kernel_page(const char* name, const char* summary);

}  // namespace dkc
