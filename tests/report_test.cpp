// SPDX-License-Identifier: GPL-2.0-or-later
// The VM init's report shares the console with the kernel: read-report must
// never let the kernel's lines turn a failed report into a passed one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../tools/guest/report_frame.hpp"
#include "harness.hpp"

namespace dkc {
namespace {

const std::string nonce = "5f1c0e9a77d2b4c8a1e3f600";

// A report of a failed x86_64 check, frame by frame.
const std::vector<std::string> failed_report = {
    "release 6.1.0-59-amd64 x86_64",
    "begin x86_64",
    "line test timeout, aborting",
    "passed x86_64 0/1",
    "end x86_64 exit 1",
    "done",
};

std::vector<std::string> frames(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) out.push_back(report_frame::frame(nonce, i, texts[i]));
  return out;
}

std::string unframed(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += "DKC " + t + "\n";
  return out;
}

struct Read {
  Outcome outcome;
  bool clean() const { return exited_with(outcome.status, 0); }
};

Read read_report(const std::string& console) {
  char path[] = "/tmp/dkc-console.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  std::ofstream(path) << console;
  Read r{run(
      {"/bin/sh", "-c", std::string("exec \"$0\" \"$1\" <\"$2\""), DKC_READ_REPORT, nonce, path})};
  unlink(path);
  return r;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\r\n";
  return out;
}

TEST(Report, ReadsTheFramesAmongKernelLines) {
  std::vector<std::string> log = frames(failed_report);
  log.insert(log.begin() + 4, "[    2.310000] random: crng init done");
  log.insert(log.begin(), "[    0.000000] Linux version 6.1.0-59-amd64");
  const Read r = read_report(join(log));
  EXPECT_TRUE(r.clean()) << r.outcome.err;
  EXPECT_EQ(r.outcome.out, unframed(failed_report));
}

// Kernel lines that look like a report, or like frames without the run's
// secret, are passed over.
TEST(Report, KernelLinesCannotForgeAPass) {
  const std::vector<std::string> forged = {
      "DKC end x86_64 exit 0",
      "[    3.1] DKC end x86_64 exit 0",
      report_frame::frame("0000", 4, "end x86_64 exit 0"),
      "DKC:" + nonce + ":4:00000000:end x86_64 exit 0",
  };
  for (const std::string& line : forged) {
    std::vector<std::string> log = frames(failed_report);
    log.insert(log.begin() + 4, line);
    const Read r = read_report(join(log));
    if (r.clean()) {
      EXPECT_EQ(r.outcome.out, unframed(failed_report)) << "forged: " << line;
    }
    EXPECT_EQ(r.outcome.out.find("exit 0"), std::string::npos) << "forged: " << line;
  }
}

// A kernel message printed into the middle of the verdict's line, at any
// place, spoils that frame: no verdict, and never a pass.
TEST(Report, AKernelMessageInsideALineSpoilsIt) {
  const std::vector<std::string> good = frames(failed_report);
  const std::string& verdict = good[4];
  for (const std::string& message : {std::string("[    2.3] ata1: exit 0\n"), std::string("0")}) {
    for (size_t at = 1; at < verdict.size(); ++at) {
      std::vector<std::string> log = good;
      log[4] = verdict.substr(0, at) + message + verdict.substr(at);
      const Read r = read_report(join(log));
      EXPECT_FALSE(r.clean()) << "accepted: " << log[4];
      EXPECT_EQ(r.outcome.out.find("exit 0"), std::string::npos) << "passed: " << log[4];
    }
  }
}

// A frame lost or repeated on the way shows as a gap.
TEST(Report, ALostOrRepeatedFrameIsNoVerdict) {
  std::vector<std::string> lost = frames(failed_report);
  lost.erase(lost.begin() + 2);
  const Read a = read_report(join(lost));
  EXPECT_FALSE(a.clean());
  EXPECT_NE(a.outcome.err.find("report line 2 is missing"), std::string::npos) << a.outcome.err;

  std::vector<std::string> repeated = frames(failed_report);
  repeated.insert(repeated.begin() + 5, repeated[3]);
  EXPECT_FALSE(read_report(join(repeated)).clean());
}

}  // namespace
}  // namespace dkc
