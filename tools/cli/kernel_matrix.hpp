// SPDX-License-Identifier: GPL-2.0-or-later
// tools/kernel-matrix's command line: a mode (run, lab, prune, unpack,
// source, fetch) as a command word or as the flag that named it before.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/tool.hpp"
#include "matrix/matrix.hpp"

namespace dkc {

// The command line, checked against the lines and the targets' flavours;
// throws Fail (one line, status 2).  Nothing for --help, which prints the
// help.
std::optional<MatrixOptions> parse_matrix_args(const Args& args,
                                               const std::vector<std::string>& flavours, int cores);

}  // namespace dkc
