// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel matrix on a LAVA lab: a job a pair, written by tools/lava-job
// for the lab's device type, its files served over HTTP, submitted and
// followed through lavacli, its verdict read from the lab's results.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/sys.hpp"
#include "debian/cache.hpp"
#include "lava/lab_client.hpp"
#include "matrix/matrix.hpp"

namespace dkc {

// A lab reached through lavacli.
class Lab {
 public:
  // Throws Fail (one line, status 2) where the identity is unknown.
  Lab(const std::string& lab, const std::string& token);
  // Whether the lab answers and takes the identity's token, within 30 s;
  // the device types that have devices.  Throws Fail.
  void connect();
  const LabAddress& address() const { return address_; }
  const std::set<std::string>& device_types() const { return types_; }
  // lavacli ARGS... on the lab.
  Output lavacli(const std::vector<std::string>& args,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  LabAddress address_;
  std::optional<TempDir> config_;
  std::vector<std::string> env_;
  std::set<std::string> types_;
};

// One pair as the lab run takes it.
struct LabPair {
  Pair pair;
  std::string arch;    // the flavour's Debian architecture
  std::string target;  // its target's name
  std::string image;   // the kernel fetched, or ""
  std::string skip;    // why it is not run
  std::string nofetch;
};

struct LabRunOptions {
  std::string device_type = "qemu-{target}";  // {target}: the pair's target
  std::string files_dir;                      // where each pair's files go, in N/
  std::string files_url;                      // where the lab fetches them: FILES_URL/N/FILE
  std::vector<std::string> lava_job;          // how lava-job is run
  int writers = 4;                            // jobs written at once
  bool no_kill_detach = false;
};

// The device type of the target, from the template.
std::string lab_device_type(const std::string& pattern, const std::string& target);

// Runs the pairs on the lab, progress on standard error; a result per
// pair, in their order, each with its job's URL.
std::vector<PairResult> run_on_lab(const Lab& lab, const LabRunOptions& options,
                                   const std::vector<LabPair>& pairs, Progress& progress);

}  // namespace dkc
