// SPDX-License-Identifier: GPL-2.0-or-later
#include "lava/file_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "base/text.hpp"

namespace dkc {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string response(int code, const char* reason, long long length, const std::string& extra) {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra +
         "Connection: close\r\n\r\n";
}

}  // namespace

std::optional<std::string> request_path(const std::string& target) {
  if (target.empty() || target[0] != '/') return std::nullopt;
  std::string path = target.substr(0, target.find_first_of("?#"));
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); i++) {
    if (path[i] != '%') {
      decoded += path[i];
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    const int hi = hex_digit(path[i + 1]), lo = hex_digit(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    decoded += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  const std::vector<std::string> parts = split(decoded.substr(1), '/');
  // split drops empty pieces: a doubled or trailing slash is refused here.
  if (parts.empty() || join(parts, "/") != decoded.substr(1)) return std::nullopt;
  for (const auto& p : parts)
    if (p[0] == '.') return std::nullopt;
  return join(parts, "/");
}

std::optional<HttpRequest> parse_request(const std::string& head) {
  const std::string line = head.substr(0, head.find("\r\n"));
  std::istringstream in(line);
  HttpRequest r;
  std::string more;
  if (!(in >> r.method >> r.target >> r.version) || in >> more) return std::nullopt;
  if (r.version.rfind("HTTP/1.", 0) != 0) return std::nullopt;
  return r;
}

FileServer::FileServer(const std::string& root, const std::string& address, int port)
    : address_(address) {
  root_.reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_) throw std::runtime_error("cannot open " + root + ": " + std::strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
    throw std::runtime_error("not an IPv4 address: " + address);
  listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listen_.get(), 64) != 0)
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " +
                             std::strerror(errno));
  socklen_t len = sizeof sa;
  ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  wake_read_.reset(fds[0]);
  wake_write_.reset(fds[1]);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FileServer::~FileServer() {
  stopping_ = true;
  const char c = 0;
  (void)!::write(wake_write_.get(), &c, 1);
  acceptor_.join();
  // A client's socket has send and receive limits: none of them waits long.
  const std::lock_guard<std::mutex> hold(mu_);
  for (auto& t : clients_) t.join();
}

std::string FileServer::url() const { return "http://" + address_ + ":" + std::to_string(port_); }

void FileServer::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    Fd client(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    const timeval limit{30, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::lock_guard<std::mutex> hold(mu_);
    clients_.emplace_back([this, fd = client.release()] { serve(Fd(fd)); });
  }
}

void FileServer::serve(Fd client) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > 16384) {
      send_all(client.get(), response(431, "Request Header Fields Too Large", 0, ""));
      return;
    }
    const ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  requests_++;
  const auto req = parse_request(head);
  if (!req) {
    send_all(client.get(), response(400, "Bad Request", 0, ""));
    return;
  }
  if (req->method != "GET" && req->method != "HEAD") {
    send_all(client.get(), response(405, "Method Not Allowed", 0, "Allow: GET, HEAD\r\n"));
    return;
  }
  const auto path = request_path(req->target);
  Fd file;
  if (path) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    file.reset(
        static_cast<int>(::syscall(SYS_openat2, root_.get(), path->c_str(), &how, sizeof how)));
  }
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    send_all(client.get(), response(404, "Not Found", 0, ""));
    return;
  }
  if (!send_all(client.get(),
                response(200, "OK", st.st_size, "Content-Type: application/octet-stream\r\n")) ||
      req->method == "HEAD")
    return;
  off_t offset = 0;
  while (offset < st.st_size) {
    const ssize_t n = ::sendfile(client.get(), file.get(), &offset,
                                 static_cast<std::size_t>(st.st_size - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

}  // namespace dkc
