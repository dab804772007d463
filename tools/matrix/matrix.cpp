// SPDX-License-Identifier: GPL-2.0-or-later
#include "matrix/matrix.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include "base/text.hpp"
#include "debian/cache.hpp"

namespace dkc {

namespace {

// A row of the table.
std::string row(const std::vector<std::string>& cells) {
  // Each cell brings its own closing bar, so {a, b} gives "| a | b |".
  std::string out = "|";
  for (const auto& c : cells) out.append(" ").append(c).append(" |");
  return out + "\n";
}

}  // namespace

// Gives indices into pairs, longest known time first. With times "x 30" and "y 90" and the pairs
// x, y, z, the keys are 30, 90 and 1e9, so the order is 2, 1, 0.
std::vector<std::size_t> boot_order(const std::vector<Pair>& pairs, const std::string& times) {
  std::map<std::string, double> t;
  for (const auto& l : split_lines(times)) {
    std::istringstream w(l);
    std::string name;
    double s = 0;
    // A line without both a word and a number is passed over, and the last line for a name wins.
    // The name is read as one word, so it matches only a pair whose name has no spaces.
    if (w >> name >> s) t[name] = s;
  }
  std::vector<std::pair<double, std::size_t>> keyed;
  for (std::size_t i = 0; i < pairs.size(); i++) {
    const auto it = t.find(pairs[i].name());
    // A pair without a known time is taken to be the longest and goes first. The stable sort keeps
    // such pairs in the order they were given.
    keyed.emplace_back(it == t.end() ? 1e9 : it->second, i);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::size_t> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(k.second);
  return out;
}

// The times of this run come first, then the old lines of pairs that were not run now, word for
// word. A pair timed in both keeps only its new time.
std::string merge_times(const std::vector<std::pair<std::string, std::string>>& now,
                        const std::string& before) {
  std::string out;
  std::set<std::string> seen;
  for (const auto& [pair, secs] : now) {
    out.append(pair).append(" ").append(secs).append("\n");
    seen.insert(pair);
  }
  for (const auto& l : split_lines(before)) {
    std::istringstream w(l);
    std::string name;
    w >> name;
    if (!seen.count(name)) out += l + "\n";
  }
  return out;
}

namespace {

// Gives "" both where the head doesn't match and where nothing follows it, so callers treat the
// two alike.
std::string after(const std::string& line, const std::string& head) {
  return line.rfind(head, 0) == 0 ? line.substr(head.size()) : "";
}

}  // namespace

// Reads the report in one pass, keeping what it recognises and passing over the rest. A field
// whose line is missing or malformed stays as BootReport sets it.
BootReport read_boot_report(const std::string& ktap) {
  BootReport r;
  std::string said;  // the last "# ABI: ..." line, which a failure ends with
  for (const auto& l : split_lines(ktap)) {
    const std::string release = after(l, "# kernel release: ");
    const std::string to_verdict = after(l, "# boot to verdict: ");
    const std::string booted = after(l, "# boot: ");
    if (!release.empty()) {
      // RELEASE (ARCH)
      const auto sp = release.find(" (");
      // There must be exactly one space and a closing bracket. In "6.1.0 (arm64)" sp is 5 and the
      // size 13, so the arch is the 13 - 5 - 3 = 5 characters from 7 on.
      if (sp != std::string::npos && release.back() == ')' && release.find(' ') == sp) {
        r.release = release.substr(0, sp);
        r.arch = release.substr(sp + 2, release.size() - sp - 3);
      }
    } else if (!to_verdict.empty()) {
      // The unit is cut off, so "12.5 s" is kept as "12.5"; a value without it is ignored.
      if (to_verdict.size() > 2 && to_verdict.compare(to_verdict.size() - 2, 2, " s") == 0)
        r.seconds = to_verdict.substr(0, to_verdict.size() - 2);
    } else if (!booted.empty()) {
      // The first word of how it booted, and the machine where it has one
      // of its own.
      const std::string first = booted.substr(0, booted.find_first_of(" ,"));
      const auto m = booted.rfind(", machine ");
      // 10 is the length of ", machine ", so "qemu, machine virt" becomes "qemu on virt".
      r.boot = m == std::string::npos ? first : first + " on " + booted.substr(m + 10);
    } else if (l.rfind("# ", 0) == 0) {
      // Reached only by comment lines the tests above did not take, so those don't displace the
      // message a failure may need.
      said = l.substr(2);
    } else {
      const bool ok = l.rfind("ok ", 0) == 0, bad = l.rfind("not ok ", 0) == 0;
      if (!ok && !bad) continue;
      std::istringstream w(l.substr(ok ? 3 : 7));
      std::string num, name, abi, rest;
      // Only numbered results of this one check count; other result lines in the output are passed
      // over.
      if (!(w >> num >> name >> abi) || name != "detach-kill-check" ||
          num.find_first_not_of("0123456789") != std::string::npos)
        continue;
      // getline keeps the space before the rest of the line, which is why the marker is matched as
      // " # SKIP". With the space after it that makes 8 characters, and the reason starts there.
      std::getline(w, rest);
      if (ok && rest.rfind(" # SKIP", 0) == 0) {
        r.abis.emplace_back(abi, "skip");
        if (rest.size() > 8) r.notes[abi] = rest.substr(8);
      } else if (rest.empty()) {
        r.abis.emplace_back(abi, ok ? "ok" : "not ok");
        // The message must name the same ABI, or a failure could be given the words said about
        // another one.
        if (bad && said.rfind(abi + ": ", 0) == 0) r.notes[abi] = said.substr(abi.size() + 2);
      }
    }
  }
  return r;
}

// The report's own release comes first, then the image's file name: "/boot/vmlinuz-6.1.0" gives
// "6.1.0". Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole name is used.
std::string shown_release(const PairResult& result, const BootReport& report) {
  if (!report.release.empty()) return report.release;
  std::string release = result.image.substr(result.image.rfind('/') + 1);
  if (release.rfind("vmlinux-", 0) == 0 || release.rfind("vmlinuz-", 0) == 0) release.erase(0, 8);
  return release;
}

std::string last_error(const PairResult& result) {
  const auto err = split_lines(result.err);
  return err.empty() ? "" : err.back();
}

// The runner's last line of standard error is the reason. The result is "" only where no reason
// was left and the status is 0 or 1; html_row then has words of its own.
std::string no_verdict_reason(const PairResult& result) {
  std::string why = without_prefix(last_error(result), "run-on-kernel: ");
  if (why.empty() && result.status > 1)
    return "the runner ended with status " + std::to_string(result.status);
  return why;
}

bool worth_a_second_try(const PairResult& result) {
  return result.skip.empty() && result.outcome == Outcome::infra_no_verdict;
}

// Runs the pair at most twice, giving attempt the number of the try. again is asked only about a
// first try that is worth repeating. The second result stands whatever it is, and keeps only the
// reason of the first.
PairResult with_second_try(const std::function<PairResult(int)>& attempt,
                           const std::function<bool(const PairResult&)>& again) {
  PairResult first = attempt(1);
  if (!worth_a_second_try(first) || !again(first)) return first;
  PairResult second = attempt(2);
  second.retried = no_verdict_reason(first);
  return second;
}

std::string second_try_line(const Pair& pair, const std::string& reason, const std::string& how) {
  return pair.name() + ": second try: " + reason + "; " + how;
}

std::string no_verdict_words(const PairResult& result) {
  // An outcome that is not set compares unequal to both values, so it is dereferenced only where
  // there is one.
  if (result.outcome == Outcome::kernel_no_verdict || result.outcome == Outcome::infra_no_verdict)
    return outcome_name(*result.outcome);
  return "no verdict";
}

namespace {

// A pair's rows of the table: one an ABI, or one that says why there is
// none.
std::string table_rows(const PairResult& p, const BootReport& b, bool lab) {
  // Hides the function of the same name, so that each row built here gets the job cell when the
  // table has that column.
  auto row = [&](std::vector<std::string> cells) {
    if (lab) cells.push_back(p.job_url.empty() ? "-" : p.job_url);
    return dkc::row(cells);
  };
  const std::string& l = p.pair.line;
  const std::string& f = p.pair.flavour;
  if (!p.skip.empty()) return row({l, f, "-", p.arch, "-", "-", "skip: " + p.skip, "-"});
  const std::string release = shown_release(p, b);
  // Each of a retried pair's rows says so, as it may be read alone.
  const std::string again = p.retried.empty() ? "" : " (second try: " + p.retried + ")";
  // Above 1 there is no verdict to read, so one row with the reason takes the place of the rows
  // for each ABI.
  if (p.status > 1)
    return row({l, f, release, "?", "-", "-",
                no_verdict_words(p) + ": " + no_verdict_reason(p) + again, "-"});
  std::string out;
  for (const auto& [abi, verdict] : b.abis)
    out += row({l, f, release, b.arch, b.boot, abi, verdict + again, b.seconds});
  return out;
}

// A pair's part of the combined KTAP: its report as a subtest, and its
// result line; its first try's reason, where it was tried again, and its
// outcome, where the run told it, on diagnostic lines of their own, so that
// the result line keeps KTAP's grammar.
std::string ktap_of(const PairResult& p, const BootReport& b, int n) {
  std::string out;
  // An indent of four spaces is what makes the report a subtest in KTAP.
  for (const auto& k : split_lines(p.ktap)) out += "    " + k + "\n";
  const std::string num = std::to_string(n);
  // A skipped pair's line is named by its flavour, where the other results are named by the
  // release.
  if (!p.skip.empty()) return out + "ok " + num + " " + p.pair.flavour + " # SKIP " + p.skip + "\n";
  const std::string release = shown_release(p, b);
  if (!p.retried.empty()) out += "# retried: " + p.retried + "\n";
  if (p.outcome) out += std::string("# outcome: ") + outcome_name(*p.outcome) + "\n";
  if (p.status <= 1) return out + (p.status == 0 ? "ok " : "not ok ") + num + " " + release + "\n";
  return out + "not ok " + num + " " + release + " # no verdict: " + last_error(p) + "\n";
}

}  // namespace

MatrixReport make_report(const std::vector<PairResult>& results, bool on_lab) {
  MatrixReport rep;
  // A lab's run has the job of each pair beside it.
  bool lab = on_lab;
  // A single pair with a job gives the whole table the job column, as every row must have as many
  // cells as the heading.
  for (const PairResult& p : results) lab = lab || !p.job_url.empty();
  std::string table =
      lab ? "| line | flavour | kernel release | kernel arch | boot | ABI | verdict | seconds | "
            "job |\n"
            "|---|---|---|---|---|---|---|---|---|\n"
          : "| line | flavour | kernel release | kernel arch | boot | ABI | verdict | seconds |\n"
            "|---|---|---|---|---|---|---|---|\n";
  // The plan counts skipped pairs too, since each pair gives one result line.
  std::string ktap = "KTAP version 1\n1.." + std::to_string(results.size()) + "\n";
  int n = 0;
  for (const PairResult& p : results) {
    const BootReport b = read_boot_report(p.ktap);
    table += table_rows(p, b, lab);
    ktap += ktap_of(p, b, ++n);
    if (!p.skip.empty()) continue;
    // A failure outranks a missing verdict whatever the order: statuses 2, 0, 1 give 1. Skipped
    // pairs have no say.
    if (p.status == 1) {
      rep.status = 1;
    } else if (p.status > 1 && rep.status != 1) {
      rep.status = 2;
    }
  }
  rep.ktap = ktap;
  // The empty line ends the Markdown table before the KTAP starts.
  rep.out = table + "\n" + ktap;
  return rep;
}

}  // namespace dkc
