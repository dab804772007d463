// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/cpio.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>

namespace dkc {

namespace {

// Builds a cpio archive in the newc format in memory. The directory and file calls add the type
// bits to the mode and go through one entry writer, which appends header, name and data to a
// shared string. Padding is counted from the start of that string, so it must begin with the
// archive itself. The finishing call comes last and hands the string over.
void pad4(std::string& s) { s.append((4 - s.size() % 4) % 4, '\0'); }

}  // namespace

void Cpio::entry(const std::string& name, unsigned mode, const std::string& data) {
  if (name.empty() || name.size() > 4000) throw std::invalid_argument("cpio: bad name " + name);
  const unsigned long fields[] = {
      ++inode_,                                     // ino
      mode,                                         // mode
      0,                                            // uid
      0,                                            // gid
      S_ISDIR(mode) ? 2UL : 1UL,                    // nlink
      0,                                            // mtime
      static_cast<unsigned long>(data.size()),      // filesize
      0,                                            // devmajor
      0,                                            // devminor
      0,                                            // rdevmajor
      0,                                            // rdevminor
      static_cast<unsigned long>(name.size() + 1),  // namesize, with its NUL
      0,                                            // check
  };
  out_ += "070701";
  char hex[9];
  for (const unsigned long f : fields) {
    std::snprintf(hex, sizeof hex, "%08lx", f & 0xffffffffUL);
    out_ += hex;
  }
  out_ += name;
  out_ += '\0';
  // The header is 6 + 13 * 8 = 110 bytes; with "init" and its NUL that makes 115, so one zero byte
  // follows.
  pad4(out_);
  out_ += data;
  pad4(out_);
}

void Cpio::dir(const std::string& name, unsigned mode) { entry(name, S_IFDIR | mode, ""); }

void Cpio::file(const std::string& name, const std::string& data, unsigned mode) {
  entry(name, S_IFREG | mode, data);
}

std::string Cpio::finish() {
  inode_ = 0;
  entry("TRAILER!!!", 0, "");
  // The outer modulo adds nothing when the size is already a multiple of 512.
  out_.append((512 - out_.size() % 512) % 512, '\0');
  std::string done;
  // The swap leaves out_ empty, ready for another archive.
  done.swap(out_);
  return done;
}

}  // namespace dkc
