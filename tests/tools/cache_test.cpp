// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel cache's own parts: the names of its folders, the runs' work
// folders against the clearing of killed runs' (in real concurrent
// processes), its locks, and what it counts of disk space.
#include "debian/cache.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "base/tool.hpp"

namespace fs = std::filesystem;

namespace {

class FolderName : public testing::TestWithParam<
                       std::tuple<const char*, const char*, const char*, const char*>> {};

TEST_P(FolderName, AsEarlierRunsNamedThem) {
  const auto [package, version, flavour, name] = GetParam();
  EXPECT_EQ(dkc::folder_name(package, version, flavour), name);
}

INSTANTIATE_TEST_SUITE_P(
    Names, FolderName,
    testing::Values(std::make_tuple("linux-image-6.1.0-59-amd64", "6.1.195-1", "amd64",
                                    "linux-image-6.1.0-59-amd64_6.1.195-1"),
                    std::make_tuple("linux-image-7.3.4+deb13-amd64", "7.3.4-1~bpo13+1", "amd64",
                                    "linux-image-7.3.4+deb13-amd64_7.3.4-1_bpo13+1"),
                    std::make_tuple("linux-image-6.1.0-50-loongson-3", "6.1.176-1",
                                    "loongson-3:mipsel",
                                    "linux-image-6.1.0-50-loongson-3_mipsel_6.1.176-1"),
                    std::make_tuple("busybox-static_amd64", "1:1.35.0-4+deb12u1+b1", "",
                                    "busybox-static_amd64_1_1.35.0-4+deb12u1+b1")));

bool locked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return busy;
}

void age(const std::string& path, int minutes) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(minutes));
}

TEST(WorkDir, LockedFromItsFirstNameAndRemovedWithItsRun) {
  const dkc::TempDir cache;
  std::string path;
  {
    const dkc::WorkDir w(cache.path());
    path = w.path();
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(cache.path()));
    EXPECT_EQ(fs::path(path).filename().string().rfind("tmp.", 0), 0U);
    EXPECT_TRUE(locked(path + "/.lock"));
    EXPECT_TRUE(dkc::dead_work_folders(cache.path()).empty());
    // What the run starts holds it too: a run killed alone leaves its
    // folder to its children.
    const pid_t child = ::fork();
    if (child == 0) {
      ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(child, 0);
    const std::string proc = "/proc/" + std::to_string(child);
    // Past its exec, where descriptors closed on exec are gone.
    for (int i = 0; i < 200 && dkc::read_file(proc + "/comm") != "sleep\n"; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool holds = false;
    {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(proc + "/fd", ec)) {
        std::error_code lec;
        if (fs::read_symlink(e.path(), lec) == fs::path(path + "/.lock")) holds = true;
      }
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(holds) << "the child has no descriptor of the work folder's lock";
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(WorkDir, DeadFoldersAreTheUnlockedOnesAndTheOldUnmarked) {
  const dkc::TempDir cache;
  const std::string& c = cache.path();
  const dkc::WorkDir live(c);
  for (const char* d :
       {"tmp.killed", "tmp.starting", "tmp.old", "new.starting", "new.old", "other"})
    fs::create_directories(c + "/" + d);
  std::ofstream killed(c + "/tmp.killed/.lock");
  std::ofstream making(c + "/new.old/.lock");
  age(c + "/tmp.old", 5);
  age(c + "/new.old", 5);
  auto dead = dkc::dead_work_folders(c);
  std::sort(dead.begin(), dead.end());
  // A folder of an older run that has no lock yet gets a minute; one that
  // is being made (new.*) too; the live run's is locked.
  EXPECT_EQ(dead, (std::vector<std::string>{c + "/new.old", c + "/tmp.killed", c + "/tmp.old"}));
  // A killed run's child that still holds the lock keeps the folder.
  const int fd = ::open((c + "/tmp.killed/.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  dead = dkc::dead_work_folders(c);
  EXPECT_EQ(std::count(dead.begin(), dead.end(), c + "/tmp.killed"), 0);
  ::close(fd);
}

// Runs starting and ending while others clear killed runs' folders: no
// run ever finds its folder gone (the old tool's "cannot lock
// tmp.XXXXXX"), and no one ever sees a tmp.* folder whose lock is free
// while its run lives.  Processes, not threads, as runs are.
TEST(WorkDir, StartingRunsAndClearingRunsAtOnce) {
  const dkc::TempDir cache;
  const std::string& c = cache.path();
  std::vector<pid_t> children;
  auto spawn = [&](auto body) {
    const pid_t p = ::fork();
    if (p == 0) ::_exit(body());
    children.push_back(p);
  };
  const int rounds = 300;
  for (int i = 0; i < 4; i++)
    spawn([&] {
      for (int r = 0; r < rounds * 3; r++)
        for (const auto& d : dkc::dead_work_folders(c)) dkc::clear_work_folder(d);
      return 0;
    });
  // Watches for a tmp.* folder that is not locked and not going.
  for (int i = 0; i < 2; i++)
    spawn([&] {
      for (int r = 0; r < rounds * 3; r++) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(c, ec)) {
          const std::string d = e.path().string();
          if (e.path().filename().string().rfind("tmp.", 0) != 0) continue;
          if (!locked(d + "/.lock") && fs::exists(d)) return 3;
        }
      }
      return 0;
    });
  for (int i = 0; i < 4; i++)
    spawn([&] {
      for (int r = 0; r < rounds; r++) {
        try {
          const dkc::WorkDir w(c);
          std::ofstream(w.path() + "/1.pair") << "6.1/amd64\n";
          if (!fs::exists(w.path() + "/1.pair") || !locked(w.path() + "/.lock")) return 1;
        } catch (const std::exception&) {
          return 2;
        }
      }
      return 0;
    });
  for (const pid_t p : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << p << ": " << status;
  }
  EXPECT_TRUE(fs::is_empty(c)) << "a work folder was left";
}

TEST(CacheLock, BusyAndAbsentLocks) {
  const dkc::TempDir tmp;
  const std::string p = tmp.path() + "/a.lock";
  auto held = dkc::CacheLock::try_take(p);
  ASSERT_TRUE(held);
  EXPECT_FALSE(dkc::CacheLock::try_take(p));
  EXPECT_FALSE(dkc::CacheLock::try_take(p, true));
  // Runs read together.
  const dkc::TempDir tmp2;
  const std::string s = tmp2.path() + "/s.lock";
  auto r1 = dkc::CacheLock::try_take(s, true);
  auto r2 = dkc::CacheLock::try_take(s, true);
  EXPECT_TRUE(r1 && r2);
  EXPECT_FALSE(dkc::CacheLock::try_take(s));
  // An earlier run's lock file is looked for, never made.
  const std::string legacy = tmp.path() + "/kernel.lock";
  EXPECT_FALSE(dkc::CacheLock::try_take(legacy, false, false));
  EXPECT_FALSE(fs::exists(legacy));
}

TEST(CacheLock, WaitGivesUpInOneLine) {
  const dkc::TempDir tmp;
  const std::string p = tmp.path() + "/b.lock";
  auto held = dkc::CacheLock::try_take(p);
  ASSERT_TRUE(held);
  dkc::Progress progress("kernel-matrix");
  try {
    dkc::CacheLock::take(p, "fetch of x 1", progress, std::chrono::seconds(0));
    FAIL() << "took a held lock";
  } catch (const dkc::Fail& e) {
    EXPECT_STREQ(e.what(), "waited 0 s for another run's fetch of x 1: gave up");
  }
}

TEST(DiskSpace, CountsBlocksAndHardLinksOnce) {
  const dkc::TempDir tmp;
  const std::string d = tmp.path() + "/d";
  fs::create_directories(d);
  std::ofstream(d + "/f", std::ios::binary) << std::string(std::size_t{200} * 1024, 'x');
  const std::uint64_t one = dkc::disk_kb(d);
  EXPECT_GE(one, 200U);
  EXPECT_LT(one, 260U);
  fs::create_hard_link(d + "/f", d + "/g");
  EXPECT_EQ(dkc::disk_kb(d), one);
  fs::create_symlink("/usr", d + "/link");
  EXPECT_LT(dkc::disk_kb(d), one + 8);
  EXPECT_GT(dkc::free_mb(d), 0);
}

}  // namespace
