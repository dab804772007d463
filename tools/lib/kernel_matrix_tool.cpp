// SPDX-License-Identifier: GPL-2.0-or-later
// tools/kernel-matrix: Debian's packaged kernels of every target, fetched
// into the cache and booted through tools/run-on-kernel, several VMs at a
// time; the table and combined KTAP on standard output, progress on
// standard error.  Exit status: 0 all passed, 1 a check failed, 2 a kernel
// gave no verdict (and none failed), 130 interrupted.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include "cache.hpp"
#include "matrix.hpp"
#include "targets.hpp"
#include "tool.hpp"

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
  std::string machine, skip, image = "none", nofetch;
  bool ready = false, finished = false;
  PairResult result;
};

// Up to `jobs` VMs at once, started in `order` as their kernels are
// ready, so that the first boots while later kernels are fetched.  The
// policy is here: the order (boot_order) and the number of workers.
class Scheduler {
 public:
  Scheduler(std::vector<Slot>& slots, std::vector<std::size_t> order, int jobs, std::string runner,
            std::string cache, std::string work_dir, Progress& progress)
      : slots_(slots),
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
        (slots_[i].result.status == 0 ? ok_ : slots_[i].result.status == 1 ? bad_ : none_)++;
        progress_.show("boot " + std::to_string(finished_) + "/" + std::to_string(slots_.size()) +
                       " done, " + std::to_string(running_) + " running: " + std::to_string(ok_) +
                       " passed, " + std::to_string(bad_) + " failed, " + std::to_string(none_) +
                       " no verdict");
      }
      cv_.notify_all();
    }
  }
  PairResult boot(std::size_t i) {
    const Slot& s = slots_[i];
    PairResult r;
    r.pair = s.pair;
    r.skip = s.skip;
    r.image = s.image;
    if (!s.skip.empty()) return r;
    if (!s.nofetch.empty()) {
      r.status = 2;
      r.err = s.nofetch + "\n";
      return r;
    }
    // The runner stops its VM on TERM, which a stop sends it.
    const std::string n = std::to_string(i + 1);
    Spawn sp;
    sp.argv = {runner_, "--cache", cache_};
    if (!s.machine.empty()) sp.argv.insert(sp.argv.end(), {"--machine", s.machine});
    sp.argv.push_back(s.image);
    sp.stdout_path = work_ + "/" + n + ".ktap";
    sp.stderr_path = work_ + "/" + n + ".err";
    try {
      Process p = Stop::run().spawn(sp);
      const pid_t pid = p.pid();
      const Exit e = p.wait();
      Stop::run().forget(pid);
      r.status = e.signalled ? 128 + e.code : e.code;
    } catch (const Interrupted&) {
      return r;
    } catch (const std::exception& e) {
      r.status = 2;
      r.err = std::string(e.what()) + "\n";
      return r;
    }
    r.ktap = read_file(sp.stdout_path).value_or("");
    r.err = read_file(sp.stderr_path).value_or("");
    return r;
  }

  std::vector<Slot>& slots_;
  std::vector<std::size_t> order_;
  std::string runner_, cache_, work_;
  Progress& progress_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t next_ = 0, finished_ = 0, running_ = 0, ok_ = 0, bad_ = 0, none_ = 0;
  bool abort_ = false;
  std::vector<std::thread> threads_;
};

int run_matrix(const MatrixOptions& o, const Targets& targets, Progress& progress) {
  KernelCache cache(o.cache.empty() ? default_cache_dir() : o.cache, targets, progress);
  cache.open(o.prune);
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
  // The (line, flavour) pairs, in the lines' order, that the lines'
  // package lists ship.
  const std::vector<std::string>& flavours = o.flavours.empty() ? cache.flavours() : o.flavours;
  std::vector<Slot> slots;
  std::vector<std::vector<apt::Build>> builds;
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
  const int total = static_cast<int>(slots.size());
  std::vector<Pair> pairs;
  pairs.reserve(slots.size());
  for (const auto& s : slots) pairs.push_back(s.pair);
  const std::string times = cache.dir() + "/boot-times";
  if (!fs::exists(times)) write_file_atomic(times, "");
  const auto order = boot_order(pairs, read_file(times).value_or(""));
  const std::string root = fs::path(Targets::default_dir()).parent_path().string();
  std::optional<Scheduler> scheduler;
  if (!o.fetch_only)
    scheduler.emplace(slots, order, o.jobs, (root.empty() ? "." : root) + "/tools/run-on-kernel",
                      cache.dir(), cache.work(), progress);
  for (const std::size_t i : order) {
    Slot& s = slots[i];
    // A flavour whose machine qemu lacks is a skipped row, not fetched.
    const Machine* m = targets.machine_of_flavour(s.pair.flavour);
    if (m && !m->skip.empty()) {
      s.skip = m->skip;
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
  progress.done();
  if (o.fetch_only) {
    bool missing = false;
    for (const Slot& s : slots)
      if (!s.nofetch.empty())
        missing = true;
      else if (s.skip.empty())
        std::printf("%s\n", s.image.c_str());
    return missing ? 2 : 0;
  }
  scheduler->wait();
  scheduler.reset();
  Stop::run().check();
  progress.done();
  // Each pair's boot to verdict, for the next run's order; the pairs this
  // run did not boot keep theirs.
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
  } catch (const std::exception&) {
  }
  const MatrixReport rep = make_report(results);
  std::fputs(rep.out.c_str(), stdout);
  std::fflush(stdout);
  if (!o.ktap.empty()) {
    // Written in place, as cp would: the file may be a pipe or a device.
    std::ofstream out(o.ktap, std::ios::binary | std::ios::trunc);
    out << rep.ktap;
    out.flush();
    if (!out) throw Fail("cannot write " + o.ktap);
  }
  return rep.status;
}

}  // namespace

int kernel_matrix_main(const Args& args) {
  Progress progress("kernel-matrix");
  try {
    const Targets targets = Targets::load(Targets::default_dir());
    std::vector<std::string> flavours;
    for (const Target& t : targets.targets())
      if (t.debian)
        for (const auto& f : t.debian->flavours) flavours.push_back(f);
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    const auto o = parse_matrix_args(args, flavours, cores);
    if (!o) return 0;
    const SignalWatch signals;
    try {
      return run_matrix(*o, targets, progress);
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
  } catch (const Fail& e) {
    progress.say(e.what());
    return e.status;
  } catch (const TargetError& e) {
    progress.say(e.what());
    return 2;
  }
}

}  // namespace dkc
