// SPDX-License-Identifier: GPL-2.0-or-later
#include "lava/lab_matrix.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/text.hpp"
#include "base/tool.hpp"
#include "lava/job.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace dkc {

namespace {

using clock = std::chrono::steady_clock;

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

// Why the lab did not do it, in one line, its token left out.
std::string why_not(const std::exception& e) { return without_tokens(first_line(e.what())); }

}  // namespace

Lab::Lab(const std::string& lab, const std::string& token) {
  const std::string path = lavacli_config_path();
  const std::string text = lab.find("://") == std::string::npos ? read_file(path).value_or("") : "";
  address_ = lab_address(lab, token, text, path);
  api_ = std::make_unique<LabApi>(address_);
}

void Lab::connect() {
  // A host that takes the connection and never answers is given up
  // within the 30 s, as one that refuses it.
  api_->set_limit(20s);
  XValue who;
  try {
    who = api_->call("system.whoami");
  } catch (const XFault& f) {
    if (f.code == 401) throw Fail("lab " + address_.shown + " refused the token: " + why_not(f));
    throw Fail("lab " + address_.shown + " does not answer: " + why_not(f));
  } catch (const LabError& e) {
    if (e.status == 401 || e.status == 403)
      throw Fail("lab " + address_.shown + " refused the token: " + why_not(e));
    throw Fail("lab " + address_.shown + " does not answer: " + why_not(e));
  } catch (const std::runtime_error& e) {
    throw Fail("lab " + address_.shown + " does not answer as LAVA: " + why_not(e));
  }
  if (who.kind != XValue::Kind::string || who.text.empty())
    throw Fail("lab " + address_.shown + " takes no job from an anonymous user: give a token");
  try {
    for (const LabDevice& d : lab_devices(api_->list("devices/", "limit=1000"), {}))
      types_.insert(d.type);
  } catch (const std::runtime_error& e) {
    throw Fail("lab " + address_.shown + " lists no devices: " + why_not(e));
  }
  api_->set_limit(60s);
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
  enum class Phase : std::uint8_t { write, written, final } phase = Phase::write;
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
    // The copies of the pairs after them, each copy's job the same.
    originals_ = pairs.size();
    tracks_.resize(pairs.size() * static_cast<std::size_t>(std::max(1, o.copies)));
    for (std::size_t i = 0; i < tracks_.size(); i++) {
      Track& t = tracks_[i];
      const LabPair& p = pairs[i % pairs.size()];
      t.pair = &p;
      t.n = i + 1;
      t.result.pair = p.pair;
      t.result.arch = p.arch;
      t.result.image = p.image.empty() ? "none" : p.image;
      if (!p.skip.empty()) {
        t.result.skip = p.skip;
        t.phase = Track::Phase::final;
      } else if (!p.nofetch.empty()) {
        t.result.status = 2;
        t.result.err = p.nofetch + "\n";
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
  // The writers take the pairs in turn: lava-job, then the submit of the
  // job and of its copies.
  void write_jobs() {
    for (;;) {
      Track* t = nullptr;
      {
        const std::lock_guard<std::mutex> hold(mu_);
        while (next_ < originals_ && tracks_[next_].phase != Track::Phase::write) next_++;
        if (stop_writers_ || next_ == originals_) return;
        t = &tracks_[next_++];
        t->state = "Writing";
      }
      std::string why;
      try {
        why = write_job(*t);
      } catch (const Interrupted&) {
        return;
      } catch (const std::exception& e) {
        why = e.what();
      }
      for (std::size_t c = t->n - 1; c < tracks_.size() && !stop_writers_; c += originals_) {
        Track& copy = tracks_[c];
        if (&copy != t) {
          copy.dir = t->dir;
          copy.job_file = t->job_file;
          copy.expected = t->expected;
          copy.job_minutes = t->job_minutes;
          copy.connection_minutes = t->connection_minutes;
        }
        hand_over(copy, why);
      }
    }
  }

  // The written job submitted, or the pair ended with why it was not.
  void hand_over(Track& t, std::string why) {
    std::string id;
    const clock::time_point submitted = clock::now();
    if (why.empty()) id = submit(t, why);
    const std::lock_guard<std::mutex> hold(mu_);
    if (why.empty()) {
      t.job_id = id;
      t.submitted_at = submitted;
      t.result.job_url = job_url(lab_.address(), id);
      t.state = "Submitted";
      t.phase = Track::Phase::written;
    } else {
      finish(t, 2, "", why, Outcome::infra_no_verdict);
    }
  }

  // "" when the job is written, else why not.
  std::string write_job(Track& t) {
    const LabPair& p = *t.pair;
    t.dir = o_.files_dir + "/" + std::to_string(t.n);
    fs::create_directories(t.dir);
    t.job_file = t.dir + ".yaml";
    // In process, the ramdisk of the target and ABIs shared by the run's
    // jobs that have them: no process of its own a job.
    JobOptions jo;
    jo.request.no_kill_detach = o_.no_kill_detach;
    jo.kernel = p.image;
    jo.target = p.target;
    jo.out = t.dir;
    jo.device_type = lab_device_type(o_.device_type, p.target);
    jo.url_base = o_.files_url + "/" + std::to_string(t.n);
    if (const auto b = o_.busybox.find(p.arch); b != o_.busybox.end()) jo.busybox_dir = b->second;
    try {
      write_file_atomic(t.job_file, lava_job(*o_.targets, jo, &ramdisks_));
    } catch (const Fail& e) {
      return "lava-job: " + std::string(without_prefix(first_line(e.what()), "lava-job: "));
    }
    const YAML::Node job = YAML::LoadFile(t.job_file);
    t.expected = expected_cases(job);
    t.job_minutes = minutes_of(job, "job", t.job_minutes);
    t.connection_minutes = minutes_of(job, "connection", t.connection_minutes);
    return "";
  }

  // The job's id, or "" with why: the lab's submit check refused it.
  std::string submit(const Track& t, std::string& why) const {
    try {
      const XValue v = lab_.api().call("scheduler.jobs.submit",
                                       {XValue::of(read_file(t.job_file).value_or(""))});
      // A multinode job gives a list; ours are one job each.
      const XValue* id = v.kind == XValue::Kind::array && !v.items.empty() ? &v.items.front() : &v;
      if (id->kind == XValue::Kind::integer) return std::to_string(id->integer);
      if (id->kind == XValue::Kind::string && digits(id->text)) return id->text;
      why = "the lab refused the job: it gave no job id";
    } catch (const std::exception& e) {
      why = "the lab refused the job: " + why_not(e);
    }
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

  // A job the lab will not end well: resubmitted once, else no verdict.
  // dead: the Offline worker the job was on, if that is why.  Called
  // without mu_: the submit is the lab's.
  void retry_or_end(Track& t, const std::string& why, const std::string& dead = "") {
    const std::string type = lab_device_type(o_.device_type, t.pair->target);
    const bool elsewhere = dead.empty() || runs_elsewhere(type, dead);
    if (!t.resubmitted && elsewhere) {
      std::string err;
      const std::string id = submit(t, err);
      if (!id.empty()) {
        const std::lock_guard<std::mutex> hold(mu_);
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
    const std::lock_guard<std::mutex> hold(mu_);
    std::string line = "job " + t.job_id + " " + why;
    if (!t.resubmitted && !elsewhere)
      line += " (no other worker with a " + type + " device is Online to take it again)";
    no_verdict(t, line);
  }

  // Whether a worker other than the dead one has a device of the type and
  // is Online, as the cycle saw them: else a resubmit would wait in the
  // queue for good.
  bool runs_elsewhere(const std::string& type, const std::string& dead) const {
    if (!devices_) return false;
    return std::any_of(devices_->begin(), devices_->end(), [&](const LabDevice& d) {
      return d.type == type && !d.worker.empty() && d.worker != dead && d.worker_state == "Online";
    });
  }

  // A job of this state has a device, whose worker runs it or is to.
  static bool on_device(const std::string& state) {
    return state == "Scheduled" || state == "Running";
  }

  // A finished job's results as one cycle read them: the cases, or why
  // they could not be read.
  struct Read {
    LabResults results;
    std::string unread;
  };

  // What one cycle saw of the lab: each live job's state (all of them, or
  // none where the lab did not answer), the results of those finished.
  struct Poll {
    std::vector<std::pair<Track*, std::string>> live;  // each with its job's id
    bool known = false;
    std::map<std::string, LabJob> jobs;  // those not queued; the others are Submitted
    std::map<std::string, Read> reads;
  };

  // What a cycle decided to do on the lab, done once mu_ is let go.
  struct Retry {
    Track* track;
    std::string why, dead;
  };

  void follow() {
    std::string shown;
    for (;;) {
      Stop::run().check();
      const auto cycle = clock::now();
      auto live = live_tracks(shown);
      if (!live) break;
      Poll poll = poll_lab(std::move(*live), cycle);
      {
        // Not held while the lab is asked, nor while the loop sleeps: the
        // writers take it to hand over each job they submit.
        const std::lock_guard<std::mutex> hold(mu_);
        for (const auto& [t, id] : poll.live) {
          // A track resubmitted or ended since it was taken is left alone.
          if (t->phase != Track::Phase::written || t->job_id != id) continue;
          if (!poll.known) continue;
          const auto seen = poll.jobs.find(id);
          if (seen != poll.jobs.end()) {
            advance(*t, seen->second, poll.reads);
          } else {
            LabJob queued;
            queued.id = id;
            queued.state = "Submitted";
            queued.health = "Unknown";
            advance(*t, queued, poll.reads);
          }
        }
      }
      act();
      std::this_thread::sleep_until(cycle + 1s);
    }
    progress_.done();
  }

  // The cancels and resubmits the cycle decided on.
  void act() {
    std::vector<std::vector<XValue>> cancels;
    cancels.reserve(cancels_.size());
    for (const auto& id : cancels_) cancels.push_back({XValue::of(id)});
    cancels_.clear();
    if (!cancels.empty()) {
      try {
        lab_.api().multicall("scheduler.jobs.cancel", cancels);
      } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch)
        // The job stays on the lab; the pair's end is said all the same.
      }
    }
    auto retries = std::move(retries_);
    retries_.clear();
    for (const Retry& r : retries) retry_or_end(*r.track, r.why, r.dead);
  }

  // The progress line, shown where it changed; the tracks with a job on
  // the lab, nothing once every pair is done.
  std::optional<std::vector<std::pair<Track*, std::string>>> live_tracks(std::string& shown) {
    const std::lock_guard<std::mutex> hold(mu_);
    std::vector<std::pair<Track*, std::string>> live;
    std::size_t done = 0, running = 0, queued = 0;
    for (auto& t : tracks_) {
      if (t.phase == Track::Phase::final)
        done++;
      else if (t.state == "Running" || t.state == "Canceling")
        running++;
      else
        queued++;
      if (t.phase == Track::Phase::written) live.emplace_back(&t, t.job_id);
    }
    const std::string line = lab_progress(done, tracks_.size(), running, queued);
    if (line != shown) progress_.show(line);
    shown = line;
    if (done == tracks_.size()) return std::nullopt;
    return live;
  }

  // The run's jobs on the lab that are not queued, whatever their number
  // in a few requests: those on a device or being canceled, those finished
  // since the last cycle that answered; now and then every live one by its
  // id, the check of what the others left out.  Then the lab's devices and
  // workers, and the results of the finished jobs.
  Poll poll_lab(std::vector<std::pair<Track*, std::string>> live, clock::time_point cycle) {
    Poll poll;
    poll.live = std::move(live);
    if (poll.live.empty()) return poll;
    long long low = -1;
    for (const auto& l : poll.live)
      if (low < 0 || std::stoll(l.second) < low) low = std::stoll(l.second);
    LabApi& api = lab_.api();
    const std::string mine = "submitter__username=" + lab_.address().user +
                             "&id__gt=" + std::to_string(low - 1) + "&limit=500";
    try {
      const long long asked = api.server_time();
      std::vector<nlohmann::json> seen =
          api.list("jobs/", mine + "&state__in=Scheduling,Scheduled,Running,Canceling");
      // The lab's clock, not ours; a margin for a job ended as it answered.
      std::string finished = mine + "&state=Finished";
      if (finished_since_ > 0) finished += "&end_time__gt=" + url_time(finished_since_ - 30);
      for (auto& j : api.list("jobs/", finished)) seen.push_back(std::move(j));
      if (cycle >= next_full_check_) {
        std::vector<std::string> ids;
        ids.reserve(poll.live.size());
        for (const auto& l : poll.live) ids.push_back(l.second);
        // Within the request line that gunicorn takes.
        for (std::size_t at = 0; at < ids.size(); at += 300) {
          const std::vector<std::string> part(
              ids.begin() + static_cast<std::ptrdiff_t>(at),
              ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + 300)));
          for (auto& j : api.list("jobs/", "id__in=" + join(part, ",") + "&limit=300"))
            seen.push_back(std::move(j));
        }
        next_full_check_ = cycle + 30s;
      }
      for (const auto& j : seen) {
        LabJob job = rest_job(j);
        if (job.state == "Finished") finished_[job.id] = job;
        if (job.state != "Submitted") poll.jobs[job.id] = job;
      }
      // A finished job whose results are still to be read, out of the
      // window of the finished ones by now.
      for (const auto& l : poll.live)
        if (const auto f = finished_.find(l.second); f != finished_.end())
          poll.jobs.emplace(l.second, f->second);
      finished_since_ = asked > 0 ? asked : api.server_time();
      poll.known = true;
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch)
      // Asked again next cycle; a loaded lab fails a call now and then.
    }
    try {
      devices_ =
          lab_devices(api.list("devices/", "limit=1000"), api.list("workers/", "limit=1000"));
      watch_workers(*devices_);
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch)
      // The devices as last listed, asked again next cycle.
    }
    read_results(poll);
    return poll;
  }

  static std::string url_time(long long t) {
    std::string s = rest_filter_time(t);
    std::replace(s.begin(), s.end(), ' ', 'T');
    return s;
  }

  // The results of every finished job in one request, and the logs of
  // those the lab ended Incomplete, for a kernel's panic.
  void read_results(Poll& poll) {
    std::vector<std::string> ids, incomplete;
    for (const auto& [id, job] : poll.jobs)
      if (job.state == "Finished") {
        ids.push_back(id);
        if (job.health == "Incomplete") incomplete.push_back(id);
      }
    if (ids.empty()) return;
    std::vector<std::vector<XValue>> params;
    params.reserve(ids.size());
    for (const auto& id : ids) params.push_back({XValue::of(id)});
    try {
      const auto slots = lab_.api().multicall("results.get_testjob_results_yaml", params);
      for (std::size_t i = 0; i < ids.size(); i++) {
        Read& r = poll.reads[ids[i]];
        try {
          if (!slots[i].ok) throw std::runtime_error(slots[i].fault);
          if (slots[i].value.kind != XValue::Kind::string)
            throw std::runtime_error("the job's results are not a text");
          r.results = parse_results(slots[i].value.text);
        } catch (const std::runtime_error& e) {
          r.unread = why_not(e);
        }
      }
    } catch (const std::exception& e) {
      for (const auto& id : ids) poll.reads[id].unread = why_not(e);
    }
    if (incomplete.empty()) return;
    params.clear();
    params.reserve(incomplete.size());
    for (const auto& id : incomplete) params.push_back({XValue::of(id)});
    try {
      const auto slots = lab_.api().multicall("scheduler.jobs.logs", params, 10);
      for (std::size_t i = 0; i < incomplete.size(); i++) {
        // (finished, the log's bytes)
        const XValue& v = slots[i].value;
        if (slots[i].ok && v.kind == XValue::Kind::array && v.items.size() == 2)
          poll.reads[incomplete[i]].results.kernel_fault = kernel_panic_in_log(v.items[1].text);
      }
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch)
      // Then the job's end stays the lab's.
    }
  }

  // Since when each worker with a device has been Offline, said once as it goes.
  void watch_workers(const std::vector<LabDevice>& devices) {
    std::map<std::string, std::string> state;
    for (const LabDevice& d : devices)
      if (!d.worker.empty()) state[d.worker] = d.worker_state;
    for (const auto& [w, s] : state) {
      if (s == "Offline") {
        if (!offline_since_.count(w)) {
          offline_since_[w] = clock::now();
          progress_.say("worker " + w + " is Offline");
        }
      } else if (s == "Online") {
        offline_since_.erase(w);
      }
    }
  }

  std::string worker_of(const std::string& device) const {
    if (devices_)
      for (const LabDevice& d : *devices_)
        if (d.hostname == device) return d.worker;
    return "";
  }

  // Called with mu_ held: the track takes the job's new state, and ends
  // where the job did or never will.
  void advance(Track& t, const LabJob& job, const std::map<std::string, Read>& reads) {
    t.state = job.state;
    if (!job.device.empty()) {
      t.device = job.device;
      if (const std::string w = worker_of(job.device); !w.empty()) t.worker = w;
    }
    if (job.state == "Running" && !t.running_since) t.running_since = clock::now();
    if (job.state == "Submitted" && devices_ && never_placed(t, *devices_)) return;
    if (job.state == "Finished") {
      const auto r = reads.find(job.id);
      if (r != reads.end()) take_results(t, job, r->second);
      return;
    }
    worker_gone(t, job);
  }

  // A job no device can take waits for good: given up after the job's
  // connection timeout, as one whose worker went Offline.
  bool never_placed(Track& t, const std::vector<LabDevice>& devices) {
    const std::string why =
        no_device_online(lab_device_type(o_.device_type, t.pair->target), devices);
    if (why.empty()) {
      t.unplaced_since.reset();
      return false;
    }
    if (!t.unplaced_since) {
      t.unplaced_since = clock::now();
      return false;
    }
    if (clock::now() < *t.unplaced_since + std::chrono::minutes(t.connection_minutes)) return false;
    cancels_.push_back(t.job_id);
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
  void take_results(Track& t, const LabJob& job, const Read& read) {
    if (!read.unread.empty()) {
      if (++t.result_reads < max_result_reads) return;
      no_verdict(t, "cannot read the results of job " + t.job_id + " (" +
                        std::to_string(t.result_reads) + " tries): " + read.unread);
      return;
    }
    const LabResults& results = read.results;
    const LavaVerdict v = lab_verdict(job, results, t.expected);
    const Outcome outcome = lab_outcome(v, results);
    if (outcome == Outcome::kernel_no_verdict) {
      // The kernel's fault would come again on a second try.
      no_verdict(t,
                 "job " + t.job_id + " Incomplete: the kernel panicked: " + results.kernel_fault +
                     " (" + v.why.substr(v.why.find(": ") + 2) + ")",
                 outcome);
    } else if (job.health == "Incomplete" || job.health == "Canceled") {
      t.state = "Resubmitting";
      retries_.push_back({&t, job.health + ": " + v.why.substr(v.why.find(": ") + 2), ""});
    } else {
      finish(t, v.status, v.completed ? ktap_of(t, job, v) : "", v.why, outcome);
    }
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
    cancels_.push_back(t.job_id);
    const auto offline =
        std::chrono::duration_cast<std::chrono::seconds>(now - offline_since_[t.worker]);
    t.state = "Resubmitting";
    retries_.push_back({&t,
                        std::string(job.state == "Running" ? "on " : "scheduled on ") + t.device +
                            ": its worker " + t.worker + " went Offline (" +
                            std::to_string(offline.count()) + " s without a report)",
                        t.worker});
  }

  // Interrupted: the jobs this run has on the lab go, in one request.
  void cancel_all() {
    std::vector<std::vector<XValue>> ids;
    {
      const std::lock_guard<std::mutex> hold(mu_);
      for (auto& t : tracks_)
        if (t.phase == Track::Phase::written) ids.push_back({XValue::of(t.job_id)});
    }
    if (ids.empty()) return;
    try {
      lab_.api().multicall("scheduler.jobs.cancel", ids);
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch)
      // Interrupted all the same: a job left runs to its own timeout.
    }
  }

  const Lab& lab_;
  const LabRunOptions& o_;
  Progress& progress_;
  std::vector<Track> tracks_;
  std::mutex mu_;
  std::size_t next_ = 0, originals_ = 0;
  Ramdisks ramdisks_;
  std::atomic<bool> stop_writers_{false};
  // Of the follow loop alone.
  std::optional<std::vector<LabDevice>> devices_;
  std::map<std::string, clock::time_point> offline_since_;
  clock::time_point next_full_check_;
  long long finished_since_ = 0;
  std::map<std::string, LabJob> finished_;
  std::vector<std::string> cancels_;
  std::vector<Retry> retries_;
};

}  // namespace

std::vector<PairResult> run_on_lab(const Lab& lab, const LabRunOptions& options,
                                   const std::vector<LabPair>& pairs, Progress& progress) {
  LabRun r(lab, options, pairs, progress);
  return r.run();
}

}  // namespace dkc
