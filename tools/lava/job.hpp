// SPDX-License-Identifier: GPL-2.0-or-later
// tools/lava-job's work: the ramdisk of a kernel's job, built from the
// check's programs and Debian's busybox, and the job that boots it.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "lava/lava.hpp"
#include "targets/targets.hpp"

namespace dkc {

struct JobOptions {
  JobRequest request;
  std::string kernel;  // the image
  std::string target;  // "": told by the image's header
  std::string out;     // where the ramdisk goes; "": build/lava
  std::string device_type = "qemu";
  std::string url_base;  // "": the job's files are file:// URLs
  // The target's busybox-static, unpacked by the caller; "": unpacked by a
  // tools/kernel-matrix of its own
  std::string busybox_dir;
};

// The ramdisks made in one process, by target and ABIs: every job of a
// run with the same ones shares its ramdisk, made once.
class Ramdisks {
 public:
  std::string find(const std::string& key);  // "" where none is made
  void keep(const std::string& key, const std::string& path);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> made_;
};

// Writes the ramdisk into the out folder and returns the job (YAML); bad
// input and what is missing throw Fail.  shared: a ramdisk made before for
// the same target and ABIs is linked there instead.
std::string lava_job(const Targets& targets, const JobOptions& options, Ramdisks* shared = nullptr);

}  // namespace dkc
