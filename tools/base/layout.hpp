// SPDX-License-Identifier: GPL-2.0-or-later
// Where the program's files are, from where the program lives: in a clone
// (built under the tree's build/), or installed (PREFIX/bin/dkc, its data in
// PREFIX/share/detach-kill-check, the prebuilt guest programs in
// PREFIX/lib/detach-kill-check/guest).  One answer for every tool.
#pragma once

#include <string>
#include <vector>

namespace dkc {

struct Layout {
  bool installed = false;
  std::string self;    // the program
  std::string data;    // holds targets/ and lava/: the clone's tree, or the share folder
  std::string root;    // the clone's tree; "" installed
  std::string guests;  // GUESTS/ABI/PROGRAM: the clone's build/tools, or the prebuilt ones
  // How a tool is run: the clone's launcher tools/TOOL, or "dkc TOOL".
  std::vector<std::string> command(const std::string& tool) const;
  // What a user types for it: tools/TOOL, or "dkc TOOL".
  std::string name_of(const std::string& tool) const;
  std::string targets() const { return data + "/targets"; }
};

// The layout of a program at self: installed where PREFIX/share holds the
// targets beside its PREFIX/bin, a clone where a parent holds the tree's
// targets and CMakeLists.txt, else the current folder's tree.
Layout layout_of(const std::string& self);

// This program's, from /proc/self/exe.
const Layout& layout();

}  // namespace dkc
