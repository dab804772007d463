// SPDX-License-Identifier: GPL-2.0-or-later
#include "vm/report.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/sys.hpp"
#include "guest/report_frame.hpp"

namespace dkc {

namespace {

// Splits "SEQ:CRC:TEXT"; false when it is not of that shape.
bool split(const std::string& rest, unsigned long& seq, std::string& crc, std::string& text) {
  const size_t a = rest.find(':');
  if (a == std::string::npos || a == 0 || a > 9) return false;
  const size_t b = rest.find(':', a + 1);
  if (b != a + 9) return false;
  for (size_t i = 0; i < a; ++i)
    if (rest[i] < '0' || rest[i] > '9') return false;
  seq = std::stoul(rest.substr(0, a));
  crc = rest.substr(a + 1, 8);
  text = rest.substr(b + 1);
  return true;
}

}  // namespace

ReportReader::ReportReader(std::string nonce)
    : nonce_(std::move(nonce)), mark_("DKC:" + nonce_ + ":") {}

ReportReader::State ReportReader::take(std::string line) {
  while (!line.empty() && line.back() == '\r') line.pop_back();
  const size_t at = line.find(mark_);
  if (at == std::string::npos) return State::more;
  unsigned long seq = 0;
  std::string crc;
  std::string text;
  if (!split(line.substr(at + mark_.size()), seq, crc, text) ||
      report_frame::frame(nonce_, seq, text) != line.substr(at)) {
    error_ =
        "report line " + std::to_string(next_) + " was spoilt on the console: " + line.substr(at);
    return State::damaged;
  }
  if (seq != next_) {
    error_ = "report line " + std::to_string(next_) + " is missing from the console";
    return State::damaged;
  }
  ++next_;
  lines_.push_back(text);
  return text == "done" ? State::done : State::more;
}

ReportReader::State ReportReader::feed(const char* data, std::size_t size) {
  // Lines after the last frame are still checked: a spoilt one is damage.
  if (state_ == State::damaged) return state_;
  pending_.append(data, size);
  size_t start = 0;
  for (size_t nl;
       state_ != State::damaged && (nl = pending_.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    const State s = take(pending_.substr(start, nl - start));
    if (s != State::more) state_ = s;
  }
  pending_.erase(0, start);
  return state_;
}

ReportReader::State ReportReader::finish() {
  if (state_ != State::damaged && !pending_.empty()) {
    const State s = take(pending_);
    if (s != State::more) state_ = s;
    pending_.clear();
  }
  return state_;
}

bool ReportReader::reached_init() const {
  return std::any_of(lines_.begin(), lines_.end(),
                     [](const std::string& l) { return l.rfind("release ", 0) == 0; });
}

namespace {

// Whether the process has ended (a zombie counts: its parent may be
// waiting on this program before it reaps it).
class Watched {
 public:
  explicit Watched(pid_t pid) : pid_(pid) {
#ifdef SYS_pidfd_open
    fd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#endif
  }
  // Waits up to ms for the end; true once it has come.
  bool ended(int ms) const {
    if (fd_) {
      pollfd p{fd_.get(), POLLIN, 0};
      return ::poll(&p, 1, ms) > 0;
    }
    // Kernels before pidfds: the state letter in /proc.
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    const std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = all.rfind(')');
    if (all.empty() || paren == std::string::npos || paren + 2 >= all.size() ||
        all[paren + 2] == 'Z')
      return true;
    ::usleep(static_cast<useconds_t>(ms) * 1000);
    return false;
  }

 private:
  pid_t pid_;
  Fd fd_;
};

}  // namespace

int read_report(const std::string& nonce, pid_t follow) {
  ReportReader reader(nonce);
  size_t printed = 0;
  char buf[4096];
  // Reads what is there; at its end, a followed VM that still runs may
  // write more.
  const auto drain = [&] {
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const auto s = reader.feed(buf, static_cast<size_t>(n));
      if (s == ReportReader::State::damaged || (follow > 0 && s == ReportReader::State::done))
        break;
    }
    for (; printed < reader.lines().size(); ++printed)
      std::printf("DKC %s\n", reader.lines()[printed].c_str());
  };
  drain();
  if (follow > 0) {
    const Watched vm(follow);
    // Once the VM has ended, one last read takes what it wrote before.
    for (bool ended = false; reader.state() == ReportReader::State::more && !ended;) {
      ended = vm.ended(10);
      drain();
    }
  }
  reader.finish();
  for (; printed < reader.lines().size(); ++printed)
    std::printf("DKC %s\n", reader.lines()[printed].c_str());
  if (reader.state() == ReportReader::State::damaged) {
    std::fprintf(stderr, "%s\n", reader.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace dkc
