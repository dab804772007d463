// SPDX-License-Identifier: GPL-2.0-or-later
// The matrix as a page for a person: one self-contained HTML file, kernels
// down, ABIs across, each cell coloured by its verdict and linked to the
// pair's log (a local run) or job (a lab run).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "matrix/matrix.hpp"
#include "targets/targets.hpp"

namespace dkc {

enum class Verdict { pass, fail, skip, none };

// One ABI of a row.
struct HtmlCell {
  std::string abi;
  Verdict verdict = Verdict::none;
  std::string seconds;  // boot to verdict; empty where unknown
  std::string note;     // why it was skipped or failed, where told
  std::string link;     // a URL: relative (a log beside the page) or http(s) (a job)
};

// One kernel: a (line, flavour) pair and what its boot or job gave.
struct HtmlRow {
  Pair pair;
  std::string release;          // empty where no kernel was fetched
  std::string detail;           // how it booted (arch, boot), shown under the release
  std::string note;             // why the row is skipped or has no verdict
  std::vector<HtmlCell> cells;  // the ABIs its target runs, own first
  // What its cells without a verdict say where whose it is is known ("no
  // verdict (kernel)"); "" for "no verdict".
  std::string no_verdict;
  // The first try's reason where the pair was tried again; "" where not.
  std::string retried;
};

// Text as HTML: & < > " ' escaped, bytes that are not UTF-8 and control
// characters other than tab and newline as U+FFFD.
std::string html_escape(std::string_view text);
// A file's name as a relative URL's path segment: every byte but letters,
// digits and -._~ percent-encoded.
std::string url_segment(std::string_view name);

// The ABIs of every row, each once, in the order they first come.
std::vector<std::string> abi_columns(const std::vector<HtmlRow>& rows);
// The whole page.  A link that is neither relative nor http(s) is left out.
std::string html_page(const std::vector<HtmlRow>& rows, const std::string& heading);

// A local run's row: the cells from the runner's report, or, for a row
// skipped or without a verdict, one per ABI of `abis` (the target's),
// each linked to `link`.
HtmlRow html_row(const PairResult& result, const std::vector<std::string>& abis,
                 const std::string& link);
// What a person reads of a pair's run: its status, the runner's standard
// error and output, then each log the runner kept (a (name, text) each).
std::string pair_log(const PairResult& result,
                     const std::vector<std::pair<std::string, std::string>>& logs);

// The run's page, written atomically to `file`.  A pair with a job_url (a
// lab's) links to its job; a local pair's log (pair_log of the runner's
// kept console.log, boot.log and qemu.log) is written first, to FILE's
// stem + "-logs/", and linked relatively.  The ABIs of a row without a
// report are its flavour's target's.  Throws std::runtime_error.
void write_matrix_page(const std::string& file, const std::vector<PairResult>& results,
                       const Targets& targets, const std::string& heading);

}  // namespace dkc
