// SPDX-License-Identifier: GPL-2.0-or-later
// read-report as a program of its own, for a shell: the reader itself is
// tools/vm/report.cpp, which the VM runner uses in process.
//
// usage: read-report [--follow PID] NONCE < CONSOLE_LOG
#include <string>
#include <vector>

#include "base/tool.hpp"

int main(int argc, char** argv) {
  return dkc::read_report_main(std::vector<std::string>(argv, argv + argc));
}
