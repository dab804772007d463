// SPDX-License-Identifier: GPL-2.0-or-later
#include "lava/file_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/text.hpp"

namespace dkc {

namespace {

// The -1 for anything else lets request_path refuse a bad digit with one test of sign; both cases
// of a to f count, so "f" and "F" are 15.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The file beneath the root, symbolic links followed only while they stay
// there; an invalid descriptor where there is none.
Fd open_beneath(const Fd& root, const std::string& path) {
  // Zeroed first, because openat2 refuses a nonzero mode when the flags create no file.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  // The kernel keeps to the root during the walk itself, so a link swapped between a check and the
  // open cannot lead outside.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return Fd(static_cast<int>(::syscall(SYS_openat2, root.get(), path.c_str(), &how, sizeof how)));
}

}  // namespace

std::optional<std::string> request_path(const std::string& target) {
  if (target.empty() || target[0] != '/') return std::nullopt;
  // Cut before decoding, so that an encoded "?" stays part of the name: "/a%3Fb?x=1" gives "a?b".
  std::string path = target.substr(0, target.find_first_of("?#"));
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); i++) {
    if (path[i] != '%') {
      decoded += path[i];
      continue;
    }
    // Both digits must be there: in "/a%4" the size is 4 and i is 2, so 4 >= 4 refuses it.
    if (i + 2 >= path.size()) return std::nullopt;
    const int hi = hex_digit(path[i + 1]), lo = hex_digit(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%41" is 4 * 16 + 1 = 65, an "A".
    decoded += static_cast<char>((hi * 16) + lo);
    i += 2;
  }
  // A NUL would end the name early at open_beneath's c_str(), which would then open another name
  // than the one checked here.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  const std::vector<std::string> parts = split(decoded.substr(1), '/');
  // split drops empty pieces: a doubled or trailing slash is refused here.
  if (parts.empty() || join(parts, "/") != decoded.substr(1)) return std::nullopt;
  // Tested after decoding, so "%2e%2e" is caught like ".."; the leading dot covers ".", ".." and
  // hidden names at once.
  for (const auto& p : parts)
    if (p[0] == '.') return std::nullopt;
  return join(parts, "/");
}

FileServer::FileServer(const std::string& root, const std::string& address, int port)
    : address_(address), server_(std::make_unique<httplib::Server>()) {
  // O_PATH is enough for a folder that openat2 starts from; nothing is read through this
  // descriptor itself.
  root_.reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_) throw std::runtime_error("cannot open " + root + ": " + std::strerror(errno));
  in_addr ip{};
  if (::inet_pton(AF_INET, address.c_str(), &ip) != 1)
    throw std::runtime_error("not an IPv4 address: " + address);
  // One server a port: httplib's own options add SO_REUSEPORT.
  server_->set_socket_options([](int sock) {
    const int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
  server_->set_keep_alive_max_count(1);
  server_->set_read_timeout(std::chrono::seconds(30));
  server_->set_write_timeout(std::chrono::seconds(30));
  // Handled ends httplib's own routing, so no route is registered and every request that gets here
  // goes through answer.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    requests_++;
    answer(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Both ways of binding leave a failure as a port that is not positive, which the one test below
  // turns into the exception.
  if (port == 0)
    port_ = server_->bind_to_any_port(address);
  else
    port_ = server_->bind_to_port(address, port) ? port : -1;
  if (port_ <= 0)
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " +
                             std::strerror(errno));
  // listening_ falls when listening ends, so a listen that fails at once also ends the
  // constructor's wait below.
  listener_ = std::thread([this] {
    server_->listen_after_bind();
    listening_ = false;
  });
  // Until it listens, a stop would go unseen and the listener run on.
  while (!server_->is_running() && listening_) std::this_thread::yield();
}

// stop makes listen_after_bind return; the join must come before the members go, since the thread
// uses server_ and listening_.
FileServer::~FileServer() {
  server_->stop();
  // A client's socket has send and receive limits: none of them waits long.
  listener_.join();
}

std::string FileServer::url() const { return "http://" + address_ + ":" + std::to_string(port_); }

void FileServer::answer(const httplib::Request& req, httplib::Response& res) const {
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    return;
  }
  const auto path = request_path(req.target);
  // Shared, because the content provider reads the file after this method has returned. A refused
  // path gives an empty Fd and so the same 404 as a missing file.
  auto file = std::make_shared<Fd>(path ? open_beneath(root_, *path) : Fd());
  struct stat st = {};
  if (!*file || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    res.status = 404;
    return;
  }
  res.status = 200;
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) {
    res.set_content("", "application/octet-stream");
    return;
  }
  res.set_content_provider(size, "application/octet-stream",
                           [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             // At most 65536 bytes a call; httplib calls again with the next
                             // offset until size bytes are sent.
                             std::vector<char> buf(std::min<std::size_t>(length, 1 << 16));
                             const ssize_t n = ::pread(file->get(), buf.data(), buf.size(),
                                                       static_cast<off_t>(offset));
                             // Zero here means the file became shorter than the length already
                             // promised, so the transfer is broken off.
                             if (n <= 0) return false;
                             return sink.write(buf.data(), static_cast<std::size_t>(n));
                           });
}

}  // namespace dkc
