// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel cache (~/.cache/detach-kill-check, or --cache DIR): each
// line's package lists under apt/LINE, read by apt through a configuration
// of its own; kernels/NAME_VERSION with the image (and device tree) of a
// build; packages/ for --unpack; locks/ for every lock a fetch takes; and
// tmp.* the work folders of the runs.  Runs may share it: a step one run
// does, the others wait for, and a killed run's locks die with it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/interrupted.hpp"
#include "base/sys.hpp"
#include "debian/apt_lists.hpp"
#include "targets/targets.hpp"

namespace dkc {

// Progress on standard error: redrawn in place on a terminal, plain lines
// elsewhere; one writer at a time.
class Progress {
 public:
  explicit Progress(std::string tool);
  void show(const std::string& line);
  void done();
  // "TOOL: line", on a line of its own.
  void say(const std::string& line);
  const std::string& tool() const { return tool_; }

 private:
  std::string tool_;
  bool tty_;
  std::mutex mu_;
};

// The children a run has going, so that a signal stops them all: each is
// sent TERM, and what waits for it sees the stop.
class Stop {
 public:
  static Stop& run();
  bool requested() const { return requested_; }
  // TERM to every child registered, and no more spawns.
  void request();
  // Spawns the child, unless the stop has come; throws Interrupted then.
  Process spawn(const Spawn& s);
  // Waits for a child spawn gave, which no stop signals once it is reaped.
  Exit wait(Process& p, std::optional<std::chrono::milliseconds> limit = std::nullopt);
  void check() const {
    if (requested_) throw Interrupted();
  }

 private:
  std::atomic<bool> requested_{false};
  std::mutex mu_;
  std::map<pid_t, Process::Handle> children_;
};

// A kernel line of Debian: its name for --line and its suite.
struct Line {
  std::string name;
  std::string suite;
};
const std::vector<Line>& lines();
const Line* find_line(const std::string& name);
// Where a qemu newer than the system's comes from: Debian 13 (its point
// releases and security updates), read for this host's architecture only;
// it runs on its own libraries, on Debian 12 too.
const Line& qemu_line();

// The time limits of the steps that can stall: on the network, or writing
// to a filesystem that is full.  A full line's lists take about 5 s, a
// kernel's packages about 3 s on a good link.
struct Limits {
  std::chrono::seconds update{600}, download{900}, unpack{300}, cache{300};
  // Waiting for another run's step: that step's limit, and some.
  std::chrono::seconds wait() const { return download + std::chrono::seconds(60); }
};

// A lock file of the cache, held while the object lives.  Taken again
// where the file was removed while it was waited for, so that two runs
// never both hold "the" lock of a name.
class CacheLock {
 public:
  // Nothing where it is busy.
  static std::optional<CacheLock> try_take(const std::string& path, bool shared = false,
                                           bool create = true);
  // Waits up to the limit, saying so through progress when another run
  // holds it (unless quiet); throws Fail past the limit, Interrupted on a
  // stop.
  static CacheLock take(const std::string& path, const std::string& what, Progress& progress,
                        std::chrono::seconds limit, bool shared = false, bool quiet = false);
  int fd() const { return fd_.get(); }

 private:
  CacheLock() = default;
  Fd fd_;
};

// The run's work folder, CACHE/tmp.XXXXXX, locked from the moment it has
// that name until it is removed; its lock is inherited by what the run
// starts, so that a folder whose lock is free is a killed run's.
class WorkDir {
 public:
  explicit WorkDir(const std::string& cache);
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  ~WorkDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Fd lock_, inherited_;
};

// The work folders of killed runs (and pieces of the making or removing
// of one), never the caller's own.  A folder without a lock gets a minute's grace:
// an older run may be between its mktemp and its lock.
std::vector<std::string> dead_work_folders(const std::string& cache, const std::string& own = "");

// Removes a work folder, out of the tmp.* names first.
void clear_work_folder(const std::string& path);

// Megabytes free on the filesystem of PATH.
std::int64_t free_mb(const std::string& path);
// What PATH takes on disk, in KiB (du -sk), links not followed.
std::uint64_t disk_kb(const std::string& path);

// A folder of kernels/ or packages/ for a package and version: the
// version's ':' and '~' become '_', and a flavour NAME:ARCH adds _ARCH.
std::string folder_name(const std::string& package, const std::string& version,
                        const std::string& flavour = "");

// A kernel fetched: its image, or why no build of the pair could be had.
struct Fetched {
  std::string image;    // "" when none could be fetched
  std::string nofetch;  // then the line said, without the tool's name
};

class KernelCache {
 public:
  KernelCache(std::string dir, const Targets& targets, Progress& progress, Limits limits = {});
  // Makes the cache's folders and the run's work folder; clears killed
  // runs' work folders unless for --prune.
  void open(bool for_prune);
  const std::string& dir() const { return dir_; }
  const std::string& work() const { return work_->path(); }

  // Every flavour of the targets, in their order, and their architectures.
  const std::vector<std::string>& flavours() const { return flavours_; }
  std::string arch_of(const std::string& flavour) const;

  // The lists of the line, whole, fresh and read into apt's cache.
  void setup_line(const Line& line);
  // The builds each flavour's meta package names in the line's lists,
  // newest first; empty where the line ships no such kernel.
  std::map<std::string, std::vector<apt::Build>> meta_builds(
      const std::string& line, const std::vector<std::string>& flavours);
  // Every other image build of the flavour the lists name, newest first.
  std::vector<apt::Build> older_builds(const std::string& line, const std::string& flavour,
                                       const std::vector<apt::Build>& meta);
  // Fetches the newest build of the pair that the archive gives (n of
  // total, for progress), walking back past builds the pool lacks.
  Fetched fetch(int n, int total, const std::string& line, const std::string& flavour,
                const std::vector<apt::Build>& builds);
  // --unpack: the package of the first of the lines that has it, unpacked
  // whole under packages/ once; gives its folder.
  std::string unpack_package(const std::string& package, const std::vector<std::string>& lines);
  // --source: the line's newest linux-source-X.Y, its tarball unpacked
  // once under src/ as a git repository whose branch main is the source
  // as shipped; gives its folder (named by the package's version, and only
  // once it is whole).
  std::string source_tree(const std::string& line);
  // qemu: the packages and what they need that the qemu line carries, in
  // its newest version, unpacked together once as qemu/NAME (usr/bin,
  // usr/lib, usr/share as the packages lay them out); gives the folder.
  std::string unpack_qemu(const std::vector<std::string>& packages);
  // toolchain: the target's cross compiler of another suite
  // ([build.compiler]), its parts and target libraries from the lists of
  // the line of that suite, unpacked together once into its folder, with
  // TRIPLET/bin linked to the system's binutils; gives the folder.
  std::string unpack_toolchain(const Target& target);
  // --prune: writes each thing removed and the total to out.
  void prune(bool all, std::string& out);

 private:
  struct Version {
    bool ok = false;
    std::string error;  // the line that says why not
  };
  std::string apt_dir(const std::string& line) const { return dir_ + "/apt/" + line; }
  // The architectures whose lists the line's apt reads.
  const std::vector<std::string>& archs_of(const std::string& line) const;
  void download_all(const std::string& line, const std::vector<std::string>& packages,
                    const std::string& what, const std::string& got);
  // Packages of one line downloaded into work()/SCRATCH and unpacked into
  // DIR.new, after a check of the room they take; returns DIR.new.
  std::string unpack_staged(const std::string& line, const std::vector<std::string>& packages,
                            const std::string& what, const std::string& scratch,
                            const std::string& dir);
  // DIR.new, whole, named DIR; the download goes.
  void store_staged(const std::string& dir, const std::vector<std::string>& packages,
                    const std::string& scratch, const std::string& what);
  std::vector<std::string> apt_options(const std::string& line,
                                       const std::string& lists = "") const;
  // apt on a line's lists, never while another run updates them.
  Output apt_read(const std::string& line, std::vector<std::string> argv);
  // A step: under its limit, standard error to err_path; past the limit it
  // is one line and exit 2 (a Fail).
  Exit step(std::vector<std::string> argv, std::chrono::seconds limit, const std::string& what,
            const std::string& err_path, const std::string& cwd = "",
            const std::string& read_lock_line = "");
  std::optional<std::string> lists_mb(const Line& line);
  bool lists_compressed(const std::string& line) const;
  std::string sources_of(const Line& line) const;
  bool lists_stale(const std::string& apt) const;
  void update_lists(const Line& line);
  void build_apt_cache(const Line& line);
  void no_room(const std::string& what, std::int64_t need_mb);
  static std::string stored(const std::string& dir, const std::string& dtb);
  std::vector<std::pair<long long, std::string>> image_packages(const std::string& line,
                                                                const std::string& pkg,
                                                                const std::string& ver,
                                                                const std::string& q);
  std::optional<std::string> download_part(int n, int total, const std::string& line,
                                           const std::string& p, const std::string& ver,
                                           long long size, const std::string& got);
  std::string unpack_image(const std::string& got, const std::string& p, const std::string& ver,
                           const std::string& file, const std::string& dtb) const;
  Version fetch_version(int n, int total, const std::string& line, const std::string& pkg,
                        const std::string& version, const std::string& q, const std::string& dtb,
                        const std::string& flavour, std::string& image);
  std::pair<std::string, std::string> candidate(const std::string& package,
                                                const std::vector<std::string>& lines);
  void download_package(const std::string& package, const std::string& ver, const std::string& line,
                        long long size, const std::string& got);
  void unpack_whole(const std::string& deb, const std::string& staged,
                    const std::string& package) const;
  std::string source_package(const std::string& line);
  long long tarball_bytes(const std::string& tarball) const;
  std::string unpack_source(const std::string& tarball, const std::string& package,
                            const std::string& version, long long bytes, const std::string& log);
  void commit_tree(const std::string& top, const std::string& package, const std::string& version,
                   const std::string& log);
  std::optional<apt::Stanza> show(const std::string& line, const std::string& package);
  void drop(const std::string& path, std::string& out);
  // A kernel folder's lock, and the one beside it that older runs took.
  using FolderLocks = std::pair<CacheLock, std::optional<CacheLock>>;
  std::vector<std::string> lines_with_lists() const;
  std::set<std::string> kernels_to_keep(const std::vector<std::string>& have_lists);
  std::optional<FolderLocks> free_to_drop(const std::string& name) const;
  void prune_kernels(const std::set<std::string>& keep, std::string& out);
  void prune_locks() const;
  void prune_pvh(std::string& out);
  void prune_apt(bool all, std::string& out);

  std::string dir_;
  const Targets& targets_;
  Progress& progress_;
  Limits limits_;
  std::optional<WorkDir> work_;
  std::vector<std::string> flavours_, archs_, host_archs_{"amd64"};
  std::string main_uri_, security_uri_;
  std::uint64_t freed_kb_ = 0;
  std::map<std::string, std::string> image_names_;  // apt-cache pkgnames linux-image-, by line
};

// The keyring apt checks the archive's lists with.
extern const char* const debian_keyring;

}  // namespace dkc
