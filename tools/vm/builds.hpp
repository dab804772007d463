// SPDX-License-Identifier: GPL-2.0-or-later
// One ABI's build of the check (a target, or x86_64-dynamic; tests off) in
// build/tools/NAME: configured once for its flags, built one run at a time
// under a lock, a no-op ninja build when it is fresh.
#pragma once

#include <string>
#include <vector>

namespace dkc {

class Targets;
struct Target;

// Builds the CMake targets of build NAME of the tree at root and gives its
// folder; throws Fail (status 2) with build-abi's lines.
std::string build_abi(const std::string& root, const Targets& targets, const std::string& name,
                      const std::vector<std::string>& cmake_targets);

// The strip of the target's binutils, or the host's ("strip") where it has
// none installed: the host's knows no other architecture's ELF.
std::string strip_of(const Target& target);

// The program at path without its symbols, for an initramfs: stripped once
// by strip and kept beside it as PATH.stripped with the program's time (a
// copy of another time is of another build and is made again); the whole
// file where strip does not know it.  Throws std::runtime_error where path
// cannot be read.
std::string stripped_program(const std::string& path, const std::string& strip);

// The tree a program of it runs from: the parent of its tools folder, from
// the targets' folder.
std::string tree_root(const Targets& targets);

}  // namespace dkc
