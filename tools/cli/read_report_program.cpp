// SPDX-License-Identifier: GPL-2.0-or-later
// read-report: reads a VM's console log on standard input and prints the
// init's report lines, unframed ("DKC TEXT"), on standard output.  Only
// frames with the run's nonce count; the kernel's own lines, whatever they
// say, are passed over.  Exit status 0 when every frame checked out and none
// is missing, 1 (with the reason on standard error) when a frame is spoilt
// or out of order: such a report gives no verdict.
//
// With --follow PID the log is read as it grows, until the report's last
// frame ("DKC done") or until process PID (the VM) has ended.
//
// usage: read-report [--follow PID] NONCE < CONSOLE_LOG
//
// The reader itself is the tools' module tools/vm/report.cpp, which the VM
// runner uses in process; this program is it for a shell.
#include <string>
#include <vector>

#include "vm/report.hpp"

int main(int argc, char** argv) {
  return dkc::read_report_main(std::vector<std::string>(argv, argv + argc));
}
