// SPDX-License-Identifier: GPL-2.0-or-later
// The report reader as the runner uses it, in process: bytes as the console
// gives them, in any pieces.
#include "vm/report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guest/report_frame.hpp"

namespace {

const std::string nonce = "00112233445566778899aabb";

std::string framed(const std::vector<std::string>& texts, const std::string& n = nonce) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i)
    out += "[    1.0] kernel line\r\n" + report_frame::frame(n, i, texts[i]) + "\r\n";
  return out;
}

using State = dkc::ReportReader::State;

TEST(ReportReader, TheSameInAnyPieces) {
  const std::vector<std::string> texts = {"release 6.1.0 x86_64", "begin x86_64",
                                          "end x86_64 exit 0", "done"};
  const std::string console = framed(texts);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, console.size()}) {
    dkc::ReportReader r(nonce);
    State s = State::more;
    for (std::size_t at = 0; at < console.size(); at += piece)
      s = r.feed(console.data() + at, std::min(piece, console.size() - at));
    EXPECT_EQ(s, State::done) << piece;
    EXPECT_EQ(r.lines(), texts) << piece;
    EXPECT_TRUE(r.reached_init());
  }
}

TEST(ReportReader, DamageAndForeignFrames) {
  struct Row {
    std::string console;
    State want;
    std::string error;  // what error() begins with
  };
  const std::string f0 = report_frame::frame(nonce, 0, "release 6.1.0 x86_64");
  const std::string f1 = report_frame::frame(nonce, 1, "done");
  std::string spoilt = f1;
  spoilt.insert(spoilt.size() - 2, "[ 2.0] oops");
  const Row rows[] = {
      // A kernel line printed into the middle of a frame spoils it.
      {f0 + "\n" + spoilt + "\n", State::damaged, "report line 1 was spoilt on the console: "},
      // A lost frame shows in the sequence.
      {f1 + "\n", State::damaged, "report line 0 is missing from the console"},
      // Frames of another nonce are the kernel's lines: passed over.
      {framed({"release x y", "done"}, "ffffffffffffffffffffffff"), State::more, ""},
      // A frame after an unfinished kernel line on the same line counts.
      {"[ 1.0] half a line" + f0 + "\n" + f1 + "\n", State::done, ""},
      // A spoilt line after the last frame is damage too.
      {f0 + "\n" + f1 + "\n" + spoilt + "\n", State::damaged, "report line 2 was spoilt"},
  };
  for (const Row& r : rows) {
    dkc::ReportReader reader(nonce);
    reader.feed(r.console.data(), r.console.size());
    EXPECT_EQ(reader.finish(), r.want) << r.console;
    EXPECT_EQ(reader.error().substr(0, r.error.size()), r.error) << r.console;
  }
}

TEST(ReportReader, ALastLineWithoutItsNewline) {
  const std::string console =
      framed({"release 6.1.0 x86_64"}) + report_frame::frame(nonce, 1, "done");
  dkc::ReportReader r(nonce);
  EXPECT_EQ(r.feed(console.data(), console.size()), State::more);
  EXPECT_EQ(r.finish(), State::done);
  EXPECT_EQ(r.lines().back(), "done");
}

}  // namespace
