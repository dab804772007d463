// SPDX-License-Identifier: GPL-2.0-or-later
// A small read-only HTTP server of one folder, in threads of the process
// that starts it: what a lab's workers fetch a run's kernels and ramdisks
// from, since a worker on another host cannot read file:// URLs.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/sys.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace dkc {

// What a request's target names under the served folder: the path, its
// %XX decoded, relative and without a query; nothing where it is not
// one ("..", ".", an empty or hidden segment, a NUL, not starting with
// "/").  Whether the file is there (and beneath the folder, symbolic links
// followed) is the server's open, with RESOLVE_BENEATH.
std::optional<std::string> request_path(const std::string& target);

// Serves the regular files under root to GET and HEAD, one request a
// connection, until destroyed; everything else is 404, 405 or 400.
class FileServer {
 public:
  // Binds address:port (port 0: one the kernel gives); throws
  // std::runtime_error where it cannot.
  explicit FileServer(const std::string& root, const std::string& address = "127.0.0.1",
                      int port = 0);
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;
  // Stops listening and waits for the requests being answered.
  ~FileServer();
  int port() const { return port_; }
  // http://ADDRESS:PORT, where the files are.
  std::string url() const;
  // Requests answered so far.
  long long requests() const { return requests_; }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) const;
  Fd root_;
  std::string address_;
  int port_ = 0;
  std::atomic<long long> requests_{0};
  std::unique_ptr<httplib::Server> server_;
  std::atomic<bool> listening_{true};
  std::thread listener_;
};

}  // namespace dkc
