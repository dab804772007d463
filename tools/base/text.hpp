// SPDX-License-Identifier: GPL-2.0-or-later
// Words in a line, as the tools split and join them.
#pragma once

#include <string>
#include <vector>

namespace dkc {

// The non-empty pieces between separators.
std::vector<std::string> split(const std::string& s, char sep = ' ');
// The words with sep between them.
std::string join(const std::vector<std::string>& words, const std::string& sep = " ");
// The text up to its first newline.
std::string first_line(const std::string& text);
// The last line with more than white space in it ("" where none has).
std::string last_nonblank_line(const std::string& text);
// The lines of a text, without their newlines; a last line without one
// counts, an empty text has none.
std::vector<std::string> split_lines(const std::string& text);
// The text without the newlines and spaces at its end.
std::string trim_end(std::string text);
// The text's last line, past the newlines and carriage returns at its end.
std::string last_line(std::string text);
// The text without prefix, where it starts with it.
std::string without_prefix(std::string text, const std::string& prefix);

}  // namespace dkc
