// SPDX-License-Identifier: GPL-2.0-or-later
// Child processes: each dies with the process that spawned it, even one
// that changes its user (which clears the kernel's parent-death signal),
// with what it started; its keeper holds none of the parent's locks, and
// its end is the program's.
#include "base/sys.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

bool alive(pid_t pid) {
  const std::string stat = dkc::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  return !stat.empty() && stat.substr(stat.rfind(')') + 2, 1) != "Z";
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The pid a shell child writes to its file, once it has.
pid_t pid_in(const std::string& path) {
  for (int i = 0; i < 500; i++) {
    const std::string text = dkc::read_file(path).value_or("");
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// A parent of its own (a fork of the test) spawns s, which writes the pid
// to watch to $DKC_PID_FILE, releasing it where asked, and dies by
// SIGKILL; the pid written, or -1.
pid_t pid_left_by_killed_parent(dkc::Spawn s, bool release) {
  const dkc::TempDir tmp;
  const std::string file = tmp.path() + "/pid";
  s.env = {"DKC_PID_FILE=" + file};
  const pid_t parent = ::fork();
  if (parent < 0) return -1;
  if (parent == 0) {
    try {
      dkc::Process p(s);
      if (release) p.release();
      ::pause();
    } catch (...) {
      // No spawn: the test reads no pid.
      ::_exit(1);
    }
    ::_exit(1);
  }
  const pid_t pid = pid_in(file);
  ::kill(parent, SIGKILL);
  int status = 0;
  ::waitpid(parent, &status, 0);
  return pid;
}

struct Orphan {
  const char* name;
  std::vector<std::string> argv;  // writes the pid that must die to $DKC_PID_FILE
};

class DiesWithItsParent : public testing::TestWithParam<Orphan> {};

// A parent of its own (a fork of the test) spawns the child and dies by
// SIGKILL; the child's program, and what it started, end at once.
TEST_P(DiesWithItsParent, KilledParent) {
  dkc::Spawn s;
  s.argv = GetParam().argv;
  const pid_t pid = pid_left_by_killed_parent(s, false);
  ASSERT_GT(pid, 0) << "the child wrote no pid";
  EXPECT_TRUE(gone_within(pid, 3000ms)) << GetParam().name << ": " << pid << " outlived its parent";
  if (alive(pid)) ::kill(pid, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Process, DiesWithItsParent,
    testing::Values(Orphan{"plain", {"sh", "-c", "echo $$ >\"$DKC_PID_FILE\"; exec sleep 60"}},
                    // setpriv changes the effective user before it runs sleep, as apt-get
                    // does before its methods start.
                    Orphan{"user changed",
                           {"sh", "-c",
                            "echo $$ >\"$DKC_PID_FILE\"; exec setpriv --euid=65534 --egid=65534 "
                            "--clear-groups sleep 60"}},
                    Orphan{"grandchild",
                           {"sh", "-c", "sleep 60 & echo $! >\"$DKC_PID_FILE\"; wait"}}),
    [](const testing::TestParamInfo<Orphan>& i) {
      std::string n = i.param.name;
      for (char& c : n)
        if (c == ' ') c = '_';
      return n;
    });

// The keeper forks while the parent holds its lock: the lock is free once
// the parent lets go, with the child running on.
TEST(Process, HoldsNoneOfTheParentsLocks) {
  const dkc::TempDir tmp;
  const std::string lock = tmp.path() + "/lock";
  std::optional<dkc::FileLock> held(std::in_place, lock);
  dkc::Spawn s;
  s.argv = {"sleep", "60"};
  dkc::Process p(s);
  held.reset();
  EXPECT_TRUE(dkc::FileLock::try_lock(lock)) << "the lock outlived its holder in the child";
  EXPECT_FALSE(p.poll());
}

// Its pid is the program's, its end the program's own, and SIGKILL to it
// takes what it started, the program reaped at once.
TEST(Process, TheProgramsPidAndEnd) {
  dkc::Spawn s;
  s.argv = {"sleep", "60"};
  dkc::Process sleeper(s);
  EXPECT_EQ(dkc::read_file("/proc/" + std::to_string(sleeper.pid()) + "/comm"), "sleep\n");
  sleeper.signal(SIGTERM);
  const dkc::Exit termed = sleeper.wait(10s);
  EXPECT_TRUE(termed.signalled);
  EXPECT_EQ(termed.code, SIGTERM);
  EXPECT_FALSE(termed.timed_out);

  s.argv = {"sh", "-c", "exit 3"};
  const dkc::Exit three = dkc::Process(s).wait();
  EXPECT_FALSE(three.signalled);
  EXPECT_EQ(three.code, 3);

  s.argv = {"dkc-no-such-program"};
  EXPECT_THROW(dkc::Process{s}, std::runtime_error);

  const dkc::TempDir tmp;
  s.argv = {"sh", "-c", "sleep 60 & echo $! >\"$DKC_PID_FILE\"; wait"};
  s.env = {"DKC_PID_FILE=" + tmp.path() + "/pid"};
  pid_t grandchild = -1, program = -1;
  {
    dkc::Process shell(s);
    program = shell.pid();
    grandchild = pid_in(tmp.path() + "/pid");
    ASSERT_GT(grandchild, 0);
  }
  EXPECT_TRUE(gone_within(grandchild, 3000ms)) << "the shell's sleep outlived it";
  // Reaped by its keeper, not left to init as a zombie.
  EXPECT_FALSE(dkc::read_file("/proc/" + std::to_string(program) + "/stat"))
      << "the killed program is not reaped";
}

// A service asked to outlive its parent does.
TEST(Process, AServiceOutlivesItsParent) {
  dkc::Spawn s;
  s.argv = {"sh", "-c", "echo $$ >\"$DKC_PID_FILE\"; exec sleep 60"};
  s.die_with_parent = false;
  const pid_t pid = pid_left_by_killed_parent(s, true);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(gone_within(pid, 500ms));
  ::kill(pid, SIGKILL);
}

}  // namespace
