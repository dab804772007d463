// SPDX-License-Identifier: GPL-2.0-or-later
// The frame of a report line on a VM's console, shared by the init that
// writes it and the reader on the host:
//
//   DKC:NONCE:SEQ:CRC:TEXT
//
// NONCE is the run's secret, which only the initramfs holds, so the kernel
// cannot print a frame; SEQ counts from 0, so a lost line shows; CRC is the
// CRC-32 of "SEQ:TEXT" in 8 hex digits, so a kernel message printed into
// the middle of a line spoils that line instead of changing it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace report_frame {

inline uint32_t crc32(const std::string& text) {
  uint32_t crc = 0xffffffffU;
  for (const char c : text) {
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320U & (0U - (crc & 1U)));
  }
  return ~crc;
}

inline std::string frame(const std::string& nonce, unsigned long seq, const std::string& text) {
  const std::string body = std::to_string(seq) + ":" + text;
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", crc32(body));
  return "DKC:" + nonce + ":" + std::to_string(seq) + ":" + crc + ":" + text;
}

}  // namespace report_frame
