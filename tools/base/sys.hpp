// SPDX-License-Identifier: GPL-2.0-or-later
// The system as the tools use it: descriptors, locks, temporary folders and
// child processes, each owned by an object that lets go of it in its
// destructor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dkc {

// A descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An flock(2) on a file, held while the object lives; it dies with its
// holder, so a killed run's locks are never left behind.
class FileLock {
 public:
  enum class Mode { shared, exclusive };
  // Blocks until the lock is held; throws std::runtime_error where the file
  // cannot be opened.
  FileLock(const std::string& path, Mode mode = Mode::exclusive);
  // Takes the lock only if it is free at once.
  static std::optional<FileLock> try_lock(const std::string& path, Mode mode = Mode::exclusive);
  const std::string& path() const { return path_; }
  // Lets the children started from now on hold the lock too: it then lasts
  // until the last of them ends (the descriptor is open in them).
  void share_with_children() const;

 private:
  FileLock() = default;
  Fd fd_;
  std::string path_;
};

// A folder made with mkdtemp and removed, with all it holds, with its owner
// (unless released).
class TempDir {
 public:
  explicit TempDir(const std::string& parent = "", const std::string& prefix = "dkc.");
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string release();

 private:
  std::string path_;
};

// A whole file, or std::nullopt where it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// A whole file that must be there: throws std::runtime_error ("cannot read
// PATH") where it cannot be read.
std::string read_whole(const std::string& path);
// The first bytes of a file (fewer where it is shorter).
std::vector<unsigned char> read_head(const std::string& path, std::size_t bytes);
// Writes beside the file and renames it into place, so that a reader sees
// the old file or the whole new one; throws std::runtime_error.
void write_file_atomic(const std::string& path, const std::string& text);

// Where the project keeps its cache: $XDG_CACHE_HOME or ~/.cache, then
// detach-kill-check.
std::string default_cache_dir();

// What a child process is given.
struct Spawn {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // NAME=VALUE added to the environment
  std::string cwd;               // "" keeps the caller's
  std::string stdin_path;        // "" is /dev/null
  std::string stdout_path;       // "" inherits; a path is truncated and written
  std::string stderr_path;       // "" inherits; "=stdout" joins it to standard output
  bool append = false;           // the paths are appended to, not truncated
  bool new_process_group = false;
  // Killed when the spawning process dies, however it dies (SIGKILL too), so
  // that a killed run leaves no child holding its locks.  The kernel sends
  // it when the spawning thread ends: a thread waits for its children.  A
  // service that is to outlive the run (Process::release) sets false.
  bool die_with_parent = true;
};

// How a child ended.
struct Exit {
  bool signalled = false;
  int code = 0;  // exit status, or the signal's number
  bool timed_out = false;
  bool ok() const { return !signalled && !timed_out && code == 0; }
  std::string describe() const;
};

// A child process, killed (SIGKILL to it, or to its group) and reaped by
// the destructor if it is still running then.
class Process {
 public:
  explicit Process(const Spawn& spawn);  // throws std::runtime_error when fork or exec fails
  Process(Process&& o) noexcept
      : pid_(o.pid_), program_(o.program_), group_(o.group_), kept_(o.kept_), killed_(o.killed_) {
    o.pid_ = -1;
  }
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();
  pid_t pid() const { return program_; }
  // What another thread may signal with signal_child while this is not
  // reaped: the child itself, whether it is a keeper, whether a group's.
  struct Handle {
    pid_t child;
    bool kept, group;
  };
  Handle handle() const { return {pid_, kept_, group_}; }
  // Sends the signal to the child (or its group) while it is not reaped.
  void signal(int sig) const;
  static void signal_child(const Handle& h, int sig);
  // Waits for the end; with a limit, kills it once the limit has passed
  // (TERM, then KILL a few seconds later) and reports timed_out.
  // before_reap runs once the end is seen and the pid still ours.
  Exit wait(std::optional<std::chrono::milliseconds> limit = std::nullopt,
            const std::function<void()>& before_reap = nullptr);
  // Whether it has ended, without blocking; reaps it then.
  std::optional<Exit> poll(const std::function<void()>& before_reap = nullptr);
  // Lets the child run on after its owner (a service that outlives the
  // command that started it, spawned without die_with_parent); gives its
  // pid.
  pid_t release();

 private:
  pid_t pid_ = -1;               // what is waited for: the program, or its keeper
  pid_t program_ = -1;           // the program
  bool group_ = false;           // signals go to its group, and what it leaves there goes with it
  bool kept_ = false;            // pid_ is the program's keeper (die_with_parent)
  mutable bool killed_ = false;  // sent SIGKILL: its group goes with it
};

// Runs a command to its end and gives its standard output (standard error
// is kept apart in err where given); throws std::runtime_error when it
// cannot be started.
struct Output {
  Exit exit;
  std::string out;
  std::string err;
};
Output run(const std::vector<std::string>& argv,
           std::optional<std::chrono::milliseconds> limit = std::nullopt,
           const std::vector<std::string>& env = {});

// Whether a program is on PATH.
bool have_program(const std::string& name);

}  // namespace dkc
