// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/sys.hpp"

namespace dkc {
namespace {

// Computes SHA-256 through libcrypto's EVP calls and returns it as lowercase hex. Both public
// functions drive one short-lived hasher in the same order: construct it, add bytes in one or more
// pieces, then take the hex once, since that finalises the context. A libcrypto failure at any
// step throws std::runtime_error.
struct FreeContext {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    // ctx_ is already built here, so a throw still frees the context.
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("libcrypto has no SHA-256");
  }
  void add(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx_.get(), data, size) != 1)
      throw std::runtime_error("libcrypto's SHA-256 failed");
  }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), md, &size) != 1)
      throw std::runtime_error("libcrypto's SHA-256 failed");
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; i++) {
      // High half first: 0xa7 gives 10, then 7, so "a7"; 32 bytes make 64 characters.
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, FreeContext> ctx_;
};

}  // namespace

std::string sha256(std::string_view bytes) {
  Sha256 s;
  s.add(bytes.data(), bytes.size());
  return s.hex();
}

std::string sha256_of(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  Sha256 s;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    // A signal before any byte arrived is not an error: read again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    s.add(buf.data(), static_cast<std::size_t>(n));
  }
  return s.hex();
}

}  // namespace dkc
