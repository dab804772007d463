// SPDX-License-Identifier: GPL-2.0-or-later
// The run's file server, over real sockets: the files of its folder and
// nothing else, to GET and HEAD only.
#include "lava/file_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/sys.hpp"

namespace fs = std::filesystem;

namespace {

// What the server answers to the request, whole.
std::string ask(int port, const std::string& request) {
  dkc::Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  // Failures come back as words that no status line has, so the caller's comparison fails and
  // prints the cause.
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "no connection";
  // Without MSG_NOSIGNAL, a server that closes early on a bad request could raise SIGPIPE here and
  // end the whole test program.
  if (::send(s.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return "not sent";
  std::string out;
  char buf[65536];
  // Reads until the server closes the connection or an error ends it. The server therefore has to
  // close after its reply, even to HTTP/1.1, or this would wait on.
  for (ssize_t n; (n = ::recv(s.get(), buf, sizeof buf, 0)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::string get(int port, const std::string& target, const std::string& method = "GET") {
  return ask(port, method + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
}

// A reply without a line end comes back whole, so the words ask() gives for a failure reach the
// test's message.
std::string status_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// A small tree behind a running server, made anew for each test. The served folder lies one level
// below the TempDir, which leaves room for a file beside it that ".." in a request could reach.
class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(top.path()) / "root";
    fs::create_directories(root / "1");
    // A kernel's size: more than one send.
    big.resize(3 << 20);
    // The pattern repeats after 251 bytes, which divides no power of two, so a chunk of such a
    // size put in the wrong place does not match by chance.
    for (std::size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 % 251);
    dkc::write_file_atomic((root / "1" / "vmlinuz").string(), big);
    dkc::write_file_atomic((root / "1" / ".hidden").string(), "h");
    dkc::write_file_atomic((root / "1" / "empty").string(), "");
    dkc::write_file_atomic((fs::path(top.path()) / "secret").string(), "outside");
    fs::create_symlink("../secret", root / "1" / "escape");
    fs::create_symlink("vmlinuz", root / "1" / "inside");
    server.emplace(root.string());
  }
  // The server SetUp started.
  dkc::FileServer& served() {
    // Using an empty optional is undefined; the throw turns that into a failed test with a reason.
    if (!server) throw std::logic_error("SetUp started no server");
    return *server;
  }
  dkc::TempDir top;
  fs::path root;
  std::string big;
  // Optional because the server needs the folder that SetUp makes. Declared last, it is destroyed
  // first, while the TempDir it serves from is still there.
  std::optional<dkc::FileServer> server;
};

TEST_F(Served, AFileWholeAndItsSizeToHead) {
  EXPECT_EQ(served().url(), "http://127.0.0.1:" + std::to_string(served().port()));
  const std::string reply = get(served().port(), "/1/vmlinuz");
  ASSERT_EQ(status_of(reply), "HTTP/1.1 200 OK");
  const auto body = reply.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_NE(reply.find("Content-Length: " + std::to_string(big.size()) + "\r\n"),
            std::string::npos);
  // Compared through EXPECT_TRUE, since EXPECT_EQ would print both 3 MiB strings on a mismatch.
  EXPECT_TRUE(reply.compare(body + 4, std::string::npos, big) == 0);
  const std::string head = get(served().port(), "/1/vmlinuz", "HEAD");
  EXPECT_EQ(status_of(head), "HTTP/1.1 200 OK");
  // The reply to HEAD must end with the blank line: the headers of a GET, and no body.
  EXPECT_EQ(head.size(), head.find("\r\n\r\n") + 4);
  // A link that stays beneath the folder is followed.
  EXPECT_EQ(status_of(get(served().port(), "/1/inside")), "HTTP/1.1 200 OK");
  // %75 is the letter u, so this names vmlinuz once decoded, and the query behind the question
  // mark is not taken as part of the name.
  EXPECT_EQ(status_of(get(served().port(), "/1/vmlin%75z?x=1")), "HTTP/1.1 200 OK");
  const std::string empty = get(served().port(), "/1/empty");
  EXPECT_EQ(status_of(empty), "HTTP/1.1 200 OK");
  EXPECT_NE(empty.find("Content-Length: 0\r\n"), std::string::npos) << empty;
  EXPECT_EQ(empty.size(), empty.find("\r\n\r\n") + 4);
}

TEST_F(Served, SeveralAtOnce) {
  std::vector<std::thread> clients;
  // Sized before the threads start, so each client writes to its own string and no lock is needed.
  std::vector<std::string> replies(6);
  clients.reserve(replies.size());
  for (std::size_t i = 0; i < replies.size(); i++)
    clients.emplace_back([&, i] { replies[i] = get(served().port(), "/1/vmlinuz"); });
  for (auto& c : clients) c.join();
  // The headers, the four bytes of the blank line and the 3145728 bytes of the file: a short or
  // mixed-up length shows here.
  for (const auto& r : replies) EXPECT_EQ(r.size(), r.find("\r\n\r\n") + 4 + big.size());
}

// The request is raw text, because get() could not make the malformed ones.
struct Refusal {
  const char* request;
  const char* status;
};

// WithParamInterface adds the parameter to a fixture that is already a Test, which is what TEST_P
// needs here.
class Refused : public Served, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, WithItsStatus) {
  // LONG: a header longer than the server reads.
  std::string request = GetParam().request;
  // The table holds a four-letter mark in place of the 20000 letters, which also keeps the failure
  // message short.
  if (const auto at = request.find("LONG"); at != std::string::npos)
    request.replace(at, 4, std::string(20000, 'a'));
  EXPECT_EQ(status_of(ask(served().port(), request)), GetParam().status) << GetParam().request;
}

// 404 stands for whatever is not served, and .hidden, which exists, gets the same answer as a name
// that does not. 405 is for PUT and DELETE, 400 for what does not parse: an unknown method, a
// lacking or other version, a header too long.
INSTANTIATE_TEST_SUITE_P(
    Requests, Refused,
    ::testing::Values(
        Refusal{"GET /../secret HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        Refusal{"GET /1/%2e%2e/../secret HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        Refusal{"GET /1/escape HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        Refusal{"GET /1/.hidden HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        Refusal{"GET /1 HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        Refusal{"GET /1/nothing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        Refusal{"GET http://x/1/vmlinuz HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        Refusal{"PUT /1/vmlinuz HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        Refusal{"DELETE /1/vmlinuz HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        Refusal{"GET /1/vmlinuz\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        Refusal{"hello there\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        Refusal{"FOO /1/vmlinuz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        Refusal{"GET /1/vmlinuz HTTP/1.2\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        Refusal{"GET /1/vmlinuz HTTP/1.1\r\nX: LONG\r\n\r\n", "HTTP/1.1 400 Bad Request"}));

// Escapes are decoded before the parts are judged, so /%2e%2e/x is refused just like /../x. Also
// refused are empty parts, a dot part, a NUL, and an escape that is cut short or not hex.
TEST(RequestPath, OnlyPlainRelativePaths) {
  EXPECT_EQ(dkc::request_path("/1/ramdisk.cpio"), "1/ramdisk.cpio");
  EXPECT_EQ(dkc::request_path("/a%20b"), "a b");
  for (const char* bad : {"", "1/x", "/", "/1//x", "/1/x/", "/../x", "/1/./x", "/%2e%2e/x",
                          "/a%00b", "/a%zz", "/a%2"})
    EXPECT_FALSE(dkc::request_path(bad)) << bad;
}

TEST(FileServer, RefusesWhatItCannotServe) {
  const dkc::TempDir dir;
  EXPECT_THROW(dkc::FileServer(dir.path() + "/none"), std::runtime_error);
  EXPECT_THROW(dkc::FileServer(dir.path(), "localhost"), std::runtime_error);
  const dkc::FileServer one(dir.path());
  // one is still alive and holds its port, so a second server on it must throw.
  EXPECT_THROW(dkc::FileServer(dir.path(), "127.0.0.1", one.port()), std::runtime_error);
}

// The listening socket is the server's alone: no program the run starts
// holds it, and the port is free again once the server is gone.
TEST(FileServer, ItsSocketGoesWithIt) {
  const dkc::TempDir dir;
  dkc::write_file_atomic(dir.path() + "/f", "x");
  int port = 0;
  {
    const dkc::FileServer first(dir.path());
    port = first.port();
    // /proc/self is ls itself, so the list shows what a started program inherited; a socket would
    // appear there as "socket:" and its number.
    const dkc::Output fds = dkc::run({"ls", "-l", "/proc/self/fd/"}, std::chrono::seconds(30));
    ASSERT_TRUE(fds.exit.ok()) << fds.err;
    EXPECT_EQ(fds.out.find("socket:"), std::string::npos) << fds.out;
  }
  // The block above has ended the first server, so taking the same port at once must work.
  const dkc::FileServer again(dir.path(), "127.0.0.1", port);
  EXPECT_EQ(status_of(get(again.port(), "/f")), "HTTP/1.1 200 OK");
}

}  // namespace
