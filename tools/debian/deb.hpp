// SPDX-License-Identifier: GPL-2.0-or-later
// A Debian package's files, read in process: a .deb is an ar archive whose
// data.tar.* member holds them; libarchive reads both layers.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace dkc::deb {

// The package could not be read or a file not written: the message says why.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The unpacking ran past its deadline.
struct Timeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Unpacks into DIR the files of the package's data whose paths (as the
// archive names them, "./usr/...") match one of the fnmatch patterns, "*"
// matching no "/"; every file where there are no patterns.  Gives the
// paths written, relative to DIR.  The deadline is checked as it reads.
std::vector<std::string> unpack(
    const std::string& deb, const std::string& dir, const std::vector<std::string>& patterns,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace dkc::deb
