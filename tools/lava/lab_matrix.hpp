// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel matrix on a LAVA lab: a job a pair, written by tools/lava-job
// for the lab's device type, its files served over HTTP, submitted and
// followed through the lab's API, its verdict read from the lab's results.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/sys.hpp"
#include "debian/cache.hpp"
#include "lava/lab_api.hpp"
#include "lava/lab_client.hpp"
#include "matrix/matrix.hpp"
#include "targets/targets.hpp"

namespace dkc {

// A lab reached through its API, on one kept connection.
class Lab {
 public:
  // Throws Fail (one line, status 2) where the identity is unknown.
  Lab(const std::string& lab, const std::string& token);
  // Whether the lab answers and takes the identity's token, within 30 s;
  // the device types that have devices.  Throws Fail.
  void connect();
  const LabAddress& address() const { return address_; }
  const std::set<std::string>& device_types() const { return types_; }
  LabApi& api() const { return *api_; }

 private:
  LabAddress address_;
  std::unique_ptr<LabApi> api_;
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
  int writers = 4;                            // jobs written at once
  int copies = 1;                             // jobs a pair
  const Targets* targets = nullptr;           // what the jobs are written from
  bool no_kill_detach = false;
  // By Debian architecture, the busybox-static the run unpacked for the
  // jobs' ramdisks; one missing is unpacked by the job's writer
  std::map<std::string, std::string> busybox;
};

// The device type of the target, from the template.
std::string lab_device_type(const std::string& pattern, const std::string& target);

// Runs the pairs on the lab, progress on standard error; a result per
// pair, in their order, each with its job's URL.
std::vector<PairResult> run_on_lab(const Lab& lab, const LabRunOptions& options,
                                   const std::vector<LabPair>& pairs, Progress& progress);

}  // namespace dkc
