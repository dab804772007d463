// SPDX-License-Identifier: GPL-2.0-or-later
// The file a run given --outcome FILE leaves for the program that started
// it: the outcome's name on a line, then the reason (the no-verdict line
// the run told, "" with a verdict).
#pragma once

#include <optional>
#include <string>

#include "vm/outcome.hpp"

namespace dkc {

std::string outcome_file(Outcome outcome, const std::string& reason);
// The outcome such a file names; none where it names none.
std::optional<Outcome> read_outcome(const std::string& text);

}  // namespace dkc
