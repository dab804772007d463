// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/sys.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace dkc {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

Fd::~Fd() { reset(); }

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

Fd open_lock_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) throw std::runtime_error("cannot open the lock " + path + ": " + std::strerror(errno));
  return fd;
}

int flock_op(FileLock::Mode mode) { return mode == FileLock::Mode::shared ? LOCK_SH : LOCK_EX; }

}  // namespace

FileLock::FileLock(const std::string& path, Mode mode) : fd_(open_lock_file(path)), path_(path) {
  while (::flock(fd_.get(), flock_op(mode)) != 0)
    if (errno != EINTR)
      throw std::runtime_error("cannot lock " + path + ": " + std::strerror(errno));
}

void FileLock::share_with_children() const {
  if (::fcntl(fd_.get(), F_SETFD, 0) != 0)
    throw std::runtime_error("cannot share the lock on " + path_ + ": " + std::strerror(errno));
}

std::optional<FileLock> FileLock::try_lock(const std::string& path, Mode mode) {
  FileLock lock;
  lock.fd_ = open_lock_file(path);
  lock.path_ = path;
  if (::flock(lock.fd_.get(), flock_op(mode) | LOCK_NB) != 0) return std::nullopt;
  return lock;
}

TempDir::TempDir(const std::string& parent, const std::string& prefix) {
  std::string base = parent;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp && *tmp ? tmp : "/tmp";
  }
  std::string templ = base + "/" + prefix + "XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data()))
    throw std::runtime_error("cannot make a folder in " + base + ": " + std::strerror(errno));
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::release() {
  std::string p = std::move(path_);
  path_.clear();
  return p;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

std::string read_whole(const std::string& path) {
  auto text = read_file(path);
  if (!text) throw std::runtime_error("cannot read " + path);
  return std::move(*text);
}

std::vector<unsigned char> read_head(const std::string& path, std::size_t bytes) {
  std::vector<unsigned char> out(bytes);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(bytes));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

void write_file_atomic(const std::string& path, const std::string& text) {
  const std::string tmp = path + "." + std::to_string(::getpid()) + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw std::runtime_error("cannot write " + path);
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    std::error_code ec;
    fs::remove(tmp, ec);
    throw std::runtime_error("cannot write " + path + ": " + why);
  }
}

std::string default_cache_dir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg) return std::string(xdg) + "/detach-kill-check";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/nonexistent") + "/.cache/detach-kill-check";
}

std::string Exit::describe() const {
  if (timed_out) return "timed out";
  if (signalled)
    return std::string("killed by signal ") + std::to_string(code) + " (" + strsignal(code) + ")";
  return "exit status " + std::to_string(code);
}

namespace {

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void child_exec(const Spawn& s, char* const* argv, char* const* envp, int errpipe,
                             bool own_group) {
  auto redirect = [&](const std::string& path, int target, int flags) {
    if (path.empty()) return;
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0 || ::dup2(fd, target) < 0) {
      const int e = errno;
      (void)!::write(errpipe, &e, sizeof e);
      ::_exit(127);
    }
    ::close(fd);
  };
  if (own_group) ::setpgid(0, 0);
  // A default disposition for what the tools catch.
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGHUP, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  redirect(s.stdin_path.empty() ? "/dev/null" : s.stdin_path, 0, O_RDONLY);
  const int write_flags = O_WRONLY | O_CREAT | (s.append ? O_APPEND : O_TRUNC);
  redirect(s.stdout_path, 1, write_flags);
  if (s.stderr_path == "=stdout")
    ::dup2(1, 2);
  else
    redirect(s.stderr_path, 2, write_flags);
  if (!s.cwd.empty() && ::chdir(s.cwd.c_str()) != 0) {
    const int e = errno;
    (void)!::write(errpipe, &e, sizeof e);
    ::_exit(127);
  }
  ::execvpe(argv[0], argv, envp);
  const int e = errno;
  (void)!::write(errpipe, &e, sizeof e);
  ::_exit(127);
}

// What a keeper tells its parent: the program's pid, and errno where it
// could not be started.
struct KeptStart {
  pid_t program = -1;
  int error = 0;
};

// The keeper of a child that dies with its parent: the parent's death
// signal, which the kernel clears in a program that changes its user
// (apt-get does, to test its sandbox), is the keeper's, and kills the
// program's whole group (apt's methods too).  The keeper leads that group,
// forks the program into it and ends as the program ends.  Async-signal-safe
// calls only, as in the child.
[[noreturn]] void keep(const Spawn& s, char* const* argv, char* const* envp, int errpipe,
                       pid_t parent) {
  ::setpgid(0, 0);
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::signal(SIGCHLD, SIG_DFL);
  KeptStart start;
  const auto tell = [&] { (void)!::write(errpipe, &start, sizeof start); };
  // The parent may have died before the request: then at once.
  if (::prctl(PR_SET_PDEATHSIG, SIGHUP) != 0 || ::getppid() != parent) ::_exit(127);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    start.error = errno;
    tell();
    ::_exit(127);
  }
  const pid_t program = ::fork();
  if (program < 0) {
    start.error = errno;
    tell();
    ::_exit(127);
  }
  if (program == 0) {
    ::close(p[0]);
    child_exec(s, argv, envp, p[1], false);
  }
  ::close(p[1]);
  int err = 0;
  ssize_t n;
  while ((n = ::read(p[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  start.program = program;
  start.error = n > 0 ? err : 0;
  // The parent's descriptors are the program's, not the keeper's: a lock
  // the parent lets go of once the program has started is not held on
  // here, so they go before the parent hears of the start.
  const auto keep_fd = static_cast<unsigned>(errpipe);
  if ((keep_fd > 0 && ::close_range(0, keep_fd - 1, 0) != 0) ||
      ::close_range(keep_fd + 1, ~0U, 0) != 0) {
    rlimit files{};
    const int most = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 1048576
                         ? static_cast<int>(files.rlim_cur)
                         : 1048576;
    for (int fd = 0; fd < most; fd++)
      if (fd != errpipe) ::close(fd);
  }
  tell();
  ::close(errpipe);
  for (;;) {
    siginfo_t info{};
    if (::sigwaitinfo(&all, &info) < 0) continue;
    // A signal the parent sends the program goes through here: the program
    // is not reaped before the keeper has seen its end, so its pid is still
    // its own.
    if (info.si_signo == SIGRTMIN && info.si_pid == parent && info.si_code == SI_QUEUE) {
      ::kill(program, info.si_value.sival_int);
      continue;
    }
    if (::getppid() != parent) {
      ::kill(0, SIGKILL);
      ::_exit(137);
    }
    int status = 0;
    if (::waitpid(program, &status, WNOHANG) != program) continue;
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    // The program's signal, as its own end.
    const int sig = WTERMSIG(status);
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::kill(::getpid(), sig);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::_exit(128 + sig);
  }
}

}  // namespace

Process::Process(const Spawn& s) : group_(s.new_process_group), kept_(s.die_with_parent) {
  if (s.argv.empty()) throw std::runtime_error("no command to run");
  std::vector<std::string> envs;
  for (char** e = environ; *e; e++) {
    const std::string kv = *e;
    const std::string name = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& add : s.env)
      if (add.substr(0, add.find('=')) == name) replaced = true;
    if (!replaced) envs.push_back(kv);
  }
  envs.insert(envs.end(), s.env.begin(), s.env.end());
  std::vector<char*> argv, envp;
  for (const auto& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  Fd rd(p[0]), wr(p[1]);
  const pid_t self = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    if (s.die_with_parent) keep(s, argv.data(), envp.data(), wr.get(), self);
    child_exec(s, argv.data(), envp.data(), wr.get(), s.new_process_group);
  }
  program_ = pid_;
  if (group_ || kept_)
    ::setpgid(pid_, pid_);  // both sides, so that a signal never misses the group
  wr.reset();
  int err = 0;
  ssize_t n;
  if (kept_) {
    KeptStart start;
    while ((n = ::read(rd.get(), &start, sizeof start)) < 0 && errno == EINTR) {
    }
    program_ = start.program;
    err = n == sizeof start ? start.error : ECHILD;
    if (err == 0) n = 0;
  } else {
    while ((n = ::read(rd.get(), &err, sizeof err)) < 0 && errno == EINTR) {
    }
  }
  if (n > 0 || (kept_ && err != 0)) {
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    throw std::runtime_error("cannot run " + s.argv[0] + ": " + std::strerror(err));
  }
}

Process::~Process() {
  if (pid_ <= 0) return;
  signal(SIGKILL);
  // What it left in its group goes while its id still holds the group.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  if (group_ || kept_) ::kill(-pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

pid_t Process::release() {
  const pid_t p = program_;
  pid_ = -1;
  return p;
}

void Process::signal(int sig) const {
  if (pid_ <= 0) return;
  // The keeper reaps the program, and the rest of its group goes once the
  // keeper has ended too (poll): killed with the keeper, the program would
  // be left to init to reap.
  if (kept_ && sig == SIGKILL) killed_ = true;
  signal_child(handle(), sig);
}

void Process::signal_child(const Handle& h, int sig) {
  // To a keeper's program through the keeper, which is ours and unreaped,
  // never to the program's pid straight, which the keeper may have reaped
  // already; SIGKILL to the program alone, which the keeper reaps.
  if (h.kept && (sig == SIGKILL || !h.group)) {
    sigval v{};
    v.sival_int = sig;
    ::sigqueue(h.child, SIGRTMIN, v);
  } else {
    // A group is the child's, led by its unreaped pid.
    ::kill(h.group ? -h.child : h.child, sig);
  }
}

namespace {

Exit decode(int status) {
  Exit e;
  if (WIFSIGNALED(status)) {
    e.signalled = true;
    e.code = WTERMSIG(status);
  } else {
    e.code = WEXITSTATUS(status);
  }
  return e;
}

}  // namespace

std::optional<Exit> Process::poll(const std::function<void()>& before_reap) {
  if (pid_ <= 0) return std::nullopt;
  // Seen ended but not reaped, so that its id, and its group's, stays ours
  // while what it left in the group is killed.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != pid_)
    return std::nullopt;
  if (group_ || killed_) ::kill(-pid_, SIGKILL);
  if (before_reap) before_reap();
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return decode(status);
}

Exit Process::wait(std::optional<std::chrono::milliseconds> limit,
                   const std::function<void()>& before_reap) {
  if (pid_ <= 0) throw std::runtime_error("wait for a process that has been reaped");
  using clock = std::chrono::steady_clock;
  if (!limit) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    // waitid failed otherwise than by a signal: the child is not ours to wait for.
    if (auto e = poll(before_reap)) return *e;
    throw std::runtime_error("wait for process " + std::to_string(pid_) + ": " +
                             std::strerror(errno));
  }
  const auto deadline = clock::now() + *limit;
  bool termed = false;
  auto kill_at = deadline + std::chrono::seconds(5);
  for (;;) {
    if (auto e = poll(before_reap)) {
      e->timed_out = termed;
      return *e;
    }
    const auto now = clock::now();
    if (!termed && now >= deadline) {
      signal(SIGTERM);
      termed = true;
    } else if (termed && now >= kill_at) {
      signal(SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Output run(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> limit,
           const std::vector<std::string>& env) {
  TempDir tmp;
  Spawn s;
  s.argv = argv;
  s.env = env;
  s.stdout_path = tmp.path() + "/out";
  s.stderr_path = tmp.path() + "/err";
  Process p(s);
  Output o;
  o.exit = p.wait(limit);
  o.out = read_file(s.stdout_path).value_or("");
  o.err = read_file(s.stderr_path).value_or("");
  return o;
}

bool have_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string d;
  while (std::getline(dirs, d, ':')) {
    if (d.empty()) continue;
    d += '/';
    d += name;
    if (::access(d.c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace dkc
