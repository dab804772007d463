// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel matrix: the (line, flavour) pairs a run boots, the order they
// are fetched and booted in, the runs of tools/run-on-kernel on a pool of
// threads, and the table and combined KTAP made of what each reported.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/tool.hpp"
#include "vm/outcome.hpp"

namespace dkc {

struct MatrixOptions {
  std::string cache;
  std::string ktap, html;
  bool fetch_only = false, prune = false, all = false, source = false;
  std::vector<std::string> lines, flavours, unpack;
  int jobs = 1;
  bool no_kill_detach = false;
  // qemu: fetch a newer qemu; --qemu Q: what each run boots on (run-on-kernel's --qemu)
  bool fetch_qemu = false;
  // toolchain TARGET...: fetch each target's cross compiler of another suite
  std::vector<std::string> toolchains;
  std::string qemu;
  // --lab: a lavacli identity or a URL; the jobs' device type and files.
  std::string lab, lab_token, lab_device_type = "qemu-{target}", lab_serve = "127.0.0.1", lab_files,
                              lab_dir;
  int lab_copies = 1;  // jobs a pair, for a lab's load
};

// A pair of the matrix: a line and a flavour of the targets.
struct Pair {
  std::string line, flavour;
  std::string name() const { return line + "/" + flavour; }
};

// The order pairs are fetched and booted in, as indices: the slowest boots
// of the last run first (from the times file, "LINE/FLAVOUR SECONDS" a
// line), pairs it does not know before them, so that none of them is left
// to run alone at the end; ties in the pairs' order.
std::vector<std::size_t> boot_order(const std::vector<Pair>& pairs, const std::string& times);
// The times file after a run: this run's times, then the older ones of
// pairs it did not boot.
std::string merge_times(const std::vector<std::pair<std::string, std::string>>& now,
                        const std::string& before);

// What a runner's KTAP says of one boot.
struct BootReport {
  std::string release, arch, seconds, boot;
  std::vector<std::pair<std::string, std::string>> abis;  // ABI, ok / not ok / skip
  std::map<std::string, std::string> notes;  // ABI: a skip's reason, a failure's last line
};
BootReport read_boot_report(const std::string& ktap);

// One pair's end, as the report shows it.
struct PairResult {
  Pair pair;
  std::string arch;     // the flavour's Debian architecture
  std::string skip;     // why the row is skipped, if it is
  std::string image;    // "none" where none was fetched
  int status = 0;       // the runner's: 0, 1, 2 ...
  std::string ktap;     // its standard output
  std::string err;      // its standard error (or the fetch's line)
  std::string job_url;  // on a lab (--lab): the page of the pair's LAVA job; "" in a local run
  std::string keep;     // where the runner kept its logs (--html); "" where it kept none
  // What the run came to, as the runner's --outcome file (or the fetch)
  // told it; none where nothing told it.
  std::optional<Outcome> outcome;
  // Where the pair was run again, the first try's reason (its last line);
  // "" where it ran once.
  std::string retried;
};
struct MatrixReport {
  std::string out;  // the table, a blank line, the combined KTAP
  std::string ktap;
  int status = 0;
};
// A lab's run (on_lab) has a job column: each pair's job_url.
MatrixReport make_report(const std::vector<PairResult>& results, bool on_lab = false);
// The release a row shows: the report's, else the image's name without
// vmlinuz- (or vmlinux-), "none" where none was fetched.
std::string shown_release(const PairResult& result, const BootReport& report);
// The last line of the runner's standard error (or the fetch's).
std::string last_error(const PairResult& result);
// Why a try had no verdict, as a row shows it: the last line of the
// runner (without its name) or of the lab, else the runner's status.
std::string no_verdict_reason(const PairResult& result);

// Whether a pair's end earns it one more try: only a loss of the
// infrastructure's, which tells nothing of the kernel. A pass, a failure
// and a kernel's no verdict would come again.
bool worth_a_second_try(const PairResult& result);
// A pair's end from attempt(1), or from attempt(2) where that end is worth
// a second try and again(it) agrees (it says so, and a stopped run does
// not); the second end is the row's, whatever it is, and keeps the
// first's reason in retried.
PairResult with_second_try(const std::function<PairResult(int)>& attempt,
                           const std::function<bool(const PairResult&)>& again);
// The progress line of a pair tried again: "6.1/amd64: second try: REASON; HOW".
std::string second_try_line(const Pair& pair, const std::string& reason, const std::string& how);

// A pair without a verdict, in words: whose it is where that is known
// ("no verdict (kernel)", "no verdict (infrastructure)"), else "no verdict".
std::string no_verdict_words(const PairResult& result);

}  // namespace dkc
