// SPDX-License-Identifier: GPL-2.0-or-later
// A newc cpio archive, the format of an initramfs, written the same way
// every time: entries in the order given, owner root, time 0, inodes
// counted from 1.
#pragma once

#include <string>

namespace dkc {

class Cpio {
 public:
  // A folder, or a regular file holding data; names are relative ("bin",
  // "bin/check"), a folder before what it holds.
  void dir(const std::string& name, unsigned mode = 0755);
  void file(const std::string& name, const std::string& data, unsigned mode = 0644);
  // The archive with its trailer, padded to 512 bytes as cpio pads it.
  std::string finish();

 private:
  void entry(const std::string& name, unsigned mode, const std::string& data);
  std::string out_;
  unsigned inode_ = 0;
};

}  // namespace dkc
