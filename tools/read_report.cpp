// SPDX-License-Identifier: GPL-2.0-or-later
// read-report: reads a VM's console log on standard input and prints the
// init's report lines, unframed ("DKC TEXT"), on standard output.  Only
// frames with the run's nonce count; the kernel's own lines, whatever they
// say, are passed over.  Exit status 0 when every frame checked out and none
// is missing, 1 (with the reason on standard error) when a frame is spoilt
// or out of order: such a report gives no verdict.
//
// With --follow PID the log is read as it grows, until the report's last
// frame ("DKC done") or until process PID (the VM) has ended: the verdict is
// in as soon as the report is, whether or not the kernel can power off.
//
// usage: read-report [--follow PID] NONCE < CONSOLE_LOG
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "report_frame.hpp"

namespace {

// Splits "SEQ:CRC:TEXT"; false when it is not of that shape.
bool split(const std::string& rest, unsigned long& seq, std::string& crc, std::string& text) {
  const size_t a = rest.find(':');
  if (a == std::string::npos || a == 0 || a > 9) return false;
  const size_t b = rest.find(':', a + 1);
  if (b != a + 9) return false;
  for (size_t i = 0; i < a; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return false;
  }
  seq = std::stoul(rest.substr(0, a));
  crc = rest.substr(a + 1, 8);
  text = rest.substr(b + 1);
  return true;
}

enum class Line { more, done, damaged };

class Reader {
 public:
  explicit Reader(std::string nonce) : nonce_(std::move(nonce)), mark_("DKC:" + nonce_ + ":") {}

  Line take(std::string line) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    // A frame may follow an unfinished kernel line on the same line.
    const size_t at = line.find(mark_);
    if (at == std::string::npos) return Line::more;
    unsigned long seq = 0;
    std::string crc;
    std::string text;
    if (!split(line.substr(at + mark_.size()), seq, crc, text) ||
        report_frame::frame(nonce_, seq, text) != line.substr(at)) {
      std::fprintf(stderr, "report line %lu was spoilt on the console: %s\n", next_,
                   line.substr(at).c_str());
      return Line::damaged;
    }
    if (seq != next_) {
      std::fprintf(stderr, "report line %lu is missing from the console\n", next_);
      return Line::damaged;
    }
    ++next_;
    std::printf("DKC %s\n", text.c_str());
    return text == "done" ? Line::done : Line::more;
  }

 private:
  std::string nonce_;
  std::string mark_;
  unsigned long next_ = 0;
};

// Whether the process has ended (a zombie counts: its parent, the runner,
// is waiting on this program before it reaps it).
class Watched {
 public:
  explicit Watched(pid_t pid) : pid_(pid) {
#ifdef SYS_pidfd_open
    fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  ~Watched() {
    if (fd_ >= 0) close(fd_);
  }
  // Waits up to ms for the end; true once it has come.
  bool ended(int ms) const {
    if (fd_ >= 0) {
      pollfd p{fd_, POLLIN, 0};
      return poll(&p, 1, ms) > 0;
    }
    // Kernels before pidfds: the state letter in /proc.
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = all.rfind(')');
    if (all.empty() || paren == std::string::npos || paren + 2 >= all.size() ||
        all[paren + 2] == 'Z') {
      return true;
    }
    usleep(static_cast<useconds_t>(ms) * 1000);
    return false;
  }

 private:
  pid_t pid_;
  int fd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  pid_t follow = 0;
  if (argc == 4 && std::strcmp(argv[1], "--follow") == 0) {
    char* end = nullptr;
    follow = static_cast<pid_t>(std::strtol(argv[2], &end, 10));
    if (*end != '\0' || follow <= 0) follow = -1;
    argv += 2;
    argc -= 2;
  }
  if (argc != 2 || argv[1][0] == '\0' || follow < 0) {
    std::fputs("usage: read-report [--follow PID] NONCE < CONSOLE_LOG\n", stderr);
    return 2;
  }
  Reader reader(argv[1]);
  std::string pending;
  char buf[4096];
  // Reads what is there; at its end, a followed VM that still runs may
  // write more.
  const auto feed = [&]() -> int {
    for (;;) {
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        switch (reader.take(pending.substr(start, nl - start))) {
          case Line::done:
            if (follow > 0) return 3;
            break;
          case Line::damaged:
            return 1;
          case Line::more:
            break;
        }
      }
      pending.erase(0, start);
    }
  };
  int rc = feed();
  if (follow > 0) {
    const Watched vm(follow);
    // Once the VM has ended, one last read takes what it wrote before.
    for (bool ended = false; rc == 0 && !ended;) {
      ended = vm.ended(10);
      rc = feed();
    }
  }
  if (rc == 0 && !pending.empty() && reader.take(pending) == Line::damaged) rc = 1;
  return rc == 1 ? 1 : 0;
}
