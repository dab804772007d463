// SPDX-License-Identifier: GPL-2.0-or-later
#include "debian/deb.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <memory>

namespace dkc::deb {

namespace {

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::string why(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown error";
}

// The outer archive's current member, read as a stream by the inner one.
struct Member {
  archive* outer;
  std::chrono::steady_clock::time_point deadline;
  bool late = false;
  std::array<char, 1 << 16> buf{};
};

la_ssize_t read_member(archive* inner, void* data, const void** out) {
  auto* m = static_cast<Member*>(data);
  if (std::chrono::steady_clock::now() > m->deadline) {
    m->late = true;
    archive_set_error(inner, ETIMEDOUT, "past its time limit");
    return -1;
  }
  const la_ssize_t n = archive_read_data(m->outer, m->buf.data(), m->buf.size());
  if (n < 0) archive_set_error(inner, archive_errno(m->outer), "%s", why(m->outer).c_str());
  *out = m->buf.data();
  return n;
}

bool wanted(const std::string& path, const std::vector<std::string>& patterns) {
  return patterns.empty() ||
         std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
           return ::fnmatch(p.c_str(), path.c_str(), FNM_PATHNAME) == 0;
         });
}

// "./a/b" and "a/b" alike, below DIR.
std::string below(const std::string& dir, const char* path) {
  std::string p = path;
  if (p.rfind("./", 0) == 0) p.erase(0, 2);
  return dir + "/" + p;
}

}  // namespace

std::vector<std::string> unpack(const std::string& deb, const std::string& dir,
                                const std::vector<std::string>& patterns,
                                std::chrono::steady_clock::time_point deadline) {
  Reader outer(archive_read_new(), archive_read_free);
  archive_read_support_format_ar(outer.get());
  if (archive_read_open_filename(outer.get(), deb.c_str(), 1 << 16) != ARCHIVE_OK)
    throw Error(why(outer.get()));
  archive_entry* e = nullptr;
  bool found = false;
  for (;;) {
    const int r = archive_read_next_header(outer.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) throw Error(why(outer.get()));
    const std::string name = archive_entry_pathname(e);
    if (name.rfind("data.tar", 0) == 0) {
      found = true;
      break;
    }
  }
  if (!found) throw Error(deb + " is no Debian package: it has no data.tar member");

  Member m{outer.get(), deadline};
  Reader inner(archive_read_new(), archive_read_free);
  archive_read_support_filter_all(inner.get());
  archive_read_support_format_tar(inner.get());
  auto fail = [&](archive* a) -> Error {
    if (m.late) throw Timeout("past its time limit");
    return Error(why(a));
  };
  if (archive_read_open(inner.get(), &m, nullptr, read_member, nullptr) != ARCHIVE_OK)
    throw fail(inner.get());
  Writer disk(archive_write_disk_new(), archive_write_free);
  archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                 ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  archive_write_disk_set_standard_lookup(disk.get());
  std::vector<std::string> written;
  for (;;) {
    const int r = archive_read_next_header(inner.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) throw fail(inner.get());
    const std::string path = archive_entry_pathname(e);
    if (!wanted(path, patterns)) continue;
    archive_entry_set_pathname(e, below(dir, path.c_str()).c_str());
    if (const char* link = archive_entry_hardlink(e))
      archive_entry_set_hardlink(e, below(dir, link).c_str());
    if (archive_write_header(disk.get(), e) != ARCHIVE_OK) throw fail(disk.get());
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int d = archive_read_data_block(inner.get(), &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK) throw fail(inner.get());
      if (archive_write_data_block(disk.get(), block, size, offset) != ARCHIVE_OK)
        throw fail(disk.get());
    }
    if (archive_write_finish_entry(disk.get()) != ARCHIVE_OK) throw fail(disk.get());
    std::string rel = path;
    if (rel.rfind("./", 0) == 0) rel.erase(0, 2);
    written.push_back(rel);
  }
  if (archive_write_close(disk.get()) != ARCHIVE_OK) throw fail(disk.get());
  return written;
}

}  // namespace dkc::deb
