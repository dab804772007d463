// SPDX-License-Identifier: GPL-2.0-or-later
// The matrix's page: its escaping, the grid a fixture of rows makes (the
// union of their ABIs, empty cells, each verdict's class, the notes), its
// links, and a local run's page with the logs it links to.
#include "matrix/html.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <tuple>

#include "base/sys.hpp"

namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

// Follows run results on their way to a web page. fixture() makes five results, html_row turns
// each into a row of cells, html_page lays the rows out as a table, and body_cells and cell_class
// read that table back with regular expressions, so the tests compare what a browser would be
// given. Escaping of text and of URL parts is tested by itself first. The last test lets
// write_matrix_page write a page and its logs into a TempDir and follows the links to the files.
class Escape : public testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(Escape, AsHtmlText) {
  const auto& [in, out] = GetParam();
  EXPECT_EQ(dkc::html_escape(in), out);
}

// Stands in for what html_escape will not pass on. A broken sequence gives one per byte, so the
// two bytes e2 82 before an x give two; a well-formed character that is not allowed, such as c2 85
// or U+FFFE, gives one.
const std::string bad = "\xef\xbf\xbd";  // U+FFFD
// Text that is already escaped is escaped again, "&amp;" becoming "&amp;amp;", so a text must go
// through once. In the inputs, the literal after \xff is split because the b would be read as a
// further hex digit, and the one with a NUL gives its length because it would otherwise end there.
INSTANTIATE_TEST_SUITE_P(
    Html, Escape,
    testing::Values(std::make_tuple("6.1.0-59-amd64", "6.1.0-59-amd64"),
                    std::make_tuple("<script>a & b</script>",
                                    "&lt;script&gt;a &amp; b&lt;/script&gt;"),
                    std::make_tuple("\"q\" 'a'", "&quot;q&quot; &#39;a&#39;"),
                    std::make_tuple("&amp;", "&amp;amp;"),
                    // UTF-8 of two, three and four bytes stays.
                    std::make_tuple("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
                    // What is not UTF-8: a stray byte, a sequence cut short (also at
                    // the end), an overlong '/', a surrogate, past U+10FFFF.
                    std::make_tuple("a\xff"
                                    "b",
                                    "a" + bad + "b"),
                    std::make_tuple("\xe2\x82"
                                    "x",
                                    bad + bad + "x"),
                    std::make_tuple("x\xf0\x9f\x98", "x" + bad + bad + bad),
                    std::make_tuple("\xc0\xaf", bad + bad),
                    std::make_tuple("\xed\xa0\x80", bad + bad + bad),
                    std::make_tuple("\xf4\x90\x80\x80", bad + bad + bad + bad),
                    // A console's controls (NUL, ESC, DEL, C1) and a noncharacter;
                    // tab and newline stay.
                    std::make_tuple(std::string("a\0b", 3), "a" + bad + "b"),
                    std::make_tuple("\x1b[0m\x7f\xc2\x85", bad + "[0m" + bad + bad),
                    std::make_tuple("\xef\xbf\xbe", bad), std::make_tuple("a\tb\nc", "a\tb\nc")));

TEST(UrlSegment, EncodesAllButUnreserved) {
  EXPECT_EQ(dkc::url_segment("6.1-amd64.txt"), "6.1-amd64.txt");
  EXPECT_EQ(dkc::url_segment("6.1-loongson-3:mipsel.txt"), "6.1-loongson-3%3Amipsel.txt");
  // The slash is encoded too, so the function takes one part of a path at a time; a whole path put
  // through it would lose its separators.
  EXPECT_EQ(dkc::url_segment("my page#1?&\"/"), "my%20page%231%3F%26%22%2F");
  // Bytes are encoded one by one, with capital hex digits: the two bytes of the accented letter
  // become %C3%A9.
  EXPECT_EQ(dkc::url_segment("caf\xc3\xa9_~"), "caf%C3%A9_~");
}

const std::string ktaps = std::string(DKC_FIXTURES) + "/ktap/";

// Every kind of end: a pass with a skipped ABI, a failure, a skipped
// flavour, a pair never fetched, a boot without a verdict.
std::vector<dkc::PairResult> fixture() {
  // The positions matter: target_abis, the second-try table and the page tests pick results by
  // index, so a new kind belongs at the end. Fields not set below keep their defaults; the log
  // test expects status 0 from the first result.
  std::vector<dkc::PairResult> r(5);
  r[0].pair = {"6.1", "amd64"};
  // The kernel release shown in the row comes from this file name, without the folder and
  // "vmlinuz-": 6.1.0-59-amd64.
  r[0].image = "/c/kernels/k/vmlinuz-6.1.0-59-amd64";
  r[0].ktap = dkc::read_whole(ktaps + "pass-x86_64.ktap");
  r[1].pair = {"6.1", "loongson-3"};
  r[1].status = 1;
  r[1].ktap = dkc::read_whole(ktaps + "fail-loongson.ktap");
  r[2].pair = {"6.1", "octeon"};
  // A reason to skip takes the place of a run: the row's cells all read skip, and they have no
  // link.
  r[2].skip = "qemu 7.2 has no Octeon board";
  r[3].pair = {"6.12", "rpi"};
  r[3].status = 2;
  // Stands for no image, and the row's release has to stay empty rather than read "none".
  r[3].image = "none";
  r[3].err = "no version of linux-image-rpi:armel could be fetched: E: 404  Not Found\n";
  r[4].pair = {"6.1", "arm64"};
  r[4].status = 2;
  r[4].image = "/c/kernels/k/vmlinuz-6.1.0-59-arm64";
  // Of these two lines the note takes the last, without the program's name before it: "no verdict
  // within 120 s".
  r[4].err = "run-on-kernel: starting\nrun-on-kernel: no verdict within 120 s\n";
  return r;
}

// The targets' ABIs of the fixture's pairs.
const std::vector<V> target_abis = {{"x86_64", "i386", "x32"},
                                    {"mips64el", "mipsn32el", "mipsel"},
                                    {"mips64el", "mipsn32el", "mipsel"},
                                    {"armel"},
                                    {"arm64", "armhf"}};

std::vector<dkc::HtmlRow> fixture_rows() {
  // Built anew on each call, so a test may change its rows without touching another's.
  const auto r = fixture();
  std::vector<dkc::HtmlRow> rows;
  rows.reserve(r.size());
  // The link carries the row's index, logs/0.txt to logs/4.txt, so a cell linked to the wrong
  // row's log would show.
  for (std::size_t i = 0; i < r.size(); i++)
    rows.push_back(dkc::html_row(r[i], target_abis[i], "logs/" + std::to_string(i) + ".txt"));
  return rows;
}

// The table's body rows as the page has them: each row's cells.
std::vector<V> body_cells(const std::string& page) {
  const auto begin = page.find("<tbody>"), end = page.find("</tbody>");
  // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
  // function that gives one. If the table's body is not there, substr throws at npos and the test
  // still fails.
  EXPECT_NE(begin, std::string::npos);
  EXPECT_NE(end, std::string::npos);
  const std::string body = page.substr(begin, end - begin);
  // The lazy match stops at the first closing tag. The dot does not match a newline, so a row is
  // found only while the page keeps it on one line.
  const std::regex tr("<tr>(.*?)</tr>"), td("<td[^>]*>(.*?)</td>");
  std::vector<V> out;
  for (std::sregex_iterator r(body.begin(), body.end(), tr), e; r != e; ++r) {
    // Kept in a named string because the inner iterators point into it; a temporary would be gone
    // while they run.
    const std::string row = (*r)[1];
    V cells;
    // The whole match, tag included, goes into the list, so that cell_class can read the class and
    // the tests can compare titles and links.
    for (std::sregex_iterator c(row.begin(), row.end(), td); c != e; ++c) cells.push_back((*c)[0]);
    out.push_back(cells);
  }
  return out;
}

// Gives "" for a cell that does not begin with a class, such as the release cell. A td with
// another attribute first would count as having none.
std::string cell_class(const std::string& cell) {
  std::smatch m;
  return std::regex_search(cell, m, std::regex("^<td class=\"([a-z]+)\"")) ? m[1].str() : "";
}

TEST(HtmlRow, FromEachKindOfEnd) {
  const auto rows = fixture_rows();
  EXPECT_EQ(rows[0].release, "6.1.0-59-amd64");
  EXPECT_EQ(rows[0].detail, "x86_64, PVH");
  // Stops before the indexing below could run past the end of a shorter list of cells.
  ASSERT_EQ(rows[0].cells.size(), 3u);
  EXPECT_EQ(rows[0].cells[2].verdict, dkc::Verdict::skip);
  EXPECT_EQ(rows[0].cells[2].note, "the kernel has no x32 ABI");
  EXPECT_EQ(rows[0].cells[0].seconds, "1.795");
  EXPECT_EQ(rows[0].cells[0].link, "logs/0.txt");
  // The report's ABIs, not the target's: a 64-bit MIPS kernel's report
  // names two here.
  ASSERT_EQ(rows[1].cells.size(), 2u);
  EXPECT_EQ(rows[1].cells[0].verdict, dkc::Verdict::fail);
  EXPECT_EQ(rows[1].cells[0].note, "the child lived on after the detach");
  EXPECT_EQ(rows[1].cells[1].verdict, dkc::Verdict::pass);
  EXPECT_EQ(rows[2].note, "skipped: qemu 7.2 has no Octeon board");
  EXPECT_TRUE(rows[2].release.empty());
  // There is no report to name the ABIs here, so the cells come from the target's list, three for
  // this pair.
  ASSERT_EQ(rows[2].cells.size(), 3u);
  EXPECT_TRUE(rows[2].cells[0].link.empty());
  EXPECT_TRUE(rows[3].release.empty());
  EXPECT_EQ(rows[3].note,
            "no verdict: no version of linux-image-rpi:armel could be fetched: E: 404  Not Found");
  EXPECT_EQ(rows[4].release, "6.1.0-59-arm64");
  EXPECT_EQ(rows[4].note, "no verdict: no verdict within 120 s");
  // Again the target's list: a boot without a verdict still has a cell for arm64 and one for
  // armhf, and each links to the log.
  ASSERT_EQ(rows[4].cells.size(), 2u);
  EXPECT_EQ(rows[4].cells[1].verdict, dkc::Verdict::none);
  EXPECT_EQ(rows[4].cells[1].link, "logs/4.txt");
  // A runner killed without a word still says why.
  dkc::PairResult killed;
  // With nothing on standard error and no report, the status is all there is to tell, and the note
  // falls back on its number.
  killed.pair = {"6.1", "amd64"};
  killed.status = 137;
  EXPECT_EQ(dkc::html_row(killed, {"x86_64"}, "").note,
            "no verdict: the runner ended with status 137");
  // A lab's row says whose fault it was.
  dkc::PairResult panicked = killed;
  // The outcome puts a word in brackets behind "no verdict"; the text after it comes from standard
  // error, as it does without an outcome.
  panicked.status = 2;
  panicked.err = "lab: job 8 Incomplete: Job error: Kernel panic - not syncing\n";
  panicked.outcome = dkc::Outcome::kernel_no_verdict;
  EXPECT_EQ(dkc::html_row(panicked, {"x86_64"}, "http://lab/scheduler/job/8").note,
            "no verdict (kernel): lab: job 8 Incomplete: Job error: Kernel panic - not syncing");
  panicked.outcome = dkc::Outcome::infra_no_verdict;
  // 31 characters reach just past the bracketed word into "lab:", enough to see the prefix change
  // while the rest stays.
  EXPECT_EQ(dkc::html_row(panicked, {"x86_64"}, "").note.substr(0, 31),
            "no verdict (infrastructure): la");
}

TEST(HtmlPage, ACellSaysWhoseANoVerdictIs) {
  auto r = fixture();
  // Marks the two results that have no verdict, the unfetched rpi kernel and the arm64 boot, and
  // leaves the others as fixture() made them.
  r[3].outcome = dkc::Outcome::infra_no_verdict;
  r[4].outcome = dkc::Outcome::kernel_no_verdict;
  std::vector<dkc::HtmlRow> rows;
  rows.reserve(r.size());
  for (std::size_t i = 0; i < r.size(); i++)
    rows.push_back(dkc::html_row(r[i], target_abis[i], ""));
  EXPECT_EQ(rows[3].note,
            "no verdict (infrastructure): no version of linux-image-rpi:armel could be fetched: "
            "E: 404  Not Found");
  EXPECT_EQ(rows[4].note, "no verdict (kernel): no verdict within 120 s");
  const auto cells = body_cells(dkc::html_page(rows, ""));
  ASSERT_EQ(cells.size(), 5u);
  for (const auto& [row, words] : {std::pair<std::size_t, std::string>{3, "(infrastructure)"},
                                   std::pair<std::size_t, std::string>{4, "(kernel)"}}) {
    int none = 0;
    for (const auto& c : cells[row]) {
      // Passes over the empty cells, which belong to the ABIs of other rows. The count below makes
      // sure that not everything was passed over.
      if (cell_class(c) != "none") continue;
      ++none;
      // The tag ends on both sides pin the cell's whole text, so the bracketed word has to be
      // there with nothing behind it.
      EXPECT_NE(c.find(">no verdict " + words + "<"), std::string::npos) << c;
    }
    // One cell for rpi, whose target has armel alone, and two for arm64.
    EXPECT_EQ(none, static_cast<int>(target_abis[row].size()));
  }
  // The rest say what they said.
  EXPECT_EQ(body_cells(dkc::html_page(fixture_rows(), ""))[2], cells[2]);
}

// A pair tried again, after the infrastructure lost its first try: each
// of its cells, whatever its verdict, marks the second try and gives the
// first's reason, and so does its note; its log names it; the other rows
// stay as they were.
class HtmlSecondTry : public testing::TestWithParam<std::tuple<const char*, std::size_t>> {};

TEST_P(HtmlSecondTry, MarksEachCellOfTheRow) {
  const auto& [name, at] = GetParam();
  auto r = fixture();
  // Has the characters < > and &, so that a place on the page that forgets to escape it shows.
  const std::string first = "qemu failed (status 1): <could not map> & gave up";
  r[at].retried = first;
  std::vector<dkc::HtmlRow> rows;
  rows.reserve(r.size());
  for (std::size_t i = 0; i < r.size(); i++)
    rows.push_back(dkc::html_row(r[i], target_abis[i], "logs/" + std::to_string(i) + ".txt"));
  EXPECT_EQ(rows[at].retried, first);
  const auto cells = body_cells(dkc::html_page(rows, ""));
  // The same page without the second try, as the measure for the rows that must not change.
  const auto plain = body_cells(dkc::html_page(fixture_rows(), ""));
  ASSERT_EQ(cells.size(), plain.size());
  const std::string esc = "qemu failed (status 1): &lt;could not map&gt; &amp; gave up";
  const std::string mark = "<span class=\"retry\" title=\"" + esc + "\">second try</span>";
  for (std::size_t row = 0; row < cells.size(); row++) {
    if (row != at) {
      EXPECT_EQ(cells[row], plain[row]);
      continue;
    }
    int marked = 0;
    // The first three cells are line, flavour and release, and the last holds the notes. With nine
    // ABIs that makes 13 cells, and c runs from 3 to 11.
    for (std::size_t c = 3; c + 1 < cells[row].size(); c++) {
      if (cell_class(cells[row][c]) == "empty") continue;
      marked++;
      // After the verdict's word, before the seconds.
      const auto m = cells[row][c].find(mark);
      ASSERT_NE(m, std::string::npos) << cells[row][c];
      // Finds the end of the link's opening tag and wants the mark behind it. A cell without a
      // link would fail here, and the rows chosen for this test are ones whose cells have links.
      EXPECT_LT(cells[row][c].find('>', cells[row][c].find("<a ")), m);
      // A cell without a verdict may have no seconds, so their place is checked just where they
      // appear.
      const auto secs = cells[row][c].find("class=\"secs\"");
      if (secs != std::string::npos) {
        EXPECT_GT(secs, m);
      }
    }
    // Without this count, a row whose cells were all empty would go through the loop unchecked.
    EXPECT_EQ(marked, static_cast<int>(rows[at].cells.size()));
    EXPECT_NE(cells[row].back().find("<div>second try: " + esc + "</div>"), std::string::npos)
        << cells[row].back();
  }
  // The log is plain text and has the reason as it was given, not escaped as on the page.
  EXPECT_NE(dkc::pair_log(r[at], {}).find("\nsecond try; the first: " + first + "\n"),
            std::string::npos);
  EXPECT_EQ(dkc::pair_log(fixture()[at], {}).find("second try"), std::string::npos);
}

// The numbers are indexes into fixture(): 0 passed with one ABI skipped, 1 failed, 4 booted
// without a verdict.
INSTANTIATE_TEST_SUITE_P(Rows, HtmlSecondTry,
                         testing::Values(std::make_tuple("pass", 0), std::make_tuple("fail", 1),
                                         std::make_tuple("no_verdict", 4)),
                         [](const testing::TestParamInfo<std::tuple<const char*, std::size_t>>& i) {
                           return std::string(std::get<0>(i.param));
                         });

TEST(HtmlPage, GridOfUnionOfAbisWithEmptyCellsAndVerdictClasses) {
  const auto rows = fixture_rows();
  // A column stands where its ABI first appears. The report of row 1 names mips64el and mipsel;
  // mipsn32el comes in with the skipped row 2 and so lands behind mipsel, although the target
  // lists it earlier.
  EXPECT_EQ(dkc::abi_columns(rows), (V{"x86_64", "i386", "x32", "mips64el", "mipsel", "mipsn32el",
                                       "armel", "arm64", "armhf"}));
  const std::string page = dkc::html_page(rows, "a run");
  EXPECT_NE(page.find("<thead><tr><th>line</th><th>flavour</th><th>kernel release</th><th>x86_64</"
                      "th><th>i386</th><th>x32</th><th>mips64el</th><th>mipsel</th><th>mipsn32el</"
                      "th><th>armel</th><th>arm64</th><th>armhf</th><th>notes</th></tr></thead>"),
            std::string::npos);
  const auto cells = body_cells(page);
  ASSERT_EQ(cells.size(), 5u);
  // One line per row, in the order of the columns above. A cell is empty where the row has nothing
  // to say about that ABI, which is not the same as a skip.
  const std::vector<V> classes = {
      {"pass", "pass", "skip", "empty", "empty", "empty", "empty", "empty", "empty"},
      {"empty", "empty", "empty", "fail", "pass", "empty", "empty", "empty", "empty"},
      {"empty", "empty", "empty", "skip", "skip", "skip", "empty", "empty", "empty"},
      {"empty", "empty", "empty", "empty", "empty", "empty", "none", "empty", "empty"},
      {"empty", "empty", "empty", "empty", "empty", "empty", "empty", "none", "none"}};
  const V words = {"pass", "fail", "skip", "no verdict"};
  for (std::size_t r = 0; r < cells.size(); r++) {
    SCOPED_TRACE("row " + std::to_string(r));
    // line, flavour, release, the ABIs, the notes
    ASSERT_EQ(cells[r].size(), 3 + classes[r].size() + 1);
    V got;
    for (std::size_t c = 3; c < 3 + classes[r].size(); c++) {
      const std::string k = cell_class(cells[r][c]);
      got.push_back(k);
      // Each verdict's word, not its colour alone; an empty cell says nothing.
      if (k == "empty") {
        // Compared whole, so that an empty cell has no text, title or link.
        EXPECT_EQ(cells[r][c], "<td class=\"empty\"></td>");
      } else {
        // The class is "none" but the reader sees "no verdict"; for the other three the class and
        // the word are the same.
        const std::string word = k == "none" ? "no verdict" : k;
        // The bracket before the word asks for visible text right behind a tag, since the class
        // attribute holds the same word and would match by itself.
        EXPECT_NE(cells[r][c].find(">" + word), std::string::npos) << cells[r][c];
      }
    }
    EXPECT_EQ(got, classes[r]);
    EXPECT_EQ(cell_class(cells[r].back()), "note");
  }
  // A release cell has no class, and the boot's detail sits inside it.
  EXPECT_EQ(cells[0][2], "<td>6.1.0-59-amd64<span class=\"detail\">x86_64, PVH</span></td>");
  EXPECT_EQ(cells[3][2], "<td>-</td>");
  EXPECT_EQ(cells[0][3],
            "<td class=\"pass\"><a href=\"logs/0.txt\">pass<span class=\"secs\">1.795 "
            "s</span></a></td>");
  // The reason for a skip is the cell's title as well as a line in the notes, where the ABI's name
  // stands before it.
  EXPECT_EQ(cells[0][5],
            "<td class=\"skip\" title=\"the kernel has no x32 ABI\"><a "
            "href=\"logs/0.txt\">skip<span class=\"secs\">1.795 s</span></a></td>");
  // A skipped row has no log to link to.
  EXPECT_EQ(cells[2][6], "<td class=\"skip\">skip</td>");
  EXPECT_EQ(cells[0].back(), "<td class=\"note\"><div>x32: the kernel has no x32 ABI</div></td>");
  EXPECT_EQ(cells[1].back(),
            "<td class=\"note\"><div>mips64el: the child lived on after the detach</div></td>");
  EXPECT_EQ(cells[2].back(),
            "<td class=\"note\"><div>skipped: qemu 7.2 has no Octeon board</div></td>");
  EXPECT_EQ(cells[4].back(),
            "<td class=\"note\"><div>no verdict: no verdict within 120 s</div></td>");
  // Counted over the filled cells: passes 2 + 1, one failure, skips 1 + 3, and 1 + 2 without a
  // verdict, 11 of the 45 cells.
  EXPECT_NE(page.find("5 kernels, 9 ABIs; of their checks 3 passed, 1 failed, 4 skipped, 3 "
                      "without a verdict. Verdict: <strong>fail</strong>"),
            std::string::npos);
  // Without the failure, no verdict is the page's; without either, pass.
  auto rest = rows;
  // Takes out row 1, which holds the one failure; the two rows without a verdict then decide.
  rest.erase(rest.begin() + 1);
  EXPECT_NE(dkc::html_page(rest, "").find("Verdict: <strong>no verdict</strong>"),
            std::string::npos);
  // Leaves row 0, with two passes and a skipped x32: a skip does not keep the page from a pass.
  rest.resize(1);
  EXPECT_NE(dkc::html_page(rest, "").find("Verdict: <strong>pass</strong>"), std::string::npos);
}

TEST(HtmlPage, EscapesEveryTextAndLinksOnlyRelativeOrHttp) {
  // Nearly every text field gets a character that HTML gives a meaning to, or a byte that is not
  // UTF-8, so a field written out raw is caught by one of the searches below.
  dkc::HtmlRow r;
  r.pair = {"6.1", "<amd64>"};
  r.release = "6.1.0-59-amd64 \xff<b>";
  r.detail = "x86 & \"PVH\"";
  r.note = "no verdict: \x1b[31m<script>alert(1)</script>";
  // Seconds and note are the same in each cell; the ABI's name and the link are what differ.
  const auto cell = [](std::string abi, std::string link) {
    return dkc::HtmlCell{std::move(abi), dkc::Verdict::pass, "1<2", "it's \"so\"", std::move(link)};
  };
  // The https, http and relative links must come out as links; javascript: and file: must not, nor
  // "//evil.example/x", which looks relative but names another host. An address that is refused is
  // left off the page altogether, not shown as text.
  r.cells = {cell("x<y", "https://lab.example/scheduler/job/12?a=1&b=\"2\""),
             cell("rel", "m%20logs/6.1-amd64.txt"),
             cell("js", "javascript:alert(1)"),
             cell("f", "file:///etc/passwd"),
             cell("host", "//evil.example/x"),
             cell("http", "http://lab.example/scheduler/job/13"),
             cell("none", "")};
  const std::string page = dkc::html_page({r}, "run <1> & \"2\"");
  // "a=1&b" is the raw form of the first link's query: inside an attribute the ampersand has to be
  // escaped as well.
  for (const char* raw : {"<amd64>", "<b>", "<script", "x<y", "1<2", "\xff", "\x1b",
                          "javascript:", "file:", "evil.example", "a=1&b"})
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  // The same texts in the form they must take. The percent signs in "m%20logs" stay, so a link is
  // expected to come in already encoded.
  for (const char* esc :
       {"<title>run &lt;1&gt; &amp; &quot;2&quot;</title>", "<td>&lt;amd64&gt;</td>",
        "6.1.0-59-amd64 \xef\xbf\xbd&lt;b&gt;", "x86 &amp; &quot;PVH&quot;", "<th>x&lt;y</th>",
        "\xef\xbf\xbd[31m&lt;script&gt;alert(1)&lt;/script&gt;",
        "<a href=\"https://lab.example/scheduler/job/12?a=1&amp;b=&quot;2&quot;\">",
        "<a href=\"m%20logs/6.1-amd64.txt\">", "<a href=\"http://lab.example/scheduler/job/13\">",
        "title=\"it&#39;s &quot;so&quot;\"", "1&lt;2 s", "x&lt;y: it&#39;s &quot;so&quot;"})
    EXPECT_NE(page.find(esc), std::string::npos) << esc;
  // Seven cells, three links.
  std::size_t links = 0;
  // Goes on one character behind each find, so a link is counted once and the loop ends at npos.
  for (auto at = page.find("<a href="); at != std::string::npos; at = page.find("<a href=", at + 1))
    links++;
  EXPECT_EQ(links, 3u);
  // Nothing from outside: no script, no fetch of another resource.
  for (const char* out : {"<script", "<link", "<img", "src=", "url("})
    EXPECT_EQ(page.find(out), std::string::npos) << out;
}

const std::string targets_dir = std::string(DKC_SOURCE_DIR) + "/targets";

TEST(MatrixPage, WritesEachLogBesideThePageAndLinksItRelatively) {
  const dkc::TempDir tmp;
  // A folder and page name that a URL must encode.
  const std::string dir = tmp.path() + "/a #b";
  fs::create_directories(dir);
  auto r = fixture();
  // The folder in which a runner left its files. Its console.log and boot.log must turn up in the
  // pair's log.
  r[0].keep = tmp.path() + "/kept";
  fs::create_directories(r[0].keep);
  // The byte \xff is not UTF-8. The page would replace it, but the log has to hold it unchanged.
  std::ofstream(r[0].keep + "/console.log") << "[    0.000000] Linux version 6.1\xff\n";
  std::ofstream(r[0].keep + "/boot.log") << "boot to verdict: 1795 ms\n";
  // A second pair with a colon in its name, which the link must encode. Its keep names a folder
  // that does not exist, and the log must be written all the same.
  r.push_back(r[0]);
  r.back().pair = {"6.1", "loongson-3:mipsel"};
  r.back().keep = tmp.path() + "/none-kept";
  const dkc::Targets targets = dkc::Targets::load(targets_dir);
  const std::string file = dir + "/m 1.html";
  dkc::write_matrix_page(file, r, targets, "run");
  const std::string page = dkc::read_whole(file);
  // The 16 characters are the doctype and its newline: nothing may come before it.
  EXPECT_EQ(page.substr(0, 16), "<!DOCTYPE html>\n");
  const auto cells = body_cells(page);
  ASSERT_EQ(cells.size(), r.size());
  // Every link is relative and names a file beside the page; each booted
  // or unfetched pair has one, the skipped one none.
  const std::regex href("href=\"([^\"]*)\"");
  std::vector<std::string> linked;
  for (std::size_t i = 0; i < cells.size(); i++) {
    std::string row;
    for (const auto& c : cells[i]) row += c;
    // A set, because the cells of one row link to the same log; one entry for the row is what the
    // test wants.
    std::set<std::string> seen;
    for (std::sregex_iterator m(row.begin(), row.end(), href), e; m != e; ++m) seen.insert((*m)[1]);
    // The skipped pair adds nothing to linked, so from here on the positions shift: linked[2] is
    // row 3, the rpi pair, and linked.back() is row 5.
    if (i == 2) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u) << row;
    linked.push_back(*seen.begin());
  }
  // The log folder takes its name from the page: "m 1.html" gives "m 1-logs", and the space is
  // written %20 in the link.
  EXPECT_EQ(linked[0], "m%201-logs/6.1-amd64.txt");
  EXPECT_EQ(linked[2], "m%201-logs/6.12-rpi.txt");
  EXPECT_EQ(linked.back(), "m%201-logs/6.1-loongson-3%3Amipsel.txt");
  for (const auto& l : linked) {
    std::string path;
    for (std::size_t i = 0; i < l.size(); i++)
      if (l[i] == '%') {
        // Undoes the encoding as a browser would: the two hex digits behind the percent sign make
        // one byte, and i skips them. "m%201-logs" becomes "m 1-logs", which has to exist on disk.
        path += static_cast<char>(std::stoi(l.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        path += l[i];
      }
    EXPECT_TRUE(fs::is_regular_file(fs::path(dir) / path)) << path;
  }
  // The log: the run's status, what the runner wrote and kept, as it was.
  const std::string log = dkc::read_whole(dir + "/m 1-logs/6.1-amd64.txt");
  EXPECT_EQ(
      log.rfind("kernel-matrix: 6.1/amd64\nkernel image: /c/kernels/k/vmlinuz-6.1.0-59-amd64\n"
                "status: 0\n\n==== standard error ====\n\n",
                0),
      0u);
  EXPECT_NE(log.find("\n==== report (standard output) ====\nKTAP version 1\n"), std::string::npos);
  EXPECT_NE(log.find("\n==== console.log ====\n[    0.000000] Linux version 6.1\xff\n\n==== "
                     "boot.log ====\nboot to verdict: 1795 ms\n"),
            std::string::npos);
  // The runner kept no qemu.log, and a file that is not there gets no heading either.
  EXPECT_EQ(log.find("qemu.log"), std::string::npos);
  const std::string unfetched = dkc::read_whole(dir + "/m 1-logs/6.12-rpi.txt");
  EXPECT_NE(unfetched.find("no kernel image was fetched\nstatus: 2\n\n==== standard error "
                           "====\nno version of linux-image-rpi:armel could be fetched"),
            std::string::npos);
  // The unfetched rpi row's cell is its target's one ABI, armel.
  EXPECT_EQ(cell_class(cells[3][3 + 6]), "none");
  // A lab's pairs link to their jobs, and have no log beside the page.
  for (auto& p : r) p.job_url = "https://lab.example/scheduler/job/" + p.pair.flavour;
  // The skipped pair was not run, so it has no job to link to.
  r[2].job_url.clear();
  const dkc::TempDir lab;
  dkc::write_matrix_page(lab.path() + "/lab.html", r, targets, "lab");
  const std::string lab_page = dkc::read_whole(lab.path() + "/lab.html");
  EXPECT_NE(lab_page.find("<a href=\"https://lab.example/scheduler/job/amd64\">pass"),
            std::string::npos);
  EXPECT_NE(lab_page.find("<a href=\"https://lab.example/scheduler/job/rpi\">no verdict"),
            std::string::npos);
  // The results still have their errors and kept files, yet with a job's link on each run pair the
  // folder for logs is not even made.
  EXPECT_FALSE(fs::exists(lab.path() + "/lab-logs"));
  // A page whose folder is gone is an error, not a page half-written.
  EXPECT_THROW(dkc::write_matrix_page(tmp.path() + "/gone/m.html", r, targets, "run"),
               std::runtime_error);
  // The failed write must not have created the folder on its way.
  EXPECT_FALSE(fs::exists(tmp.path() + "/gone"));
}

}  // namespace
