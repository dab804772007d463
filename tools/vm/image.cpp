// SPDX-License-Identifier: GPL-2.0-or-later
#include "vm/image.hpp"

#include <archive.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "base/sys.hpp"

namespace fs = std::filesystem;

namespace dkc {

namespace {

// Works out from a kernel image's bytes what kind of file it is, where its compressed payload
// lies, which release it names and whether it can boot through a PVH entry. Decompression runs
// through inflate_stream, which hands blocks to a callback, so a search can stop early and a size
// can be capped. The PVH path takes the payload bz_payload located, inflates it, looks for the
// note and keeps the ELF or the refusal on disk under the image's hash, so a later run can skip
// the work.
std::uint64_t le(const std::string& d, std::size_t at, std::size_t bytes) {
  std::uint64_t v = 0;
  if (at + bytes > d.size()) return 0;
  // Starts from the last byte, the highest: the bytes 08 02 give 0x02, then 0x0208.
  for (std::size_t i = bytes; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
  return v;
}

bool starts(const std::string& d, std::size_t at, const char* bytes, std::size_t n) {
  return at + n <= d.size() && std::memcmp(d.data() + at, bytes, n) == 0;
}

}  // namespace

std::vector<std::uint8_t> header_of(const std::string& data) {
  const std::size_t n = std::min(data.size(), image_header_bytes);
  return {data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)};
}

bool is_gzip(const std::string& data) { return starts(data, 0, "\x1f\x8b", 2); }
bool is_elf(const std::string& data) {
  // Split because E is a hex digit, which the escape would otherwise take in.
  return starts(data, 0,
                "\x7f"
                "ELF",
                4);
}

// False means the data was not compressed or broke off in an error, and the sink may have had
// blocks by then. True covers both the stream's end and a sink that asked to stop, so a caller
// that stops early must keep its own record of why.
bool inflate_stream(const char* data, std::size_t size,
                    const std::function<bool(const char*, std::size_t)>& sink) {
  const std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  if (!a) return false;
  archive_read_support_filter_all(a.get());
  // The raw format takes whatever the filters yield as one entry, so a bare compressed stream
  // needs no archive around it.
  archive_read_support_format_raw(a.get());
  archive_entry* entry = nullptr;
  if (archive_read_open_memory(a.get(), data, size) != ARCHIVE_OK ||
      archive_read_next_header(a.get(), &entry) != ARCHIVE_OK)
    return false;
  // Raw data that no filter took is not compressed.
  if (archive_filter_count(a.get()) < 2) return false;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
    if (n < 0) return false;
    if (n == 0) return true;
    if (!sink(buf.data(), static_cast<std::size_t>(n))) return true;
  }
}

// What was inflated before an error is dropped: the caller gets the whole content or nothing.
std::optional<std::string> inflate(const std::string& data) {
  std::string out;
  if (!inflate_stream(data.data(), data.size(), [&](const char* p, std::size_t n) {
        out.append(p, n);
        return true;
      }))
    return std::nullopt;
  return out;
}

std::optional<BzPayload> bz_payload(const std::string& data) {
  return bz_payload(data, data.size());
}

// The head alone is enough here, as long as file_size is the whole file's: it only serves to tell
// whether the payload is cut off.
std::optional<BzPayload> bz_payload(const std::string& head, std::uint64_t file_size) {
  // The payload fields came with boot protocol 2.08. A file too short to hold the version reads as
  // 0 and is refused by the same test.
  if (!starts(head, 514, "HdrS", 4) || le(head, 518, 2) < 0x208) return std::nullopt;
  std::uint64_t sects = le(head, 497, 1);
  // The boot protocol has 0 stand for 4 setup sectors. The boot sector comes on top, so with a
  // payload field of 1000 the offset is 5 * 512 + 1000 = 3560.
  if (sects == 0) sects = 4;
  BzPayload p;
  p.offset = (sects + 1) * 512 + le(head, 584, 4);
  p.length = le(head, 588, 4);
  p.truncated = p.offset + p.length > file_size;
  return p;
}

namespace {

// The notes in [at, at + size): name "Xen", type 18.
bool pvh_in_notes(const std::string& elf, std::uint64_t at, std::uint64_t size) {
  // Compared by subtraction, as at + size could wrap round for a huge size from the file.
  if (at > elf.size() || size > elf.size() - at) return false;
  const std::uint64_t end = at + size;
  while (at + 12 <= end) {
    const std::uint64_t namesz = le(elf, at, 4);
    const std::uint64_t descsz = le(elf, at + 4, 4);
    const std::uint64_t type = le(elf, at + 8, 4);
    const std::uint64_t name = at + 12;
    // Four bytes, so the name's closing zero is compared too.
    if (type == 18 && namesz == 4 && starts(elf, name, "Xen", 4)) return true;
    // Name and descriptor are each padded to 4 bytes: sizes 4 and 5 put the next note 12 + 4 + 8 =
    // 24 bytes on.
    at = name + ((namesz + 3) & ~3ULL) + ((descsz + 3) & ~3ULL);
  }
  return false;
}

}  // namespace

bool has_pvh_note(const std::string& elf) {
  // Little-endian ELFs only: the x86 kernels that have the entry.
  if (!is_elf(elf) || elf.size() < 64 || elf[5] != 1) return false;
  // The 64-bit class widens addresses and offsets, so each field below has two positions and, for
  // some, two widths.
  const bool wide = elf[4] == 2;
  const std::uint64_t phoff = wide ? le(elf, 32, 8) : le(elf, 28, 4);
  const std::uint64_t shoff = wide ? le(elf, 40, 8) : le(elf, 32, 4);
  const std::uint64_t phentsize = le(elf, wide ? 54 : 42, 2);
  const std::uint64_t phnum = le(elf, wide ? 56 : 44, 2);
  const std::uint64_t shentsize = le(elf, wide ? 58 : 46, 2);
  const std::uint64_t shnum = le(elf, wide ? 60 : 48, 2);
  // An entry size of 0 skips the table, since each index would only read the first entry again.
  for (std::uint64_t i = 0; i < phnum && phentsize; ++i) {
    const std::uint64_t p = phoff + (i * phentsize);
    if (le(elf, p, 4) != 4) continue;  // PT_NOTE
    const std::uint64_t off = wide ? le(elf, p + 8, 8) : le(elf, p + 4, 4);
    const std::uint64_t size = wide ? le(elf, p + 32, 8) : le(elf, p + 16, 4);
    if (pvh_in_notes(elf, off, size)) return true;
  }
  // The sections are a second way to the note, for an ELF whose program headers do not lead to it.
  for (std::uint64_t i = 0; i < shnum && shentsize; ++i) {
    const std::uint64_t s = shoff + (i * shentsize);
    if (le(elf, s + 4, 4) != 7) continue;  // SHT_NOTE
    const std::uint64_t off = wide ? le(elf, s + 24, 8) : le(elf, s + 16, 4);
    const std::uint64_t size = wide ? le(elf, s + 32, 8) : le(elf, s + 20, 4);
    if (pvh_in_notes(elf, off, size)) return true;
  }
  return false;
}

namespace {

const std::string banner = "Linux version ";

// The release after a banner at text[at], if the word is whole there.
std::optional<std::string> release_at(const std::string& text, std::size_t at) {
  const std::size_t from = at + banner.size();
  const std::size_t space = text.find(' ', from);
  // A missing space may only mean that the word goes on in the next block; kernel_release then
  // looks at the same banner again with more text.
  if (space == std::string::npos || space == from || space - from > 64) return std::nullopt;
  return text.substr(from, space - from);
}

// Where compressed streams may begin: the magic numbers of the kernel's
// compressions that a zImage's payload uses.
// ("\xfd" "7z" is split so that the hex escape ends.)
const char* const stream_magic[] = {("\xfd"
                                     "7zXZ"),
                                    "\x1f\x8b\x08", "\x28\xb5\x2f\xfd", "\x5d\x00\x00",
                                    "\x02\x21\x4c\x18"};
// In step with stream_magic, entry by entry. The lengths are spelled out because one magic holds
// zero bytes, where a C string would end.
const std::size_t stream_magic_size[] = {5, 3, 4, 3, 4};

}  // namespace

// A banner in plain sight wins; only without one are the possible compressed streams inflated in
// turn.
std::optional<std::string> kernel_release(const std::string& data) {
  for (std::size_t at = data.find(banner); at != std::string::npos; at = data.find(banner, at + 1))
    if (auto r = release_at(data, at)) return r;
  std::vector<std::size_t> starts_at;
  for (std::size_t m = 0; m < std::size(stream_magic); ++m) {
    const std::string magic(stream_magic[m], stream_magic_size[m]);
    // A few candidates each: the decompressor's own code holds the magic
    // numbers too.
    int found = 0;
    for (std::size_t at = data.find(magic); at != std::string::npos && found < 4;
         at = data.find(magic, at + 1), ++found)
      starts_at.push_back(at);
  }
  // Candidates were gathered magic by magic; sorting makes the earliest in the file go first.
  std::sort(starts_at.begin(), starts_at.end());
  for (const std::size_t at : starts_at) {
    std::optional<std::string> release;
    std::string window;  // what a banner cut across two blocks needs
    // The result is ignored on purpose: a false candidate leaves release empty and the next is
    // tried, while a release found before a later error still counts.
    inflate_stream(data.data() + at, data.size() - at, [&](const char* p, std::size_t n) {
      const std::size_t keep = window.size();
      window.append(p, n);
      for (std::size_t b = window.find(banner, keep >= 80 ? keep - 80 : 0); b != std::string::npos;
           b = window.find(banner, b + 1)) {
        release = release_at(window, b);
        if (release) return false;
      }
      // 80 bytes hold the longest banner release_at accepts: 14 for the prefix, 64 for the release
      // and 1 for the space make 79.
      window.erase(0, window.size() > 80 ? window.size() - 80 : 0);
      return true;
    });
    if (release) return release;
  }
  return std::nullopt;
}

// Gives "amd64" for 6.1.0-13-amd64 and "rpi" for 6.6.0-rpi+; a bare 6.6.0, or one marked only
// "dirty", has no flavour and gives "".
std::string flavour_of_release(const std::string& release) {
  static const std::regex debian(R"(^[0-9]+\.[0-9]+(\.[0-9]+)?(-[0-9]+|\+deb[0-9]+)-(.+)$)");
  // A tree's: its local version, then git's "+" for a tree off a tag.
  static const std::regex tree(R"(^[0-9]+\.[0-9]+(\.[0-9]+)?-([a-z][a-z0-9-]*)\+?$)");
  std::smatch m;
  if (std::regex_match(release, m, debian)) return m[3].str();
  if (std::regex_match(release, m, tree) && m[2].str() != "dirty") return m[2].str();
  return "";
}

namespace {

bool alive(const std::string& pid) {
  char* end = nullptr;
  const long n = std::strtol(pid.c_str(), &end, 10);
  // Zero and negative numbers would make kill address process groups. A suffix that is no pid
  // counts as dead, so pvh_kernel clears its file away.
  if (pid.empty() || *end != '\0' || n <= 0 || n > 0x3fffffff) return false;
  // Signal 0 only asks whether the process exists; EPERM means it does, under another user.
  return ::kill(static_cast<pid_t>(n), 0) == 0 || errno == EPERM;
}

std::string remember(const std::string& none, const std::string& why) {
  std::error_code ec;
  try {
    write_file_atomic(none, why + "\n");
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch)
    // Not remembered: the next run finds out again.
  }
  return why;
}

}  // namespace

// Gives the path of an ELF qemu can enter through PVH, or the reason there is none. The payload
// must lie whole within data, as the stream is read straight from its offset and length.
PvhKernel pvh_kernel(const std::string& data, const std::string& sha256, const BzPayload& payload,
                     const std::string& cache_dir, const std::string& work_dir) {
  std::string dir = cache_dir + "/pvh";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || ::access(dir.c_str(), W_OK) != 0) dir = work_dir;
  const std::string elf = dir + "/" + sha256 + ".elf";
  const std::string none = dir + "/" + sha256 + ".none";
  if (fs::is_regular_file(elf, ec)) return {elf, ""};
  if (auto why = read_file(none)) {
    while (!why->empty() && why->back() == '\n') why->pop_back();
    return {std::nullopt, *why};
  }
  // The last 4 bytes are the size, so a shorter payload has no stream, and the subtractions below
  // would wrap.
  if (payload.length <= 4) return {std::nullopt, "no payload in the setup header"};
  // Pieces that killed runners left on their way into the cache.
  const std::string piece_prefix = sha256 + ".elf.";
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    // The prefix ends in a dot, so the finished .elf never matches; what follows it is the
    // writer's pid.
    if (name.rfind(piece_prefix, 0) == 0 && !alive(name.substr(piece_prefix.size())))
      fs::remove(e.path(), ec);
  }
  const std::size_t size = le(data, payload.offset + payload.length - 4, 4);
  const char* start = data.data() + payload.offset;
  const std::size_t length = payload.length - 4;
  static const char* const known[] = {("\xfd"
                                       "7zXZ\x00"),
                                      "\x28\xb5\x2f\xfd",
                                      "\x1f\x8b",
                                      "\x02\x21\x4c\x18",
                                      "BZh",
                                      "\x5d\x00\x00"};
  static const std::size_t known_size[] = {6, 4, 2, 4, 3, 3};
  bool compressed = false;
  for (std::size_t k = 0; k < std::size(known); ++k)
    compressed |= length >= known_size[k] && std::memcmp(start, known[k], known_size[k]) == 0;
  // Worth remembering, since the same hash will give the same answer.
  if (!compressed) return {std::nullopt, remember(none, "payload in an unknown compression")};
  std::string vmlinux;
  vmlinux.reserve(size);
  const bool whole = inflate_stream(start, length, [&](const char* p, std::size_t n) {
    vmlinux.append(p, n);
    // Stops a stream that outgrows its stated size. inflate_stream still says true then, so the
    // size is compared again below.
    return vmlinux.size() <= size;
  });
  // Not remembered: a damaged file or a full disk looks the same.
  if (!whole || vmlinux.size() != size || !is_elf(vmlinux))
    return {std::nullopt, "the payload did not inflate to an ELF of its stated size"};
  if (!has_pvh_note(vmlinux)) return {std::nullopt, remember(none, "no PVH entry note")};
  // Renamed into place whole: a later run trusts only a finished file.
  const std::string piece = elf + "." + std::to_string(::getpid());
  {
    std::ofstream out(piece, std::ios::binary | std::ios::trunc);
    out.write(vmlinux.data(), static_cast<std::streamsize>(vmlinux.size()));
    // Flushed before the test, so that a full disk shows up here and not after the rename.
    out.flush();
    if (!out) {
      fs::remove(piece, ec);
      return {std::nullopt, "cannot write " + piece};
    }
  }
  if (std::rename(piece.c_str(), elf.c_str()) != 0) {
    fs::remove(piece, ec);
    return {std::nullopt, "cannot write " + elf};
  }
  return {elf, ""};
}

}  // namespace dkc
