// SPDX-License-Identifier: GPL-2.0-or-later
#include "vm/outcome_file.hpp"

namespace dkc {

// Stores an outcome as two lines, its name and then the reason, and finds it again by comparing
// the whole first line with outcome_name's texts.
std::string outcome_file(Outcome outcome, const std::string& reason) {
  return std::string(outcome_name(outcome)) + "\n" + reason + "\n";
}

std::optional<Outcome> read_outcome(const std::string& text) {
  const std::string first = text.substr(0, text.find('\n'));
  for (const Outcome o :
       {Outcome::pass, Outcome::fail, Outcome::kernel_no_verdict, Outcome::infra_no_verdict})
    if (first == outcome_name(o)) return o;
  return std::nullopt;
}

}  // namespace dkc
