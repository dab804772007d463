// SPDX-License-Identifier: GPL-2.0-or-later
// Runs the check many times, many at once, while every core is kept busy, and
// reports every verdict that was not a pass and every process left behind.
//
// usage: stress [--runs N] [--jobs P] [--load L] BINARY
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The whole of what a passing check writes to stderr, compared byte for byte: a run that exits 0
// with other text still counts as a failure. It repeats the progress lines of
// src/detach_kill_check.cpp, so the two must change together.
const std::string pass_text =
    "Create a detached child\n"
    "Set up abort cleanup\n"
    "Attach to child and wait for the stop\n"
    "Detach from child with a SIGKILL\n"
    "Wait for the child's death\n";

// Sole owner of a descriptor. A moved-from Fd holds -1, so the descriptor is closed once, by the
// last holder.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  // Reads from offset 0 with pread, because the check's writes moved the file offset it shares
  // with this descriptor; a plain read would start at the end. A read error ends the loop just as
  // end of file does.
  std::string contents() const {
    std::string text;
    char buf[1024];
    ssize_t n = 0;
    while ((n = pread(fd_, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0) {
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  int fd_;
};

struct Running {
  Clock::time_point start;
  Fd err;
};

[[noreturn]] void usage() {
  std::fputs("usage: stress [--runs N] [--jobs P] [--load L] BINARY\n", stderr);
  std::exit(2);
}

// Zero is accepted here, as --runs 0 and --load 0 are valid; main turns down --jobs 0 itself.
long count_arg(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || n < 0) usage();
  return n;
}

// The text doubles as the key under which equal endings are counted, for instance "exit 1".
std::string ending(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// What a failed run ended on: its exit and its last line.
std::string kind_of(int status, const std::string& err) {
  const std::string kind = ending(status);
  std::string last = err;
  // The final newline has to go first, or rfind would stop at it and leave an empty last line:
  // "a\nb\n" becomes "a\nb", then "b".
  if (!last.empty() && last.back() == '\n') last.pop_back();
  const size_t nl = last.rfind('\n');
  if (nl != std::string::npos) last.erase(0, nl + 1);
  return kind + ": " + (last.empty() ? "(nothing written)" : last);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  // The cores this process may use, which taskset or a cpuset may limit.
  cpu_set_t usable;
  CPU_ZERO(&usable);
  const long cores =
      sched_getaffinity(0, sizeof usable, &usable) == 0 ? std::max(1, CPU_COUNT(&usable)) : 1;
  long runs = 10000;
  long jobs = 2 * cores;
  long load = cores;
  const char* binary = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given last, without its value, fails this test and also the next one, and so ends
    // in usage().
    if ((arg == "--runs" || arg == "--jobs" || arg == "--load") && i + 1 < argc) {
      const long n = count_arg(argv[++i]);
      if (arg == "--runs")
        runs = n;
      else if (arg == "--jobs")
        jobs = n;
      else
        load = n;
    } else if (binary == nullptr && arg.rfind("--", 0) != 0) {
      binary = argv[i];
    } else {
      usage();
    }
  }
  if (binary == nullptr || jobs < 1) usage();
  if (access(binary, X_OK) != 0) {
    std::fprintf(stderr, "stress: %s: %s\n", binary, std::strerror(errno));
    return 2;
  }
  // Makes this process the new parent of whatever a finished check leaves running, so that
  // waitpid(-1) reports it. It has to be set before the first launch.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("stress: PR_SET_CHILD_SUBREAPER");
    return 2;
  }

  std::set<pid_t> spinners;
  for (long i = 0; i < load; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      // An endless loop without side effects may be assumed away in C++; the empty asm statement
      // keeps this one spinning.
      for (;;) {
        asm volatile("" ::: "memory");
      }
    }
    if (pid > 0) spinners.insert(pid);
  }

  std::map<pid_t, Running> running;
  std::vector<double> latency;
  latency.reserve(static_cast<size_t>(runs));
  std::map<std::string, long> failures;
  std::set<pid_t> groups;
  std::map<std::string, long> left_behind;  // by how each ended
  long passes = 0;
  long started = 0;

  auto launch = [&] {
    // Close-on-exec keeps the other runs' files out of each check. The copy dup2 puts on stderr
    // does not carry the flag and survives the exec.
    Fd err(memfd_create("stderr", MFD_CLOEXEC));
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      const int null = open("/dev/null", O_WRONLY);
      if (null < 0) _exit(127);
      dup2(null, STDOUT_FILENO);
      dup2(err.get(), STDERR_FILENO);
      execl(binary, binary, static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid < 0) {
      std::perror("stress: fork");
      std::exit(2);
    }
    // Both sides set the group, so it exists whichever runs first; this call may fail once the
    // child has executed the check, by which time the child has done it. What the check forks
    // inherits the group and can still be killed through it after the check is gone.
    setpgid(pid, pid);
    groups.insert(pid);
    running.emplace(pid, Running{start, std::move(err)});
    ++started;
  };

  const auto begin = Clock::now();
  while (started < runs || !running.empty()) {
    while (started < runs && static_cast<long>(running.size()) < jobs) launch();
    int status = 0;
    // Any child may turn up here: a check, an adopted process or a spinner that died early. The
    // lookups below tell them apart.
    const pid_t pid = waitpid(-1, &status, __WALL);
    if (pid < 0) {
      if (errno == EINTR) continue;
      std::perror("stress: waitpid");
      return 2;
    }
    const auto it = running.find(pid);
    if (it != running.end()) {
      latency.push_back(ms(Clock::now() - it->second.start));
      const std::string err = it->second.err.contents();
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && err == pass_text) {
        ++passes;
      } else {
        ++failures[kind_of(status, err)];
      }
      // The pid is free for reuse once reaped, so the entry must go before the next launch, or
      // emplace would keep the old one. Erasing it also closes the stderr file.
      running.erase(it);
    } else if (spinners.erase(pid) == 0) {
      ++left_behind[ending(status)];  // outlived the check that started it
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - begin).count();

  for (const pid_t pid : spinners) kill(pid, SIGKILL);
  // The spinners are reaped by pid here, so the drain below does not count them as left behind.
  for (const pid_t pid : spinners) waitpid(pid, nullptr, 0);
  // Whatever is still there outlived its check; give it the child's own five
  // seconds to end before it counts as stuck.
  const auto deadline = Clock::now() + std::chrono::seconds(6);
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, __WALL | WNOHANG);
    if (pid > 0) {
      ++left_behind[ending(status)];
      continue;
    }
    // No children remain, so the drain ends without waiting for the deadline. A result of 0 means
    // that some are still alive.
    if (pid < 0) break;
    if (Clock::now() >= deadline) {
      // Groups that are already empty just make kill fail. The blocking waits that follow collect
      // the survivors under a single label.
      for (const pid_t group : groups) kill(-group, SIGKILL);
      while (waitpid(-1, nullptr, __WALL) > 0) ++left_behind["still alive after the run"];
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::sort(latency.begin(), latency.end());
  // Picks the sample at index q * size, rounded down and capped at the last: of 10000 samples, p50
  // is index 5000 and p99 index 9900. Failed runs are among the samples.
  auto at = [&](double q) {
    if (latency.empty()) return 0.0;
    const auto index = static_cast<size_t>(q * static_cast<double>(latency.size()));
    return latency[std::min(latency.size() - 1, index)];
  };
  long failed = 0;
  for (const auto& f : failures) failed += f.second;
  long stray = 0;
  for (const auto& l : left_behind) stray += l.second;
  std::printf("runs %ld, %ld at a time, %ld busy processes on %ld cores, %.1f s\n", runs, jobs,
              load, cores, wall);
  std::printf("passes %ld\nfailures %ld\n", passes, failed);
  for (const auto& f : failures) std::printf("  %ld  %s\n", f.second, f.first.c_str());
  std::printf("processes left behind %ld\n", stray);
  for (const auto& l : left_behind) std::printf("  %ld  %s\n", l.second, l.first.c_str());
  std::printf("latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", at(0.50), at(0.99),
              latency.empty() ? 0.0 : latency.back());
  return failed == 0 && stray == 0 ? 0 : 1;
}
