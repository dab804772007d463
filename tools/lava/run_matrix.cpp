// SPDX-License-Identifier: GPL-2.0-or-later
#include "lava/run_matrix.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <set>
#include <thread>

#include "base/layout.hpp"
#include "base/tool.hpp"
#include "debian/cache.hpp"
#include "lava/file_server.hpp"
#include "lava/lab_matrix.hpp"
#include "matrix/html.hpp"
#include "matrix/matrix.hpp"
#include "targets/targets.hpp"
#include "vm/outcome_file.hpp"

namespace fs = std::filesystem;

namespace dkc {

namespace {

// Signals wait for a thread of their own, which stops what the run
// started; the other threads see the stop where they wait.
class SignalWatch {
 public:
  SignalWatch() {
    sigemptyset(&set_);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, s);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this] {
      const timespec tick{0, 100000000};
      while (!done_) {
        if (sigtimedwait(&set_, nullptr, &tick) > 0) {
          signalled_ = true;
          Stop::run().request();
        }
      }
    });
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch() {
    done_ = true;
    thread_.join();
  }
  bool signalled() const { return signalled_; }

 private:
  sigset_t set_{};
  std::atomic<bool> done_{false}, signalled_{false};
  std::thread thread_;
};

// One pair as the scheduler keeps it.
struct Slot {
  Pair pair;
  std::string machine, skip, image = "none", nofetch, keep;
  bool ready = false, finished = false;
  PairResult result;
};

// Up to `jobs` VMs at once, started in `order` as their kernels are
// ready, so that the first boots while later kernels are fetched.  The
// policy is here: the order (boot_order) and the number of workers.
class Scheduler {
 public:
  Scheduler(std::vector<Slot>& slots, std::vector<std::size_t> order, int jobs,
            std::vector<std::string> runner, std::string cache, std::string work_dir,
            Progress& progress, std::vector<std::string> runner_options)
      : runner_options_(std::move(runner_options)),
        slots_(slots),
        order_(std::move(order)),
        runner_(std::move(runner)),
        cache_(std::move(cache)),
        work_(std::move(work_dir)),
        progress_(progress) {
    const int workers = std::min<int>(jobs, static_cast<int>(slots_.size()));
    for (int i = 0; i < workers; i++) threads_.emplace_back([this] { run(); });
  }
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  ~Scheduler() {
    {
      const std::lock_guard<std::mutex> hold(mu_);
      abort_ = true;
      // A run that fails half-way stops the VMs it started, as a signal does.
      if (finished_ != slots_.size()) Stop::run().request();
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void ready(std::size_t i) {
    {
      const std::lock_guard<std::mutex> hold(mu_);
      slots_[i].ready = true;
    }
    cv_.notify_all();
  }
  // Until every pair has finished, or the run is stopped.
  void wait() {
    std::unique_lock<std::mutex> hold(mu_);
    // A signal's stop notifies no one here: it is looked for.
    while (!cv_.wait_for(hold, tick, [this] { return finished_ == slots_.size() || stopped(); })) {
    }
  }

 private:
  static constexpr std::chrono::milliseconds tick{100};
  bool stopped() const { return abort_ || Stop::run().requested(); }
  void run() {
    for (;;) {
      std::size_t i = 0;
      {
        std::unique_lock<std::mutex> hold(mu_);
        while (!cv_.wait_for(hold, tick, [this] {
          return stopped() || next_ == order_.size() || slots_[order_[next_]].ready;
        })) {
        }
        if (stopped() || next_ == order_.size()) return;
        i = order_[next_++];
        running_++;
      }
      PairResult r = boot(i);
      {
        const std::lock_guard<std::mutex> hold(mu_);
        if (stopped()) return;
        running_--;
        finished_++;
        slots_[i].result = std::move(r);
        slots_[i].finished = true;
        if (slots_[i].result.status == 0)
          ok_++;
        else if (slots_[i].result.status == 1)
          bad_++;
        else
          none_++;
        if (!slots_[i].result.retried.empty()) again_++;
        progress_.show("boot " + std::to_string(finished_) + "/" + std::to_string(slots_.size()) +
                       " done, " + std::to_string(running_) + " running: " + std::to_string(ok_) +
                       " passed, " + std::to_string(bad_) + " failed, " + std::to_string(none_) +
                       " no verdict" +
                       (again_ ? ", " + std::to_string(again_) + " on a second try" : ""));
      }
      cv_.notify_all();
    }
  }
  // A pair's end: its runner's, run once more in a fresh VM where the
  // infrastructure lost the first, never for a stopped run.
  PairResult boot(std::size_t i) {
    const Slot& s = slots_[i];
    PairResult r;
    r.pair = s.pair;
    r.skip = s.skip;
    r.image = s.image;
    r.keep = s.keep;
    if (!s.skip.empty()) return r;
    if (!s.nofetch.empty()) {
      r.status = 2;
      r.err = s.nofetch + "\n";
      r.outcome = Outcome::infra_no_verdict;
      return r;
    }
    return with_second_try(
        [&](int attempt) { return run_runner(i, attempt, r); },
        [&](const PairResult& first) {
          if (Stop::run().requested()) return false;
          progress_.say(second_try_line(s.pair, no_verdict_reason(first), "in a fresh VM"));
          return true;
        });
  }
  // One try of the runner, with files of its own; r is the pair's result
  // before any.
  PairResult run_runner(std::size_t i, int attempt, PairResult r) {
    const Slot& s = slots_[i];
    // The runner stops its VM on TERM, which a stop sends it.
    const std::string n =
        std::to_string(i + 1) + (attempt > 1 ? "-" + std::to_string(attempt) : "");
    if (!r.keep.empty() && attempt > 1) r.keep += "-" + std::to_string(attempt);
    Spawn sp;
    sp.argv = runner_;
    sp.argv.insert(sp.argv.end(), {"--cache", cache_});
    sp.argv.insert(sp.argv.end(), runner_options_.begin(), runner_options_.end());
    if (!s.machine.empty()) sp.argv.insert(sp.argv.end(), {"--machine", s.machine});
    if (!r.keep.empty()) sp.argv.insert(sp.argv.end(), {"--keep", r.keep});
    const std::string outcome = work_ + "/" + n + ".outcome";
    sp.argv.insert(sp.argv.end(), {"--outcome", outcome});
    sp.argv.push_back(s.image);
    sp.stdout_path = work_ + "/" + n + ".ktap";
    sp.stderr_path = work_ + "/" + n + ".err";
    try {
      Process p = Stop::run().spawn(sp);
      const Exit e = Stop::run().wait(p);
      r.status = e.signalled ? 128 + e.code : e.code;
    } catch (const Interrupted&) {
      return r;
    } catch (const std::exception& e) {
      r.status = 2;
      r.err = std::string(e.what()) + "\n";
      r.outcome = Outcome::infra_no_verdict;
      return r;
    }
    r.ktap = read_file(sp.stdout_path).value_or("");
    r.err = read_file(sp.stderr_path).value_or("");
    r.outcome = read_outcome(read_file(outcome).value_or(""));
    return r;
  }

  std::vector<std::string> runner_options_;  // what every run is given
  std::vector<Slot>& slots_;
  std::vector<std::size_t> order_;
  std::vector<std::string> runner_;
  std::string cache_, work_;
  Progress& progress_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t next_ = 0, finished_ = 0, running_ = 0, ok_ = 0, bad_ = 0, none_ = 0, again_ = 0;
  bool abort_ = false;
  std::vector<std::thread> threads_;
};

// The --html page of the results, if asked for.
void write_page(const MatrixOptions& o, const std::vector<PairResult>& results,
                const Targets& targets) {
  if (o.html.empty()) return;
  std::array<char, 32> when{};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  std::strftime(when.data(), when.size(), "%Y-%m-%d %H:%M UTC", gmtime_r(&now, &tm));
  try {
    write_matrix_page(o.html, results, targets,
                      "detach-kill-check on Debian's kernels, " + std::string(when.data()));
  } catch (const std::exception& e) {
    throw Fail(e.what());
  }
}

// Why the lab cannot run a flavour's kernels, or "".
std::string lab_skip(const Lab& lab, const MatrixOptions& o, const Targets& targets,
                     const std::string& flavour) {
  const Target* t = targets.target_of_flavour(flavour);
  if (!t || !t->lava) return "target " + (t ? t->name : "?") + " has no LAVA device";
  if (const Machine* m = targets.machine_of_flavour(flavour))
    return "its kernels boot on machine " + m->name + ", which the qemu-" + t->name +
           " device is not";
  const std::string type = lab_device_type(o.lab_device_type, t->name);
  if (!lab.device_types().count(type)) return "the lab has no device of type " + type;
  return "";
}

// Writes the report of the results; its status.
int report(const MatrixOptions& o, const std::vector<PairResult>& results, const Targets& targets) {
  const MatrixReport rep = make_report(results, !o.lab.empty());
  std::fputs(rep.out.c_str(), stdout);
  std::fflush(stdout);
  if (!o.ktap.empty()) {
    // Written in place, as cp would: the file may be a pipe or a device.
    std::ofstream out(o.ktap, std::ios::binary | std::ios::trunc);
    out << rep.ktap;
    out.flush();
    if (!out) throw Fail("cannot write " + o.ktap);
  }
  write_page(o, results, targets);
  return rep.status;
}

int run_lab(const Lab& lab, const MatrixOptions& o, const Targets& targets, KernelCache& cache,
            const std::vector<Slot>& slots, Progress& progress) {
  LabRunOptions ro;
  ro.device_type = o.lab_device_type;
  ro.no_kill_detach = o.no_kill_detach;
  ro.writers = std::max(1, std::min(o.jobs, 8));
  ro.copies = o.lab_copies;
  ro.targets = &targets;
  std::vector<LabPair> pairs;
  for (const Slot& s : slots) {
    LabPair p;
    p.pair = s.pair;
    p.arch = cache.arch_of(s.pair.flavour);
    const Target* t = targets.target_of_flavour(s.pair.flavour);
    p.target = t ? t->name : "";
    p.image = s.image == "none" ? "" : s.image;
    p.skip = s.skip;
    p.nofetch = s.nofetch;
    pairs.push_back(p);
  }
  // The jobs' files: served by a server of the run's own, or written where
  // the user serves them.
  std::optional<TempDir> files;
  std::optional<FileServer> server;
  try {
    if (o.lab_files.empty()) {
      ro.files_dir = cache.work() + "/lab";
      fs::create_directories(ro.files_dir);
      server.emplace(ro.files_dir, o.lab_serve);
      ro.files_url = server->url();
    } else {
      fs::create_directories(o.lab_dir);
      files.emplace(o.lab_dir, "kernel-matrix.");
      fs::permissions(files->path(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
      ro.files_dir = files->path();
      std::string base = o.lab_files;
      while (!base.empty() && base.back() == '/') base.pop_back();
      ro.files_url = base + "/" + fs::path(files->path()).filename().string();
    }
  } catch (const std::exception& e) {
    throw Fail(std::string("cannot serve the jobs' files: ") + e.what());
  }
  // Each architecture's busybox for the ramdisks, unpacked here once (its
  // package from the lines lava-job takes it from), not a process a target;
  // one that fails is left to the job's writer, which says why.
  std::set<std::string> archs;
  for (const LabPair& p : pairs)
    if (!p.image.empty() && p.skip.empty() && !p.arch.empty()) archs.insert(p.arch);
  bool lines_ready = !archs.empty();
  try {
    for (const char* l : {"6.1", "6.12"})
      if (lines_ready) cache.setup_line(*find_line(l));
  } catch (const Fail&) {
    lines_ready = false;
  }
  for (const auto& arch : archs) {
    if (!lines_ready) break;
    try {
      ro.busybox[arch] = cache.unpack_package("busybox-static:" + arch, {"6.1", "6.12"});
    } catch (const Fail&) {  // NOLINT(bugprone-empty-catch)
      // Left to the job's writer, which says why.
    }
  }
  progress.say("jobs on lab " + lab.address().shown + ", their files at " + ro.files_url);
  const std::vector<PairResult> results = run_on_lab(lab, ro, pairs, progress);
  return report(o, results, targets);
}

// Told before any download or boot, not after them all.
void check_html(const std::string& html) {
  if (html.empty()) return;
  const fs::path dir = fs::path(html).parent_path();
  if (!fs::is_directory(dir.empty() ? "." : dir))
    throw Fail("--html: no folder " + dir.string() + " to write the page in");
  if (fs::is_directory(html)) throw Fail("--html: " + html + " is a folder");
}

// The (line, flavour) pairs, in the lines' order, that the lines' package
// lists ship, each with the builds of its flavour.
std::vector<Slot> slots_of(const MatrixOptions& o, KernelCache& cache,
                           std::vector<std::vector<apt::Build>>& builds, Progress& progress) {
  const std::vector<std::string>& flavours = o.flavours.empty() ? cache.flavours() : o.flavours;
  std::vector<Slot> slots;
  // Each line's read is apt going through its lists, seconds of CPU: the
  // lines are read at once.
  std::vector<std::pair<const Line*, std::future<std::map<std::string, std::vector<apt::Build>>>>>
      reads;
  for (const Line& l : lines())
    if (std::find(o.lines.begin(), o.lines.end(), l.name) != o.lines.end())
      reads.emplace_back(&l, std::async(std::launch::async, [&cache, &l, &flavours] {
        return cache.meta_builds(l.name, flavours);
      }));
  for (auto& [line, read] : reads) {
    const Line& l = *line;
    auto metas = read.get();
    for (const auto& f : flavours) {
      if (!metas[f].empty()) {
        Slot s;
        s.pair = {l.name, f};
        slots.push_back(s);
        builds.push_back(metas[f]);
      } else if (!o.flavours.empty()) {
        progress.say("line " + l.name + " ships no " + f + " kernel: skipped");
      }
    }
  }
  if (slots.empty()) throw Fail("no kernel to run: none of those lines ships those flavours");
  if (!o.html.empty()) {
    for (std::size_t i = 0; i < slots.size(); i++)
      slots[i].keep = cache.work() + "/" + std::to_string(i + 1) + ".logs";
  }
  return slots;
}

// Fetches each pair's kernel in the boot order, handing each to the
// scheduler as it is ready; a flavour whose machine qemu lacks, or that the
// lab cannot take, is a skipped row, not fetched.
void fetch_in_order(const MatrixOptions& o, const Targets& targets, KernelCache& cache,
                    const std::optional<Lab>& lab, std::vector<Slot>& slots,
                    const std::vector<std::vector<apt::Build>>& builds,
                    const std::vector<std::size_t>& order, std::optional<Scheduler>& scheduler) {
  const int total = static_cast<int>(slots.size());
  for (const std::size_t i : order) {
    Slot& s = slots[i];
    const Machine* m = targets.machine_of_flavour(s.pair.flavour);
    if (m && !m->skip.empty()) {
      s.skip = m->skip;
    } else if (const std::string why = lab ? lab_skip(*lab, o, targets, s.pair.flavour) : "";
               !why.empty()) {
      s.skip = why;
    } else {
      s.machine = m ? m->name : "";
      const Fetched f =
          cache.fetch(static_cast<int>(i) + 1, total, s.pair.line, s.pair.flavour, builds[i]);
      if (f.image.empty())
        s.nofetch = f.nofetch;
      else
        s.image = f.image;
    }
    if (scheduler) scheduler->ready(i);
  }
}

// --fetch-only: each fetched image's path; 2 where one could not be had.
int print_fetched(const std::vector<Slot>& slots) {
  bool missing = false;
  for (const Slot& s : slots)
    if (!s.nofetch.empty())
      missing = true;
    else if (s.skip.empty())
      std::printf("%s\n", s.image.c_str());
  return missing ? 2 : 0;
}

// The results in the pairs' order; each pair's boot to verdict kept for the
// next run's order (the pairs this run did not boot keep theirs).
std::vector<PairResult> results_of(std::vector<Slot>& slots, KernelCache& cache,
                                   const std::string& times) {
  std::vector<std::pair<std::string, std::string>> now;
  std::vector<PairResult> results;
  for (Slot& s : slots) {
    s.result.arch = cache.arch_of(s.pair.flavour);
    const std::string secs = read_boot_report(s.result.ktap).seconds;
    if (!secs.empty()) now.emplace_back(s.pair.name(), secs);
    results.push_back(s.result);
  }
  try {
    write_file_atomic(times, merge_times(now, read_file(times).value_or("")));
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch)
    // The times only order the next run's pairs; the results stand without them.
  }
  return results;
}

// The qemu packages the targets boot on, each once, in their order.
std::vector<std::string> qemu_packages(const Targets& targets) {
  std::vector<std::string> out;
  for (const Target& t : targets.targets())
    if (t.vm && std::find(out.begin(), out.end(), t.vm->package) == out.end())
      out.push_back(t.vm->package);
  return out;
}

// The modes that use the cache and boot nothing; -1 where o is a run.
int cache_mode(const MatrixOptions& o, const Targets& targets, KernelCache& cache,
               Progress& progress) {
  if (o.prune) {
    std::string out;
    cache.prune(o.all, out);
    std::fputs(out.c_str(), stdout);
    return 0;
  }
  for (const auto& l : o.lines) cache.setup_line(*find_line(l));
  progress.done();
  if (!o.unpack.empty()) {
    for (const auto& p : o.unpack) std::printf("%s\n", cache.unpack_package(p, o.lines).c_str());
    return 0;
  }
  if (o.source) {
    for (const auto& l : o.lines) std::printf("%s\n", cache.source_tree(l).c_str());
    return 0;
  }
  if (o.fetch_qemu) {
    std::printf("%s\n", cache.unpack_qemu(qemu_packages(targets)).c_str());
    return 0;
  }
  if (!o.toolchains.empty()) {
    for (const auto& t : o.toolchains)
      std::printf("%s\n", cache.unpack_toolchain(targets.at(t)).c_str());
    return 0;
  }
  return -1;
}

int run_pairs(const MatrixOptions& o, const Targets& targets, Progress& progress) {
  check_html(o.html);
  // A lab that does not answer is told before any kernel is fetched.
  std::optional<Lab> lab;
  if (!o.lab.empty()) {
    lab.emplace(o.lab, o.lab_token);
    lab->connect();
  }
  KernelCache cache(o.cache.empty() ? default_cache_dir() : o.cache, targets, progress);
  cache.open(o.prune);
  if (const int status = cache_mode(o, targets, cache, progress); status >= 0) return status;
  std::vector<std::vector<apt::Build>> builds;
  std::vector<Slot> slots = slots_of(o, cache, builds, progress);
  std::vector<Pair> pairs;
  pairs.reserve(slots.size());
  for (const auto& s : slots) pairs.push_back(s.pair);
  const std::string times = cache.dir() + "/boot-times";
  if (!fs::exists(times)) write_file_atomic(times, "");
  const auto order = boot_order(pairs, read_file(times).value_or(""));
  const Layout& here = layout();
  std::optional<Scheduler> scheduler;
  if (!o.fetch_only && !lab) {
    std::vector<std::string> runner_options;
    if (o.no_kill_detach) runner_options.emplace_back("--no-kill-detach");
    if (!o.qemu.empty()) runner_options.insert(runner_options.end(), {"--qemu", o.qemu});
    scheduler.emplace(slots, order, o.jobs, here.command("run-on-kernel"), cache.dir(),
                      cache.work(), progress, runner_options);
  }
  fetch_in_order(o, targets, cache, lab, slots, builds, order, scheduler);
  progress.done();
  if (lab && !o.fetch_only) return run_lab(*lab, o, targets, cache, slots, progress);
  if (o.fetch_only) return print_fetched(slots);
  scheduler->wait();
  scheduler.reset();
  Stop::run().check();
  progress.done();
  return report(o, results_of(slots, cache, times), targets);
}

}  // namespace

int run_matrix(const MatrixOptions& o, const Targets& targets, Progress& progress) {
  const SignalWatch signals;
  try {
    return run_pairs(o, targets, progress);
  } catch (const Interrupted&) {
    progress.done();
    return 130;
  } catch (const Fail&) {
    if (signals.signalled()) {
      progress.done();
      return 130;
    }
    throw;
  }
}

}  // namespace dkc
