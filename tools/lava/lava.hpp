// SPDX-License-Identifier: GPL-2.0-or-later
// LAVA: the job that boots a target's kernel on its qemu device with the
// ramdisk of the checks, written from a typed description, and the verdict
// read back from lava-run's log.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <utility>
#include <vector>

#include "targets/targets.hpp"

namespace dkc {

// qemu's machine options as LAVA's qemu device type takes them: -M (or
// -machine) and -cpu are its machine and cpu, every other option goes
// through as it stands, with its value where one follows.
struct LavaMachine {
  std::string machine;
  std::string cpu;
  std::vector<std::string> extra;  // "OPTION" or "OPTION VALUE"
  bool operator==(const LavaMachine& o) const {
    return machine == o.machine && cpu == o.cpu && extra == o.extra;
  }
};
LavaMachine lava_machine(const std::vector<std::string>& options);

// One test definition of the job's test action.
struct LavaDefinition {
  std::string name;
  // In this order; for an inline definition, its first step sets them.
  std::vector<std::pair<std::string, std::string>> parameters;
  std::string repository;  // from git; empty: inline
  std::string path;
  YAML::Node body;  // inline: what the definition runs
};

struct LavaJob {
  std::string device_type = "qemu";  // a lab's type for the target's qemu, qemu-TARGET on ours
  std::string name;
  int job_minutes = 0;
  int action_minutes = 0;
  int connection_minutes = 2;
  std::string arch;  // of the qemu device type
  LavaMachine machine;
  int deploy_minutes = 2;
  std::string kernel_arg;  // qemu's -kernel and -append
  std::string kernel_url;
  std::string ramdisk_url;
  int boot_minutes = 0;
  std::string prompt;
  int test_minutes = 0;
  std::vector<LavaDefinition> definitions;
};

// The device dictionary of a target for lava-run, as a LAVA server renders
// it: a template that extends LAVA's qemu device type with the target's
// arch and machine, no KVM; extra goes before the machine's own extras.
std::string device_template(const Target& target, const std::vector<std::string>& extra = {});

// What the template leaves out of the qemu command that the rendered
// dictionary must give: "-machine M" and "-cpu C" where its options miss
// them.  Throws std::runtime_error where the dictionary is not LAVA's or
// runs another qemu than the target's.
std::vector<std::string> device_missing(const Target& target, const std::string& rendered);

// What lava-job is asked for; a 0 or empty value follows the target.
struct JobRequest {
  std::string name;
  std::vector<std::string> abis;
  int repeat = 1;
  std::string console;
  int job_minutes = 0;
  int boot_minutes = 0;
  int test_minutes = 0;
  bool no_kill_detach = false;
  std::string git;  // the definition's repository; empty: inline
};

// The shell prompt of the ramdisk's init.
inline const char* const ramdisk_prompt = "dkc:/# ";

// The job for a kernel of the target (which has a vm and a lava part):
// release names it, boot is the file qemu boots, ramdisk the packed ramdisk
// (absolute paths), definition the inline test definition.
LavaJob make_job(const Target& target, const JobRequest& request, const std::string& release,
                 const std::string& boot, const std::string& ramdisk, const YAML::Node& definition);

// The job as YAML, for lava-run and a lab's submit alike.
std::string write_job(const LavaJob& job);

// What of a test definition file a job holds inline: a lab's submit check
// takes metadata, install, run and parse there and nothing else (the job's
// parameters stand for the file's params).  Throws std::runtime_error.
YAML::Node inline_definition(const std::string& path);

// The cases a job written by make_job promises: one per ABI it names, in
// its parameters or in the inline definition's first step.
std::vector<std::string> expected_cases(const YAML::Node& job);

// A map's entry, or a null node where the map or the entry is missing.
YAML::Node yaml_at(const YAML::Node& node, const char* key);

// The ramdisk: busybox for the shell that LAVA drives and the programs
// (built file, place under the ramdisk's root), with the init that starts
// the shell, packed by cpio into out as newc, the same bytes for the same
// files: fixed times, modes, owners and order.  work is an empty folder to
// stage in.  Throws std::runtime_error.
void pack_ramdisk(const std::string& work, const std::string& busybox,
                  const std::vector<std::pair<std::string, std::string>>& programs,
                  const std::string& out);

struct LavaCase {
  std::string name;
  std::string result;
};

// What lava-run's log says of a job: each case's result, and a status of 0
// (every case passed), 1 (one failed) or 2 (no verdict, why says why).
// The cases are told only of a job that completed.
struct LavaVerdict {
  bool completed = false;
  std::vector<LavaCase> cases;
  int status = 2;
  std::string why;
};
// log: lava-run's output; status: its exit status.
LavaVerdict read_lava_log(const std::string& log, int status,
                          const std::vector<std::string>& expected);

}  // namespace dkc
