// SPDX-License-Identifier: GPL-2.0-or-later
#include "matrix/html.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "base/sys.hpp"
#include "base/text.hpp"

namespace dkc {

namespace {

// Turns the results of a matrix run into an HTML page with a log file beside it for each local
// pair that ran. write_matrix_page drives this: for each result it settles the link, writing the
// log where there is no job, has html_row reduce the result to cells, and passes the rows together
// to html_page. Text taken from results goes through html_escape on its way into the markup, while
// the verdicts' class names and default words are fixed strings. The columns come from the rows
// themselves, so a row may lack some of them.
constexpr std::string_view replacement = "\xef\xbf\xbd";  // U+FFFD

// The length of the UTF-8 sequence at s[i] and its code point; 0 where the
// bytes are not one (overlong, a surrogate, past U+10FFFF, cut short).
std::size_t utf8_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
  // Bytes are read as unsigned, since a plain char may be negative and would spoil the masks and
  // comparisons below. The caller must pass i < s.size().
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  std::uint32_t min = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // The lead byte gives the length n, the first payload bits, and min, the smallest code point
  // that needs that length. For C3 A9, cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9, which is
  // at least 0x80, so the result is 2.
  if ((c & 0xe0) == 0xc0) {
    n = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // This has to come before the loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; k++) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3f);
  }
  // min catches overlong forms: C0 AF decodes to 0x2F, below 0x80. cp has been written by now even
  // when 0 is returned, so callers must look at the length first.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// What HTML's parser reports as an error in text: controls (C0 but tab,
// newline and carriage return; DEL; C1) and noncharacters.
bool unwanted(std::uint32_t cp) {
  if (cp < 0x20) return cp != '\t' && cp != '\n' && cp != '\r';
  if (cp >= 0x7f && cp <= 0x9f) return true;
  // The mask matches the last two code points of every plane, such as U+FFFE, U+FFFF and U+1FFFE.
  return (cp >= 0xfdd0 && cp <= 0xfdef) || (cp & 0xfffe) == 0xfffe;
}

// The names returned here are also selectors in the style sheet below, so the two must change
// together.
const char* css_class(Verdict v) {
  switch (v) {
    case Verdict::pass:
      return "pass";
    case Verdict::fail:
      return "fail";
    case Verdict::skip:
      return "skip";
    case Verdict::none:
      break;
  }
  return "none";
}

const char* shown(Verdict v) { return v == Verdict::none ? "no verdict" : css_class(v); }

// Relative (no scheme, not //host) or http(s); anything else (javascript:,
// file:, data:) is not linked.
bool safe_link(const std::string& link) {
  if (link.rfind("http://", 0) == 0 || link.rfind("https://", 0) == 0) return true;
  if (link.empty() || link.rfind("//", 0) == 0) return false;
  const auto colon = link.find(':');
  // A colon belongs to a scheme only when it comes before the first slash, question mark or hash.
  // In "a/b:c" the colon is at 3 and the slash at 1, so it is relative. In "data:x" there is no
  // such character, find_first_of gives npos, and the link is refused.
  return colon == std::string::npos || colon > link.find_first_of("/?#");
}

const char* const style =
    "body{font-family:sans-serif;margin:1.5em;color:#222}"
    "table{border-collapse:collapse}"
    "th,td{border:1px solid #999;padding:.3em .6em;text-align:left;vertical-align:top;"
    "white-space:nowrap}"
    "td.note{white-space:normal;min-width:20em}"
    "th{background:#eee}"
    ".pass{background:#b9e4b4}.fail{background:#f3a6a6}"
    ".skip{background:#dcdcdc}.none{background:#ffd68a}"
    "td.empty{background:#fff}"
    "td a{color:inherit;display:block}"
    ".secs,.detail,.retry{display:block;font-size:85%;color:#555}"
    ".note div{margin:0 0 .2em}"
    ".legend span{display:inline-block;padding:.1em .6em;margin-right:.4em;border:1px solid "
    "#999}";

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = utf8_at(text, i, cp);
    if (n == 0) {
      // Only one byte is given up, so decoding starts afresh at the next. E2 82 followed by "a"
      // gives two replacement characters and then the "a", which is not swallowed.
      out += replacement;
      i++;
      continue;
    }
    if (unwanted(cp)) {
      out += replacement;
    } else if (cp == '&') {
      out += "&amp;";
    } else if (cp == '<') {
      out += "&lt;";
    } else if (cp == '>') {
      out += "&gt;";
    } else if (cp == '"') {
      out += "&quot;";
    } else if (cp == '\'') {
      out += "&#39;";
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Works byte by byte, so a non-ASCII character becomes several escapes. A slash is escaped as
// well, which keeps the result a single segment; "a b" becomes "a%20b".
std::string url_segment(std::string_view name) {
  std::string out;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      // Four chars hold the percent sign, two digits and the terminating NUL. c is unsigned, so a
      // byte such as C3 prints as two digits and not as a sign-extended int.
      std::array<char, 4> hex{};
      std::snprintf(hex.data(), hex.size(), "%%%02X", c);
      out += hex.data();
    }
  }
  return out;
}

std::vector<std::string> abi_columns(const std::vector<HtmlRow>& rows) {
  std::vector<std::string> out;
  // The linear search keeps the order of first appearance, which a sorted set would lose: rows
  // with {a, b} and {b, c} give a, b, c.
  for (const HtmlRow& r : rows)
    for (const HtmlCell& c : r.cells)
      if (std::find(out.begin(), out.end(), c.abi) == out.end()) out.push_back(c.abi);
  return out;
}

std::string html_page(const std::vector<HtmlRow>& rows, const std::string& heading) {
  const std::vector<std::string> abis = abi_columns(rows);
  // Indexed by the number of the Verdict: pass 0, fail 1, skip 2, none 3. Changing the enum's
  // order or size means changing this array and the tests of count[1] and count[3] too.
  std::array<int, 4> count{};
  for (const HtmlRow& r : rows)
    for (const HtmlCell& c : r.cells) count.at(static_cast<std::size_t>(c.verdict))++;
  const auto n = [&](Verdict v) { return std::to_string(count.at(static_cast<std::size_t>(v))); };
  const char* overall = "pass";
  // One failure outranks any number of missing verdicts. Skips don't count against the run, so a
  // page with only skipped cells, or with no rows, says "pass".
  if (count[1])
    overall = "fail";
  else if (count[3])
    overall = "no verdict";
  const std::string h = html_escape(heading);
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n<title>" +
      h + "</title>\n<style>" + style + "</style>\n</head>\n<body>\n<h1>" + h + "</h1>\n";
  out += "<p class=\"summary\">" + std::to_string(rows.size()) + " kernels, " +
         std::to_string(abis.size()) + " ABIs; of their checks " + n(Verdict::pass) + " passed, " +
         n(Verdict::fail) + " failed, " + n(Verdict::skip) + " skipped, " + n(Verdict::none) +
         " without a verdict. Verdict: <strong>" + overall + "</strong></p>\n";
  out +=
      "<p class=\"legend\"><span class=\"pass\">pass</span><span class=\"fail\">fail</span>"
      "<span class=\"skip\">skip</span><span class=\"none\">no verdict</span>"
      "seconds: boot to verdict; second try: the first was lost to the infrastructure; a cell "
      "links to its log or job</p>\n";
  out += "<table>\n<thead><tr><th>line</th><th>flavour</th><th>kernel release</th>";
  for (const auto& a : abis) out += "<th>" + html_escape(a) + "</th>";
  out += "<th>notes</th></tr></thead>\n<tbody>\n";
  for (const HtmlRow& r : rows) {
    out += "<tr><td>" + html_escape(r.pair.line) + "</td><td>" + html_escape(r.pair.flavour) +
           "</td><td>" + (r.release.empty() ? "-" : html_escape(r.release));
    if (!r.detail.empty()) out += "<span class=\"detail\">" + html_escape(r.detail) + "</span>";
    out += "</td>";
    // Gathered while the cells are written, because the notes column comes after them.
    std::string notes;
    if (!r.note.empty()) notes += "<div>" + html_escape(r.note) + "</div>";
    if (!r.retried.empty()) notes += "<div>second try: " + html_escape(r.retried) + "</div>";
    for (const auto& a : abis) {
      const auto c = std::find_if(r.cells.begin(), r.cells.end(),
                                  [&](const HtmlCell& x) { return x.abi == a; });
      // The empty cell keeps the later ones under their own headings.
      if (c == r.cells.end()) {
        out += "<td class=\"empty\"></td>";
        continue;
      }
      // The row's own wording replaces the default only in cells without a verdict.
      std::string body = c->verdict == Verdict::none && !r.no_verdict.empty()
                             ? html_escape(r.no_verdict)
                             : shown(c->verdict);
      if (!r.retried.empty())
        body += "<span class=\"retry\" title=\"" + html_escape(r.retried) + "\">second try</span>";
      if (!c->seconds.empty())
        body += "<span class=\"secs\">" + html_escape(c->seconds) + " s</span>";
      // Done after the other parts of the body are added, so that they lie inside the anchor and
      // the whole cell is clickable. With a refused or empty link the same body is shown unlinked.
      if (safe_link(c->link)) {
        std::string anchor = "<a href=\"";
        anchor.append(html_escape(c->link)).append("\">").append(body).append("</a>");
        body = std::move(anchor);
      }
      out += std::string("<td class=\"") + css_class(c->verdict) + "\"";
      if (!c->note.empty()) {
        out += " title=\"" + html_escape(c->note) + "\"";
        // The note is given twice, as the cell's tooltip and in the notes column, where the ABI
        // has to be named.
        notes += "<div>" + html_escape(c->abi + ": " + c->note) + "</div>";
      }
      out += ">" + body + "</td>";
    }
    out += "<td class=\"note\">" + notes + "</td></tr>\n";
  }
  out += "</tbody>\n</table>\n</body>\n</html>\n";
  return out;
}

HtmlRow html_row(const PairResult& result, const std::vector<std::string>& abis,
                 const std::string& link) {
  HtmlRow row;
  row.pair = result.pair;
  row.retried = result.retried;
  const BootReport b = read_boot_report(result.ktap);
  if (!result.skip.empty()) {
    row.note = "skipped: " + result.skip;
    // Skipped cells get no link, and write_matrix_page writes no log for a skipped pair.
    for (const auto& a : abis) row.cells.push_back({a, Verdict::skip, "", "", ""});
    return row;
  }
  row.release = shown_release(result, b);
  // An image of "none" comes back from shown_release unchanged; clearing it makes html_page show
  // "-".
  if (row.release == "none") row.release.clear();
  // Even a status of 0 or 1 needs at least one ABI in the report. Without one the row falls
  // through to the cells without a verdict.
  if (result.status <= 1 && !b.abis.empty()) {
    row.detail = b.arch + (b.boot.empty() ? "" : ", " + b.boot);
    for (const auto& [abi, v] : b.abis) {
      const auto note = b.notes.find(abi);
      // Whatever is neither "ok" nor "skip" counts as a failure; read_boot_report gives "not ok"
      // for one.
      Verdict verdict = Verdict::fail;
      if (v == "ok")
        verdict = Verdict::pass;
      else if (v == "skip")
        verdict = Verdict::skip;
      row.cells.push_back(
          {abi, verdict, b.seconds, note == b.notes.end() ? "" : note->second, link});
    }
    return row;
  }
  std::string why = no_verdict_reason(result);
  if (why.empty()) why = "the report names no ABI";
  const std::string words = no_verdict_words(result);
  row.note = words + ": " + why;
  // Left empty for the default words, for which html_page has its own fallback.
  if (words != "no verdict") row.no_verdict = words;
  for (const auto& a : abis) row.cells.push_back({a, Verdict::none, "", "", link});
  return row;
}

std::string pair_log(const PairResult& result,
                     const std::vector<std::pair<std::string, std::string>>& logs) {
  std::string out = "kernel-matrix: " + result.pair.name() + "\n";
  out += result.image.empty() || result.image == "none" ? "no kernel image was fetched\n"
                                                        : "kernel image: " + result.image + "\n";
  out += "status: " + std::to_string(result.status) + "\n";
  if (!result.retried.empty()) out += "second try; the first: " + result.retried + "\n";
  const auto section = [&out](const std::string& name, const std::string& text) {
    out += "\n==== " + name + " ====\n" + text;
    // Text without a final newline gets one, so the next section's heading starts on a line of its
    // own.
    if (!text.empty() && text.back() != '\n') out += "\n";
  };
  section("standard error", result.err);
  section("report (standard output)", result.ktap);
  for (const auto& [name, text] : logs) section(name, text);
  return out;
}

void write_matrix_page(const std::string& file, const std::vector<PairResult>& results,
                       const Targets& targets, const std::string& heading) {
  namespace fs = std::filesystem;
  const fs::path page(file);
  // For out/matrix.html the logs go to out/matrix-logs.
  const std::string folder = page.stem().string() + "-logs";
  const fs::path logs = page.parent_path() / folder;
  std::vector<HtmlRow> rows;
  for (const PairResult& r : results) {
    std::vector<std::string> abis;
    // A flavour without a target, or a target without a vm part, leaves the list empty. A row that
    // is skipped or has no report then has no cells.
    if (const Target* t = targets.target_of_flavour(r.pair.flavour); t && t->vm) abis = t->vm->abis;
    std::string link = r.job_url;  // a lab's job has its log
    if (r.skip.empty() && link.empty()) {
      std::vector<std::pair<std::string, std::string>> kept;
      // Without a kept folder nothing is read, and a log that can't be had is left out of the
      // pair's file.
      for (const char* name : {"console.log", "boot.log", "qemu.log"})
        if (auto text = r.keep.empty() ? std::nullopt : read_file(r.keep + "/" + name))
          kept.emplace_back(name, *text);
      const std::string name = r.pair.line + "-" + r.pair.flavour + ".txt";
      fs::create_directory(logs);  // not its parents: a folder that is gone is an error
      write_file_atomic((logs / name).string(), pair_log(r, kept));
      // The two names are encoded separately, so the slash between them stays a separator.
      link = url_segment(folder) + "/" + url_segment(name);
    }
    rows.push_back(html_row(r, abis, link));
  }
  // The page comes last, so an exception while a log is written leaves an earlier page as it was.
  write_file_atomic(file, html_page(rows, heading));
}

}  // namespace dkc
