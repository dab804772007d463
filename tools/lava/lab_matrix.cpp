// SPDX-License-Identifier: GPL-2.0-or-later
#include "lava/lab_matrix.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>

#include "base/text.hpp"
#include "base/tool.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace dkc {

namespace {

using clock = std::chrono::steady_clock;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

bool digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

int minutes_of(const YAML::Node& job, const char* which, int otherwise) {
  const YAML::Node m = yaml_at(yaml_at(yaml_at(job, "timeouts"), which), "minutes");
  try {
    return m.IsScalar() ? m.as<int>() : otherwise;
  } catch (const YAML::Exception&) {
    return otherwise;
  }
}

// How often a finished job's results are read before its pair has no verdict.
constexpr int max_result_reads = 5;

// Why lavacli could not do it: its last line ("Unable to connect: ...").
std::string lavacli_why(const Output& o) {
  std::string why = last_nonblank_line(o.err);
  if (why.empty()) why = last_nonblank_line(o.out);
  if (o.exit.timed_out) return "no answer within 30 s";
  return why.empty() ? "lavacli " + o.exit.describe() : without_tokens(why);
}

}  // namespace

Lab::Lab(const std::string& lab, const std::string& token) {
  if (!have_program("lavacli"))
    throw Fail("lavacli not found (apt-get install --no-install-recommends lavacli)");
  const std::string path = lavacli_config_path();
  const std::string text = lab.find("://") == std::string::npos ? read_file(path).value_or("") : "";
  address_ = lab_address(lab, token, text, path);
  if (!address_.config.empty()) {
    // The token stays off every command line: lavacli reads it from a
    // configuration of the run's own, which only this user reads.
    config_.emplace();
    fs::permissions(config_->path(), fs::perms::owner_all, fs::perm_options::replace);
    write_file_atomic(config_->path() + "/lavacli.yaml", address_.config);
    env_.push_back("XDG_CONFIG_HOME=" + config_->path());
  }
}

Output Lab::lavacli(const std::vector<std::string>& args, std::chrono::milliseconds limit) const {
  std::vector<std::string> argv = {"lavacli", "-i", address_.identity};
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    return run(argv, limit, env_);
  } catch (const std::runtime_error& e) {
    Output o;
    o.exit.code = 127;
    o.err = e.what();
    return o;
  }
}

void Lab::connect() {
  // lavacli gives up on a host that does not answer after its own 20 s.
  const Output who = lavacli({"system", "whoami"}, 28s);
  if (!who.exit.ok()) {
    const std::string why = lavacli_why(who);
    if (why.find("401") != std::string::npos || why.find("Unauthorized") != std::string::npos)
      throw Fail("lab " + address_.shown + " refused the token: " + why);
    throw Fail("lab " + address_.shown + " does not answer: " + why);
  }
  if (trimmed(who.out).empty() || trimmed(who.out) == "<AnonymousUser>")
    throw Fail("lab " + address_.shown + " takes no job from an anonymous user: give a token");
  const Output list = lavacli({"device-types", "list", "--yaml"});
  if (!list.exit.ok())
    throw Fail("lab " + address_.shown + " lists no device types: " + lavacli_why(list));
  try {
    const YAML::Node types = YAML::Load(list.out);
    for (const YAML::Node& t : types) {
      const YAML::Node devices = yaml_at(t, "devices");
      if (devices.IsScalar() && devices.Scalar() != "0" && yaml_at(t, "name").IsScalar())
        types_.insert(yaml_at(t, "name").Scalar());
    }
  } catch (const YAML::Exception& e) {
    throw Fail("lab " + address_.shown + ": its device types are not YAML: " + e.what());
  }
}

std::string lab_device_type(const std::string& pattern, const std::string& target) {
  std::string out = pattern;
  for (std::size_t at; (at = out.find("{target}")) != std::string::npos;)
    out.replace(at, 8, target);
  return out;
}

namespace {

// One pair's way through the lab.
struct Track {
  const LabPair* pair = nullptr;
  std::size_t n = 0;  // the row, from 1
  enum class Phase { write, written, final } phase = Phase::write;
  std::string dir, job_file, job_id, device, worker, state;
  std::vector<std::string> expected;
  int job_minutes = 10, connection_minutes = 2;
  std::optional<clock::time_point> running_since;
  // Since when no device of its type could take it, while it is queued.
  std::optional<clock::time_point> unplaced_since;
  clock::time_point submitted_at;
  bool resubmitted = false;
  int result_reads = 0;            // failed reads of a finished job's results
  std::vector<std::string> notes;  // what the KTAP says of resubmits
  PairResult result;
};

class LabRun {
 public:
  LabRun(const Lab& lab, const LabRunOptions& o, const std::vector<LabPair>& pairs,
         Progress& progress)
      : lab_(lab), o_(o), progress_(progress) {
    tracks_.resize(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); i++) {
      Track& t = tracks_[i];
      t.pair = &pairs[i];
      t.n = i + 1;
      t.result.pair = pairs[i].pair;
      t.result.arch = pairs[i].arch;
      t.result.image = pairs[i].image.empty() ? "none" : pairs[i].image;
      if (!pairs[i].skip.empty()) {
        t.result.skip = pairs[i].skip;
        t.phase = Track::Phase::final;
      } else if (!pairs[i].nofetch.empty()) {
        t.result.status = 2;
        t.result.err = pairs[i].nofetch + "\n";
        t.result.outcome = Outcome::infra_no_verdict;
        t.phase = Track::Phase::final;
      }
    }
  }

  std::vector<PairResult> run() {
    std::vector<std::thread> writers;
    const int n = std::max(1, o_.writers);
    writers.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; i++) writers.emplace_back([this] { write_jobs(); });
    try {
      follow();
    } catch (...) {
      stop_writers_ = true;
      for (auto& w : writers) w.join();
      cancel_all();
      throw;
    }
    for (auto& w : writers) w.join();
    std::vector<PairResult> out;
    out.reserve(tracks_.size());
    for (auto& t : tracks_) out.push_back(t.result);
    return out;
  }

 private:
  // The writers take the pairs in turn: lava-job, then the submit.
  void write_jobs() {
    for (;;) {
      Track* t = nullptr;
      {
        const std::lock_guard<std::mutex> hold(mu_);
        while (next_ < tracks_.size() && tracks_[next_].phase != Track::Phase::write) next_++;
        if (stop_writers_ || next_ == tracks_.size()) return;
        t = &tracks_[next_++];
        t->state = "Writing";
      }
      std::string why;
      std::string id;
      clock::time_point submitted;
      try {
        why = write_job(*t);
        submitted = clock::now();
        if (why.empty()) id = submit(*t, why);
      } catch (const Interrupted&) {
        return;
      } catch (const std::exception& e) {
        why = e.what();
      }
      const std::lock_guard<std::mutex> hold(mu_);
      if (why.empty()) {
        t->job_id = id;
        t->submitted_at = submitted;
        t->result.job_url = job_url(lab_.address(), id);
        t->state = "Submitted";
        t->phase = Track::Phase::written;
      } else {
        finish(*t, 2, "", why, Outcome::infra_no_verdict);
      }
    }
  }

  // "" when the job is written, else why not.
  std::string write_job(Track& t) {
    const LabPair& p = *t.pair;
    t.dir = o_.files_dir + "/" + std::to_string(t.n);
    fs::create_directories(t.dir);
    t.job_file = t.dir + ".yaml";
    Spawn s;
    s.argv = o_.lava_job;
    s.argv.insert(s.argv.end(),
                  {"--target", p.target, "--device-type", lab_device_type(o_.device_type, p.target),
                   "--url-base", o_.files_url + "/" + std::to_string(t.n), "--out", t.dir});
    if (o_.no_kill_detach) s.argv.emplace_back("--no-kill-detach");
    s.argv.push_back(p.image);
    s.stdout_path = t.job_file;
    s.stderr_path = t.dir + ".err";
    Process proc = Stop::run().spawn(s);
    const Exit e = Stop::run().wait(proc);
    if (!e.ok()) {
      std::string why = last_nonblank_line(read_file(s.stderr_path).value_or(""));
      why = without_prefix(why, "lava-job: ");
      return "lava-job: " + (why.empty() ? e.describe() : why);
    }
    const YAML::Node job = YAML::LoadFile(t.job_file);
    t.expected = expected_cases(job);
    t.job_minutes = minutes_of(job, "job", t.job_minutes);
    t.connection_minutes = minutes_of(job, "connection", t.connection_minutes);
    return "";
  }

  // The job's id, or "" with why: the lab's submit check refused it.
  std::string submit(const Track& t, std::string& why) const {
    const Output o = lab_.lavacli({"jobs", "submit", t.job_file}, 60s);
    std::string id = trimmed(o.out);
    if (o.exit.ok() && digits(id)) return id;
    why = "the lab refused the job: " +
          (o.exit.ok() && !id.empty() ? last_nonblank_line(id) : lavacli_why(o));
    return "";
  }

  // Called with mu_ held.
  static void finish(Track& t, int status, const std::string& ktap, const std::string& why,
                     Outcome outcome) {
    t.phase = Track::Phase::final;
    t.result.status = status;
    t.result.ktap = ktap;
    t.result.outcome = outcome;
    if (!why.empty()) t.result.err = "lab: " + why + "\n";
  }

  // Called with mu_ held: the pair ends without a verdict, and says why.
  // The lab's fault unless the job showed the kernel's.
  void no_verdict(Track& t, const std::string& why, Outcome outcome = Outcome::infra_no_verdict) {
    finish(t, 2, "", why, outcome);
    progress_.say(t.pair->pair.name() + ": no verdict: " + why);
  }

  static std::string ktap_of(const Track& t, const LabJob& job, const LavaVerdict& v) {
    std::string release = fs::path(t.pair->image).filename().string();
    if (release.rfind("vmlinux-", 0) == 0 || release.rfind("vmlinuz-", 0) == 0) release.erase(0, 8);
    std::string k = "KTAP version 1\n1.." + std::to_string(v.cases.size()) + "\n";
    k += "# kernel release: " + release + " (" + t.pair->arch + ")\n";
    k += "# boot: LAVA device " + job.device + ", job " + job.id + "\n";
    if (job.started && job.ended)
      k += "# boot to verdict: " + std::to_string(*job.ended - *job.started) + " s\n";
    // What the lab adds to the job's run shows against this.
    char took[64];
    std::snprintf(took, sizeof took, "%.1f",
                  std::chrono::duration<double>(clock::now() - t.submitted_at).count());
    k += "# submit to verdict: " + std::string(took) + " s\n";
    k += "# job: " + t.result.job_url + "\n";
    for (const auto& note : t.notes) k += "# " + note + "\n";
    int i = 0;
    for (const LavaCase& c : v.cases) {
      std::string abi = c.name;
      if (abi.rfind("detach-kill-check-", 0) == 0) abi.erase(0, 18);
      k += c.result == "pass" || c.result == "skip" ? "ok " : "not ok ";
      k.append(std::to_string(++i)).append(" detach-kill-check ").append(abi);
      k += c.result == "skip" ? " # SKIP the job's test case skipped\n" : "\n";
    }
    return k;
  }

  // The worker of a device, asked once.
  std::string worker_of(const std::string& device) {
    const auto known = workers_.find(device);
    if (known != workers_.end()) return known->second;
    const Output d = lab_.lavacli({"devices", "show", device, "--yaml"});
    std::string w;
    try {
      if (d.exit.ok()) w = YAML::Load(d.out)["worker"].as<std::string>("");
    } catch (const YAML::Exception&) {
    }
    if (!w.empty()) workers_[device] = w;
    return w;
  }

  // Its state (Online, Offline) and health (Active, Maintenance,
  // Retired), each "" where the lab does not say.
  std::pair<std::string, std::string> worker_status(const std::string& worker) const {
    const Output o = lab_.lavacli({"workers", "show", worker, "--yaml"});
    try {
      if (o.exit.ok()) {
        const YAML::Node w = YAML::Load(o.out);
        return {w["state"].as<std::string>(""), w["health"].as<std::string>("")};
      }
    } catch (const YAML::Exception&) {
    }
    return {};
  }
  std::string worker_state(const std::string& worker) const { return worker_status(worker).first; }

  // For each of the types, why no device can take a job of it ("" where
  // one can); nothing where the lab does not list its devices.
  std::optional<std::map<std::string, std::string>> unplaceable(
      const std::set<std::string>& types) {
    const Output o = lab_.lavacli({"devices", "list", "--yaml"});
    std::vector<LabDevice> devices;
    try {
      if (!o.exit.ok()) return std::nullopt;
      devices = parse_devices(o.out);
    } catch (const std::runtime_error&) {
      return std::nullopt;
    }
    std::map<std::string, std::pair<std::string, std::string>> status;
    for (LabDevice& d : devices) {
      if (!types.count(d.type)) continue;
      d.worker = worker_of(d.hostname);
      if (d.worker.empty()) continue;
      if (!status.count(d.worker)) status[d.worker] = worker_status(d.worker);
      std::tie(d.worker_state, d.worker_health) = status[d.worker];
    }
    std::map<std::string, std::string> out;
    for (const auto& type : types) out[type] = no_device_online(type, devices);
    return out;
  }

  // Whether a worker other than the dead one has a device of the type and
  // is Online: else a resubmit would wait in the queue for good.
  bool runs_elsewhere(const std::string& type, const std::string& dead) {
    const Output o = lab_.lavacli({"devices", "list", "--yaml"});
    std::set<std::string> others;
    try {
      if (o.exit.ok())
        for (const YAML::Node& d : YAML::Load(o.out))
          if (d["type"].as<std::string>("") == type && d["health"].as<std::string>("") != "Retired")
            if (const std::string w = worker_of(d["hostname"].as<std::string>("")); w != dead)
              others.insert(w);
    } catch (const YAML::Exception&) {
    }
    return std::any_of(others.begin(), others.end(), [this](const std::string& w) {
      return !w.empty() && worker_state(w) == "Online";
    });
  }

  // A job the lab will not end well: resubmitted once, else no verdict.
  // dead: the Offline worker the job was on, if that is why.
  void retry_or_end(Track& t, const std::string& why, const std::string& dead = "") {
    const std::string type = lab_device_type(o_.device_type, t.pair->target);
    const bool elsewhere = dead.empty() || runs_elsewhere(type, dead);
    if (!t.resubmitted && elsewhere) {
      std::string err;
      const std::string id = submit(t, err);
      if (!id.empty()) {
        t.resubmitted = true;
        const std::string note = "job " + t.job_id + " " + why + "; resubmitted as job " + id;
        t.notes.push_back(note);
        t.result.retried = "job " + t.job_id + " " + why;
        progress_.say(second_try_line(t.pair->pair, t.result.retried, "resubmitted as job " + id));
        t.job_id = id;
        t.submitted_at = clock::now();
        t.result.job_url = job_url(lab_.address(), id);
        t.state = "Submitted";
        t.device.clear();
        t.worker.clear();
        t.running_since.reset();
        return;
      }
    }
    std::string line = "job " + t.job_id + " " + why;
    if (!t.resubmitted && !elsewhere)
      line += " (no other worker with a " + type + " device is Online to take it again)";
    no_verdict(t, line);
  }

  // A job of this state has a device, whose worker runs it or is to.
  static bool on_device(const std::string& state) {
    return state == "Scheduled" || state == "Running";
  }

  // What one cycle saw of the lab: each live track's job (nothing where
  // the lab did not say), and now and then why the queued ones wait.
  struct Poll {
    std::vector<Track*> live;
    std::vector<std::optional<LabJob>> jobs;
    std::optional<std::map<std::string, std::string>> unplaced;
  };

  void follow() {
    std::string shown;
    for (;;) {
      Stop::run().check();
      const auto cycle = clock::now();
      auto live = live_tracks(shown);
      if (!live) break;
      const Poll poll = poll_lab(std::move(*live), cycle);
      {
        // Not held while the loop sleeps: the writers take it to hand over
        // each job they submit, and starved of it they never could.
        const std::lock_guard<std::mutex> hold(mu_);
        for (std::size_t i = 0; i < poll.live.size(); i++)
          if (poll.jobs[i]) advance(*poll.live[i], *poll.jobs[i], poll.unplaced);
      }
      std::this_thread::sleep_until(cycle + 1s);
    }
    progress_.done();
  }

  // The progress line, shown where it changed; the tracks with a job on
  // the lab, nothing once every pair is done.
  std::optional<std::vector<Track*>> live_tracks(std::string& shown) {
    const std::lock_guard<std::mutex> hold(mu_);
    std::vector<Track*> live;
    std::size_t done = 0, running = 0, queued = 0;
    for (auto& t : tracks_) {
      if (t.phase == Track::Phase::final)
        done++;
      else if (t.state == "Running" || t.state == "Canceling")
        running++;
      else
        queued++;
      if (t.phase == Track::Phase::written) live.push_back(&t);
    }
    const std::string line = lab_progress(done, tracks_.size(), running, queued);
    if (line != shown) progress_.show(line);
    shown = line;
    if (done == tracks_.size()) return std::nullopt;
    return live;
  }

  // The jobs' states, asked at once; the workers of those on a device
  // watched; the types of the queued ones checked every 10 s.
  Poll poll_lab(std::vector<Track*> live, clock::time_point cycle) {
    Poll poll;
    poll.live = std::move(live);
    std::vector<std::future<Output>> shows;
    shows.reserve(poll.live.size());
    for (Track* t : poll.live)
      shows.push_back(std::async(std::launch::async, [this, id = t->job_id] {
        return lab_.lavacli({"jobs", "show", id, "--yaml"});
      }));
    poll.jobs.resize(poll.live.size());
    for (std::size_t i = 0; i < poll.live.size(); i++) {
      const Output o = shows[i].get();
      try {
        if (o.exit.ok()) poll.jobs[i] = parse_job(o.out);
      } catch (const std::runtime_error&) {
      }
    }
    std::set<std::string> workers, queued;
    for (std::size_t i = 0; i < poll.live.size(); i++) {
      const auto& job = poll.jobs[i];
      if (job && job->state == "Submitted")
        queued.insert(lab_device_type(o_.device_type, poll.live[i]->pair->target));
      if (!job || job->device.empty() || !on_device(job->state)) continue;
      if (const std::string w = worker_of(job->device); !w.empty()) workers.insert(w);
    }
    if (!queued.empty() && cycle >= next_queue_check_) {
      poll.unplaced = unplaceable(queued);
      next_queue_check_ = cycle + 10s;
    }
    watch_workers(workers);
    return poll;
  }

  // Since when each worker has been Offline, said once as it goes.
  void watch_workers(const std::set<std::string>& workers) {
    for (const auto& w : workers) {
      const std::string state = worker_state(w);
      if (state == "Offline") {
        if (!offline_since_.count(w)) {
          offline_since_[w] = clock::now();
          progress_.say("worker " + w + " is Offline");
        }
      } else if (state == "Online") {
        offline_since_.erase(w);
      }
    }
  }

  // Called with mu_ held: the track takes the job's new state, and ends
  // where the job did or never will.
  void advance(Track& t, const LabJob& job,
               const std::optional<std::map<std::string, std::string>>& unplaced) {
    t.state = job.state;
    if (!job.device.empty()) {
      t.device = job.device;
      t.worker = worker_of(job.device);
    }
    if (job.state == "Running" && !t.running_since) t.running_since = clock::now();
    if (job.state == "Submitted" && unplaced && never_placed(t, *unplaced)) return;
    if (job.state == "Finished") {
      take_results(t, job);
      return;
    }
    worker_gone(t, job);
  }

  // A job no device can take waits for good: given up after the job's
  // connection timeout, as one whose worker went Offline.
  bool never_placed(Track& t, const std::map<std::string, std::string>& unplaced) {
    const auto type = unplaced.find(lab_device_type(o_.device_type, t.pair->target));
    const std::string why = type == unplaced.end() ? "" : type->second;
    if (why.empty()) {
      t.unplaced_since.reset();
      return false;
    }
    if (!t.unplaced_since) {
      t.unplaced_since = clock::now();
      return false;
    }
    if (clock::now() < *t.unplaced_since + std::chrono::minutes(t.connection_minutes)) return false;
    lab_.lavacli({"jobs", "cancel", t.job_id});
    const auto waited =
        std::chrono::duration_cast<std::chrono::seconds>(clock::now() - t.submitted_at);
    std::string line = "job " + t.job_id + " was never scheduled in " +
                       std::to_string(waited.count()) + " s: " + why;
    no_verdict(t, line);
    return true;
  }

  // A finished job's verdict, from its results. A loaded lab fails a call
  // now and then: the results stay, so the next cycles read them again
  // before the pair is given up.
  void take_results(Track& t, const LabJob& job) {
    const Output o = lab_.lavacli({"results", t.job_id, "--yaml"});
    LabResults results;
    std::string unread;
    try {
      if (o.exit.ok())
        results = parse_results(o.out);
      else
        unread = lavacli_why(o);
    } catch (const std::runtime_error& e) {
      unread = e.what();
    }
    if (!unread.empty()) {
      if (++t.result_reads < max_result_reads) return;
      no_verdict(t, "cannot read the results of job " + t.job_id + " (" +
                        std::to_string(t.result_reads) + " tries): " + unread);
      return;
    }
    if (job.health == "Incomplete" && results.kernel_fault.empty())
      results.kernel_fault = kernel_panic_of(t.job_id);
    const LavaVerdict v = lab_verdict(job, results, t.expected);
    const Outcome outcome = lab_outcome(v, results);
    if (outcome == Outcome::kernel_no_verdict) {
      // The kernel's fault would come again on a second try.
      no_verdict(t,
                 "job " + t.job_id + " Incomplete: the kernel panicked: " + results.kernel_fault +
                     " (" + v.why.substr(v.why.find(": ") + 2) + ")",
                 outcome);
    } else if (job.health == "Incomplete" || job.health == "Canceled") {
      retry_or_end(t, job.health + ": " + v.why.substr(v.why.find(": ") + 2));
    } else {
      finish(t, v.status, v.completed ? ktap_of(t, job, v) : "", v.why, outcome);
    }
  }

  // The kernel's panic in the job's log, "" where the log shows none or
  // cannot be read (then the job's end stays the lab's).
  std::string kernel_panic_of(const std::string& id) const {
    const Output o =
        lab_.lavacli({"jobs", "logs", id, "--raw", "--no-follow", "--filters", "target"}, 60s);
    return o.exit.ok() ? kernel_panic_in_log(o.out) : "";
  }

  // A job whose worker is gone can never report (nor start, one only
  // scheduled): it is given up once it has run for the job's own timeout,
  // or its worker has been Offline for the job's connection timeout.
  void worker_gone(Track& t, const LabJob& job) {
    if (!on_device(job.state) || t.worker.empty() || !offline_since_.count(t.worker)) return;
    const auto now = clock::now();
    auto limit = offline_since_[t.worker] + std::chrono::minutes(t.connection_minutes);
    if (t.running_since)
      limit = std::min(limit, *t.running_since + std::chrono::minutes(t.job_minutes));
    if (now < limit) return;
    lab_.lavacli({"jobs", "cancel", t.job_id});
    const auto offline =
        std::chrono::duration_cast<std::chrono::seconds>(now - offline_since_[t.worker]);
    retry_or_end(t,
                 std::string(job.state == "Running" ? "on " : "scheduled on ") + t.device +
                     ": its worker " + t.worker + " went Offline (" +
                     std::to_string(offline.count()) + " s without a report)",
                 t.worker);
  }

  // Interrupted: the jobs this run has on the lab go.
  void cancel_all() {
    std::vector<std::future<Output>> cancels;
    const std::lock_guard<std::mutex> hold(mu_);
    for (auto& t : tracks_)
      if (t.phase == Track::Phase::written)
        cancels.push_back(std::async(std::launch::async, [this, id = t.job_id] {
          return lab_.lavacli({"jobs", "cancel", id});
        }));
    for (auto& c : cancels) c.get();
  }

  const Lab& lab_;
  const LabRunOptions& o_;
  Progress& progress_;
  std::vector<Track> tracks_;
  std::mutex mu_;
  std::size_t next_ = 0;
  std::atomic<bool> stop_writers_{false};
  std::map<std::string, std::string> workers_;  // device -> its worker
  std::map<std::string, clock::time_point> offline_since_;
  clock::time_point next_queue_check_{};
};

}  // namespace

std::vector<PairResult> run_on_lab(const Lab& lab, const LabRunOptions& options,
                                   const std::vector<LabPair>& pairs, Progress& progress) {
  LabRun r(lab, options, pairs, progress);
  return r.run();
}

}  // namespace dkc
