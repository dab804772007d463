// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/text.hpp"

#include <sstream>

namespace dkc {

// Splits, joins and trims strings for the tools; each function stands alone and returns a new
// string or vector. The splitters rest on std::getline, which yields no extra piece after a final
// separator. Empty input gives an empty result.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string w;
  std::istringstream in(s);
  while (std::getline(in, w, sep))
    if (!w.empty()) out.push_back(w);
  return out;
}

std::string join(const std::vector<std::string>& words, const std::string& sep) {
  std::string out;
  for (const auto& w : words) {
    // Tests what is built so far, not the position: {"", "a"} gives "a", while {"a", ""} gives "a
    // ".
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

// Without a newline, find gives npos and substr takes the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string last_nonblank_line(const std::string& text) {
  std::istringstream in(text);
  std::string line, last;
  while (std::getline(in, line))
    if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
  return last;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string trim_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string last_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const std::size_t nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

std::string without_prefix(std::string text, const std::string& prefix) {
  // Searching backwards from 0 can match only at the start.
  if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
  return text;
}

}  // namespace dkc
