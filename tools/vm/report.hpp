// SPDX-License-Identifier: GPL-2.0-or-later
// The VM init's report, read out of the console it shares with the kernel:
// only frames with the run's nonce count, each in sequence and with its CRC
// (tools/guest/report_frame.hpp); the kernel's own lines, whatever they say, are
// passed over.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace dkc {

class ReportReader {
 public:
  enum class State { more, done, damaged };
  explicit ReportReader(std::string nonce);

  // Takes console bytes as they come; lines are split here, a frame may
  // follow an unfinished kernel line on the same line.
  State feed(const char* data, std::size_t size);
  // The console's end: a last line without its newline counts too.
  State finish();
  State state() const { return state_; }
  // The report lines, unframed ("DKC TEXT" without the "DKC ").
  const std::vector<std::string>& lines() const { return lines_; }
  // Why the report is damaged.
  const std::string& error() const { return error_; }
  // Whether a frame "release ..." came: the init ran.
  bool reached_init() const;

 private:
  State take(std::string line);
  std::string nonce_;
  std::string mark_;
  unsigned long next_ = 0;
  std::string pending_;
  std::vector<std::string> lines_;
  std::string error_;
  State state_ = State::more;
};

// The reader as a program: the console log on standard input, the report's
// lines on standard output; with follow (a VM's pid, 0 for none) read as it
// grows until the report's end or the VM's.  0 every frame checked out, 1
// (the reason on standard error) a frame is spoilt or missing.
int read_report(const std::string& nonce, pid_t follow);

}  // namespace dkc
