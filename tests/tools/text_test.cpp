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
};

class Text : public testing::TestWithParam<Case> {};

TEST_P(Text, LinesAndEnd) {
  const Case& c = GetParam();
  EXPECT_EQ(dkc::split_lines(c.text), c.lines);
  EXPECT_EQ(dkc::trim_end(c.text), c.trimmed);
}

INSTANTIATE_TEST_SUITE_P(
    Text, Text,
    testing::Values(Case{"", {}, ""}, Case{"\n", {""}, ""}, Case{"one", {"one"}, "one"},
                    Case{"one\ntwo\n", {"one", "two"}, "one\ntwo"},
                    Case{"one\n\n two \n", {"one", "", " two "}, "one\n\n two"},
                    Case{"6.1.0-59\n \n", {"6.1.0-59", " "}, "6.1.0-59"},
                    // Only newlines and spaces go: a tab or a carriage return stays.
                    Case{"a\t\r\n", {"a\t\r"}, "a\t\r"}));

}  // namespace
