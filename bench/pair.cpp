// SPDX-License-Identifier: GPL-2.0-or-later
// Runs two programs side by side, a pair at a time (which goes first
// alternates), and prints the median of the per-pair wall-time ratios A/B
// with the median time of each: "RATIO A_SECONDS B_SECONDS PAIRS".  Pairs
// share the machine's drift, so their ratios hold where separate medians
// would not.  Any run that does not exit 0 ends it with status 1.
//
// usage: pair [--runs N] [--warmup W] A B
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void usage() {
  std::fputs("usage: pair [--runs N] [--warmup W] A B\n", stderr);
  std::exit(2);
}

// A whole number of at least `least`.
long count_arg(const char* text, long least) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || n < least) usage();
  return n;
}

class Program {
 public:
  explicit Program(std::string path) : path_(std::move(path)) {
    if (access(path_.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "pair: %s: %s\n", path_.c_str(), std::strerror(errno));
      std::exit(2);
    }
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() { posix_spawn_file_actions_destroy(&actions_); }

  // Seconds from the spawn until it has been reaped.
  double run() {
    char* argv[] = {path_.data(), nullptr};
    pid_t pid = 0;
    int status = 0;
    const auto start = Clock::now();
    const int rc = posix_spawn(&pid, path_.c_str(), &actions_, nullptr, argv, environ);
    if (rc != 0 || waitpid(pid, &status, 0) != pid) {
      std::fprintf(stderr, "pair: %s: cannot run it\n", path_.c_str());
      std::exit(2);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "pair: %s: wait status 0x%x, not exit 0\n", path_.c_str(),
                   static_cast<unsigned int>(status));
      std::exit(1);
    }
    return seconds;
  }

 private:
  std::string path_;
  posix_spawn_file_actions_t actions_{};
};

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 2000;
  long warmup = 100;
  std::vector<std::string> programs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--runs" || arg == "--warmup") && i + 1 < argc) {
      // A run that costs a cold build may go without a warm-up.
      (arg == "--runs" ? runs : warmup) = count_arg(argv[++i], arg == "--runs" ? 1 : 0);
    } else if (arg.rfind("--", 0) == 0) {
      usage();
    } else {
      programs.push_back(arg);
    }
  }
  if (programs.size() != 2) usage();
  Program a(programs[0]);
  Program b(programs[1]);

  for (long i = 0; i < warmup; ++i) {
    a.run();
    b.run();
  }
  std::vector<double> ta;
  std::vector<double> tb;
  std::vector<double> ratios;
  for (long i = 0; i < runs; ++i) {
    double x = 0;
    double y = 0;
    if (i % 2 == 0) {
      x = a.run();
      y = b.run();
    } else {
      y = b.run();
      x = a.run();
    }
    ta.push_back(x);
    tb.push_back(y);
    ratios.push_back(x / y);
  }
  std::printf("%.4f %.7f %.7f %ld\n", median(ratios), median(ta), median(tb), runs);
  return 0;
}
