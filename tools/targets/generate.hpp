// SPDX-License-Identifier: GPL-2.0-or-later
// The files that follow from the targets: CMake's facts of each target and
// the CMake presets.  Written by "dkc targets generate", checked by a test.
#pragma once

#include <string>

#include "targets/targets.hpp"

namespace dkc {

std::string cmake_targets(const Targets& targets);
std::string cmake_presets(const Targets& targets);

// The generated files and their text; the top of the tree is the targets'
// folder's parent.
struct Generated {
  std::string path;  // relative to the top
  std::string text;
};
std::vector<Generated> generated(const Targets& targets);

}  // namespace dkc
