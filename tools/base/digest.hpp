// SPDX-License-Identifier: GPL-2.0-or-later
// SHA-256, by libcrypto: the cache's names of inflated kernels, and the
// names of build folders.
#pragma once

#include <string>
#include <string_view>

namespace dkc {

// The SHA-256 of bytes, in lowercase hex.
std::string sha256(std::string_view bytes);
// The SHA-256 of a file's bytes, read in pieces; throws std::runtime_error
// where it cannot be read.
std::string sha256_of(const std::string& path);

}  // namespace dkc
