// SPDX-License-Identifier: GPL-2.0-or-later
// A LAVA lab as a client sees it: where it is (a lavacli identity, or a
// URL and a token), what its replies say of a job (its state, health and
// device; its results), and the verdict read from them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lava/lava.hpp"
#include "vm/outcome.hpp"

namespace dkc {

// The lavacli configuration file: $XDG_CONFIG_HOME/lavacli.yaml, or
// ~/.config/lavacli.yaml.
std::string lavacli_config_path();

// Where a lab is, as --lab (and --lab-token) give it.
struct LabAddress {
  std::string identity;  // the lavacli identity that reaches it, or ""
  std::string shown;     // for messages: the identity, or the URL without its token
  std::string web;       // scheme://host[:port]/ of its job pages
  std::string rpc;       // scheme://host[:port]/PATH of its XML-RPC, no user in it
  std::string user, token;
};

// lab: an identity of the lavacli configuration (config_text, read from
// config_path), or a URL http(s)://[USER[:TOKEN]@]HOST[:PORT][/PATH] (PATH
// default RPC2); token: the token of a URL that has none.  Throws Fail
// with one line: an unknown identity, a URL with a token and no user, ...
// An identity's user and token are its username and token, or its uri's.
LabAddress lab_address(const std::string& lab, const std::string& token,
                       const std::string& config_text, const std::string& config_path);

// The text with the token of every URL in it left out ("://USER:TOKEN@"
// becomes "://USER@"): lavacli's errors show the URL it was given.
std::string without_tokens(const std::string& text);

// WEB/scheduler/job/ID.
std::string job_url(const LabAddress& lab, const std::string& id);

// What `lavacli jobs show ID --yaml` says of a job.
struct LabJob {
  std::string id, state, health, device, failure;
  std::optional<long long> submitted, started, ended;  // seconds since the epoch, UTC
};
// Throws std::runtime_error where the reply is not a job's.
LabJob parse_job(const std::string& yaml);

// A LAVA time as the server gives it (20261224T14:34:52), in seconds since
// the epoch; nothing for null or another text.
std::optional<long long> lava_time(const std::string& text);

// What `lavacli results ID --yaml` says: the test cases of the job's test
// definitions, and LAVA's own verdict on the job with its error.
struct LabResults {
  std::vector<LavaCase> cases;
  std::string job_result;  // pass, fail, or "" where the job has none yet
  std::string error;       // "TYPE error: MESSAGE" of a job that failed
  // The kernel's panic as the job's log shows it (kernel_panic_in_log),
  // which the caller reads: LAVA records it in the results only where it
  // sees the panic's end, never printed by a kernel that reboots (panic=-1).
  std::string kernel_fault;
};
// Throws std::runtime_error where the reply is not a list of results.
LabResults parse_results(const std::string& yaml);

// The first kernel panic on the console of a job's log, as `lavacli jobs
// logs ID --raw --filters target` gives it: "Kernel panic - not syncing:
// ..."; "" where there is none, or the log is not LAVA's.
std::string kernel_panic_in_log(const std::string& raw_log);

// The pair's verdict, as read_lava_log gives it from a local log: 0 every
// expected case passed (or skipped, one passing), 1 one failed, 2 none
// (why says why: the lab's error of a job it ended Incomplete or Canceled).
LavaVerdict lab_verdict(const LabJob& job, const LabResults& results,
                        const std::vector<std::string>& expected);

// What the pair came to: pass or fail as the verdict's status says; no
// verdict is the kernel's where the job showed it panic (kernel_fault),
// else the lab's (a job it ended, a result it did not give).
Outcome lab_outcome(const LavaVerdict& verdict, const LabResults& results);

// A device of the lab, as `lavacli devices list --yaml` gives it (which
// leaves out the Retired ones), with its worker and the worker's state
// and health (`lavacli workers show`).
struct LabDevice {
  std::string hostname, type, health, worker, worker_state, worker_health;
};
// Throws std::runtime_error where the reply is not a list of devices.
std::vector<LabDevice> parse_devices(const std::string& yaml);

// Why no device of `type` can ever be given a job as things stand, as
// LAVA's scheduler picks them (the device's health Good or Unknown, its
// worker Online and Active), one line that names the type: "" where one
// can (busy or not).
std::string no_device_online(const std::string& type, const std::vector<LabDevice>& devices);

// The matrix's progress line: "12/59 done, 4 running, 2 queued".
std::string lab_progress(std::size_t done, std::size_t total, std::size_t running,
                         std::size_t queued);

}  // namespace dkc
