// SPDX-License-Identifier: GPL-2.0-or-later
// The lines of a text and its end trimmed, as the logs and files the tools
// read give them: with and without a last newline, blank lines kept.
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

struct Case {
  std::string text;
  Lines lines;
  std::string trimmed;
  std::string last;
};

class Text : public testing::TestWithParam<Case> {};

TEST_P(Text, LinesAndEnd) {
  const Case& c = GetParam();
  EXPECT_EQ(dkc::split_lines(c.text), c.lines);
  EXPECT_EQ(dkc::trim_end(c.text), c.trimmed);
  EXPECT_EQ(dkc::last_line(c.text), c.last);
}

INSTANTIATE_TEST_SUITE_P(
    Text, Text,
    testing::Values(Case{"", {}, "", ""}, Case{"\n", {""}, "", ""},
                    Case{"one", {"one"}, "one", "one"},
                    Case{"one\ntwo\n", {"one", "two"}, "one\ntwo", "two"},
                    Case{"one\n\n two \n", {"one", "", " two "}, "one\n\n two", " two "},
                    // The last line is the last one written, blank or not.
                    Case{"6.1.0-59\n \n", {"6.1.0-59", " "}, "6.1.0-59", " "},
                    // Only newlines and spaces go from the end, a tab or a
                    // carriage return stays; a console's CRLF is no part of
                    // its last line.
                    Case{"a\t\r\n", {"a\t\r"}, "a\t\r", "a\t"},
                    Case{"qemu: x\r\nqemu: y\r\n\r\n",
                         {"qemu: x\r", "qemu: y\r", "\r"},
                         "qemu: x\r\nqemu: y\r\n\r",
                         "qemu: y"}));

TEST(Text, WithoutPrefix) {
  EXPECT_EQ(dkc::without_prefix("run-on-kernel: no such file", "run-on-kernel: "), "no such file");
  EXPECT_EQ(dkc::without_prefix("lava-job: x", "run-on-kernel: "), "lava-job: x");
  // Only at the start.
  EXPECT_EQ(dkc::without_prefix("a run-on-kernel: b", "run-on-kernel: "), "a run-on-kernel: b");
  EXPECT_EQ(dkc::without_prefix("x", ""), "x");
}

}  // namespace
