// SPDX-License-Identifier: GPL-2.0-or-later
// read-report: reads a VM's console log on standard input and prints the
// init's report lines, unframed ("DKC TEXT"), on standard output.  Only
// frames with the run's nonce count; the kernel's own lines, whatever they
// say, are passed over.  Exit status 0 when every frame checked out and none
// is missing, 1 (with the reason on standard error) when a frame is spoilt
// or out of order: such a report gives no verdict.
//
// usage: read-report NONCE < CONSOLE_LOG
#include <cstdio>
#include <iostream>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    std::fputs("usage: read-report NONCE < CONSOLE_LOG\n", stderr);
    return 2;
  }
  const std::string mark = std::string("DKC:") + argv[1] + ":";
  unsigned long next = 0;
  for (std::string line; std::getline(std::cin, line);) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    // A frame may follow an unfinished kernel line on the same line.
    const size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    unsigned long seq = 0;
    std::string crc;
    std::string text;
    if (!split(line.substr(at + mark.size()), seq, crc, text) ||
        report_frame::frame(argv[1], seq, text) != line.substr(at)) {
      std::fprintf(stderr, "report line %lu was spoilt on the console: %s\n", next,
                   line.substr(at).c_str());
      return 1;
    }
    if (seq != next) {
      std::fprintf(stderr, "report line %lu is missing from the console\n", next);
      return 1;
    }
    ++next;
    std::printf("DKC %s\n", text.c_str());
  }
  return 0;
}
