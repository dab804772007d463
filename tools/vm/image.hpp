// SPDX-License-Identifier: GPL-2.0-or-later
// A kernel image as a file: what its header says (target, machine, the x86
// setup header's payload), what it inflates to, the release it carries, and
// the inflated ELF that boots through the PVH entry, kept in the cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/digest.hpp"

namespace dkc {

class Targets;
struct Target;
struct Machine;

// The part of a file that image recognition reads.
constexpr std::size_t image_header_bytes = 4096;

std::vector<std::uint8_t> header_of(const std::string& data);
bool is_gzip(const std::string& data);
bool is_elf(const std::string& data);

// Streams what a compressed buffer (gzip, xz, lzma, zstd, lz4, bzip2; one
// stream, trailing bytes ignored) inflates to into sink, which returns false
// to stop early.  False where it does not inflate.
bool inflate_stream(const char* data, std::size_t size,
                    const std::function<bool(const char*, std::size_t)>& sink);
// The whole inflated buffer, or nullopt.
std::optional<std::string> inflate(const std::string& data);

// An x86 boot image's compressed kernel, as its setup header (from boot
// protocol 2.08) places it.
struct BzPayload {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool truncated = false;  // it runs past the end of the file
};
// nullopt: no setup header ("HdrS"), or one too old to say.
std::optional<BzPayload> bz_payload(const std::string& data);
// The same from the file's first bytes and its size.
std::optional<BzPayload> bz_payload(const std::string& head, std::uint64_t file_size);

// Whether an ELF carries the Xen note XEN_ELFNOTE_PHYS32_ENTRY (18), the
// PVH entry; looked for in its note sections and note segments.
bool has_pvh_note(const std::string& elf);

// The release in the image's "Linux version RELEASE " banner, read where it
// lies in the file or inside a compressed stream the file holds (a zImage's
// payload); nullopt where none is found.
std::optional<std::string> kernel_release(const std::string& data);
// The flavour a Debian release names: "6.1.0-50-rpi" is rpi,
// "6.12.122+deb13-arm64-16k" arm64-16k; and a tree's build its
// CONFIG_LOCALVERSION: "6.1.158-rpi+" is rpi; "" where it has none
// ("6.1.158+", "6.1.158-dirty").
std::string flavour_of_release(const std::string& release);

// The ELF a bzImage carries, inflated, for the PVH entry: its path, or why
// there is none.  Kept in CACHE/pvh/SHA256.elf (renamed in whole), the
// lasting reasons in SHA256.none; where the cache cannot be written, in
// work.  Pieces left by killed runs are removed.
struct PvhKernel {
  std::optional<std::string> elf;
  std::string why;
};
PvhKernel pvh_kernel(const std::string& data, const std::string& sha256, const BzPayload& payload,
                     const std::string& cache_dir, const std::string& work_dir);

}  // namespace dkc
