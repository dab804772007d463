// SPDX-License-Identifier: GPL-2.0-or-later
#include "debian/cache.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "base/tool.hpp"
#include "debian/deb.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace dkc {

const char* const debian_keyring = "/usr/share/keyrings/debian-archive-keyring.gpg";

Progress::Progress(std::string tool) : tool_(std::move(tool)), tty_(::isatty(2) == 1) {}

void Progress::show(const std::string& line) {
  const std::lock_guard<std::mutex> hold(mu_);
  const std::string text = tty_ ? "\r\033[K" + line : line + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

void Progress::done() {
  const std::lock_guard<std::mutex> hold(mu_);
  if (tty_) std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
}

void Progress::say(const std::string& line) {
  const std::lock_guard<std::mutex> hold(mu_);
  const std::string text = (tty_ ? "\r\033[K" : "") + tool_ + ": " + line + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

Stop& Stop::run() {
  static Stop stop;
  return stop;
}

void Stop::request() {
  const std::lock_guard<std::mutex> hold(mu_);
  requested_ = true;
  for (const auto& [child, h] : children_) Process::signal_child(h, SIGTERM);
}

Process Stop::spawn(const Spawn& s) {
  const std::lock_guard<std::mutex> hold(mu_);
  if (requested_) throw Interrupted();
  Process p(s);
  children_[p.handle().child] = p.handle();
  return p;
}

Exit Stop::wait(Process& p, std::optional<std::chrono::milliseconds> limit) {
  const pid_t child = p.handle().child;
  // Forgotten before it is reaped, under the lock a stop signals with.
  return p.wait(limit, [this, child] {
    const std::lock_guard<std::mutex> hold(mu_);
    children_.erase(child);
  });
}

const std::vector<Line>& lines() {
  static const std::vector<Line> all = {{"5.10", "bullseye"},
                                        {"6.1", "bookworm"},
                                        {"6.12", "trixie"},
                                        {"newest", "trixie-backports"}};
  return all;
}

const Line& qemu_line() {
  static const Line line{"qemu", "trixie"};
  return line;
}

const Line* find_line(const std::string& name) {
  for (const Line& l : lines())
    if (l.name == name) return &l;
  return nullptr;
}

namespace {

// A child of the run, stopped with it: its end, or Interrupted.
Exit run_child(const Spawn& s, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  Process p = Stop::run().spawn(s);
  const Exit e = Stop::run().wait(p, limit);
  Stop::run().check();
  return e;
}

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const auto p : parts) out.append(p);
  return out;
}

long long number(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

std::vector<std::string> file_lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(read_file(path).value_or(""));
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// The last line of a log that is no warning.
std::string last_error(const std::string& log) {
  std::string last;
  for (const auto& l : file_lines(log))
    if (l.rfind("W:", 0) != 0) last = l;
  return last;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.flush();
  if (!out) throw Fail("cannot write " + path);
}

bool younger_than(const std::string& path, std::chrono::minutes age) {
  struct stat st = {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return std::time(nullptr) - st.st_mtime <
         std::chrono::duration_cast<std::chrono::seconds>(age).count();
}

void remove_all(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

bool same_file(int fd, const std::string& path) {
  struct stat a = {}, b = {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

std::string mb1(std::uint64_t kb) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(kb) / 1024);
  return buf;
}

// The paths of a folder's entries, sorted, that match the glob.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string base(const std::string& path) { return fs::path(path).filename().string(); }

// Each emulator of an unpacked qemu (usr/bin/qemu-system-*) made to run on
// the libraries unpacked with it, through their own dynamic loader: its
// binary moves to usr/libexec/qemu/bin/, and usr/bin's name becomes a
// launcher that runs the loader by a link of the emulator's name, so that
// the process is still called qemu-system-..., as ps and pgrep show it.
// Run so, qemu takes the loader's folder for its own; a qemu-bundle link
// there to the unpacked root makes it look for its modules and firmware
// in the root, never in the system's older qemu, whose modules abort it.
// All paths are relative to the root, which moves when it is stored.
void on_own_libraries(const std::string& root) {
  std::vector<std::string> libs;
  std::string loader;
  for (const char* top : {"usr/lib", "lib"})
    for (const auto& d : entries(root + "/" + top)) {
      if (fs::is_symlink(d) || !fs::is_directory(d) || base(d).find("-linux-") == std::string::npos)
        continue;
      bool has_libraries = false;
      for (const auto& f : entries(d)) {
        const std::string n = base(f);
        if (n.find(".so") == std::string::npos || !fs::is_regular_file(f)) continue;
        has_libraries = true;
        if (loader.empty() && n.rfind("ld", 0) == 0) loader = cat({top, "/", base(d), "/", n});
      }
      if (has_libraries) libs.push_back(cat({top, "/", base(d)}));
    }
  if (loader.empty()) throw Fail("the qemu unpacked in " + root + " has no dynamic loader");
  const std::string loader_dir = fs::path(loader).parent_path().string();
  std::string up;
  for (const auto& part : fs::path(loader_dir)) up += part.empty() ? "" : "../";
  std::error_code ec;
  fs::create_directory_symlink(up, cat({root, "/", loader_dir, "/qemu-bundle"}), ec);
  const std::string exec = root + "/usr/libexec/qemu";
  if (!ec) fs::create_directories(exec + "/bin", ec);
  if (ec) throw Fail("cannot make " + exec);
  std::string path;
  for (const auto& l : libs) path += cat({path.empty() ? "$root/" : ":$root/", l});
  for (const auto& f : entries(root + "/usr/bin")) {
    const std::string n = base(f);
    if (n.rfind("qemu-system-", 0) != 0 || fs::is_symlink(f) || !fs::is_regular_file(f)) continue;
    fs::rename(f, cat({exec, "/bin/", n}), ec);
    if (!ec) fs::create_symlink(cat({"../../../", loader}), cat({exec, "/", n}), ec);
    if (ec) throw Fail(cat({"cannot move ", n, " in ", root}));
    write_text(
        f, cat({"#!/bin/sh\n# Debian's ", n, " on the libraries unpacked with it.\n",
                "root=$(cd \"$(dirname \"$(readlink -f \"$0\")\")/../..\" && pwd) || exit 127\n",
                "exec \"$root/usr/libexec/qemu/", n, "\" --library-path \"", path,
                "\" \"$root/usr/libexec/qemu/bin/", n, "\" \"$@\"\n"}));
    fs::permissions(f,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
    if (ec) throw Fail(cat({"cannot write the launcher of ", n, " in ", root}));
  }
}

}  // namespace

std::optional<CacheLock> CacheLock::try_take(const std::string& path, bool shared, bool create) {
  for (;;) {
    CacheLock l;
    l.fd_.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644));
    if (!l.fd_) {
      if (!create && errno == ENOENT) return std::nullopt;
      throw Fail("cannot make " + path);
    }
    if (::flock(l.fd_.get(), (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) return std::nullopt;
    // Removed (by --prune) while this run opened it: a lock no one else sees.
    if (same_file(l.fd_.get(), path)) return l;
    if (!create) return std::nullopt;
  }
}

CacheLock CacheLock::take(const std::string& path, const std::string& what, Progress& progress,
                          std::chrono::seconds limit, bool shared, bool quiet) {
  if (auto l = try_take(path, shared)) return std::move(*l);
  if (!quiet) progress.show("waiting for another run's " + what);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::this_thread::sleep_for(50ms);
    Stop::run().check();
    if (auto l = try_take(path, shared)) return std::move(*l);
    if (std::chrono::steady_clock::now() > deadline)
      throw Fail("waited " + std::to_string(limit.count()) + " s for another run's " + what +
                 ": gave up");
  }
}

WorkDir::WorkDir(const std::string& cache) {
  // Made as new.XXXXXX and locked, then named tmp.XXXXXX: a folder of that
  // name that is not locked is never a starting run's.
  for (;;) {
    std::string made;
    try {
      made = TempDir(cache, "new.").release();
    } catch (const std::exception&) {
      throw Fail("cannot make a work folder in " + cache);
    }
    lock_.reset(::open((made + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock_ || ::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
      remove_all(made);
      throw Fail("cannot lock " + made);
    }
    const std::string name = cache + "/tmp." + base(made).substr(4);
    if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
      path_ = name;
      break;
    }
    const int e = errno;
    remove_all(made);
    if (e != EEXIST) throw Fail("cannot make a work folder in " + cache + ": " + std::strerror(e));
  }
  // A copy that children inherit: the folder stays theirs while they live.
  inherited_.reset(::dup(lock_.get()));
}

WorkDir::~WorkDir() { clear_work_folder(path_); }

void clear_work_folder(const std::string& path) {
  // Out of the tmp.* names first: such a folder without its lock would
  // look like a starting run's.
  static std::atomic<unsigned> count{0};
  const std::string gone = fs::path(path).parent_path().string() + "/gone." +
                           std::to_string(::getpid()) + "." + std::to_string(count++);
  remove_all(std::rename(path.c_str(), gone.c_str()) == 0 ? gone : path);
}

std::vector<std::string> dead_work_folders(const std::string& cache, const std::string& own) {
  std::vector<std::string> out;
  for (const auto& d : entries(cache)) {
    const std::string name = base(d);
    const bool work = name.rfind("tmp.", 0) == 0, making = name.rfind("new.", 0) == 0;
    // What a run killed while it removed a folder left.
    if (name.rfind("gone.", 0) == 0 && !younger_than(d, 1min)) {
      out.push_back(d);
      continue;
    }
    if ((!work && !making) || d == own || !fs::is_directory(d)) continue;
    const std::string lock = d + "/.lock";
    if (making && younger_than(d, 1min)) continue;
    if (::access(lock.c_str(), F_OK) == 0) {
      Fd fd(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
      if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    } else if (younger_than(d, 1min)) {
      continue;
    }
    out.push_back(d);
  }
  return out;
}

std::int64_t free_mb(const std::string& path) {
  struct statvfs st = {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(static_cast<unsigned long long>(st.f_bavail) * st.f_frsize /
                                   1024 / 1024);
}

namespace {

void add_kb(const std::string& path, std::set<std::pair<dev_t, ino_t>>& seen, std::uint64_t& kb) {
  struct stat st = {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (st.st_nlink > 1 && !S_ISDIR(st.st_mode) && !seen.emplace(st.st_dev, st.st_ino).second) return;
  kb += static_cast<std::uint64_t>(st.st_blocks) / 2;
  if (!S_ISDIR(st.st_mode)) return;
  for (const auto& e : entries(path)) add_kb(e, seen, kb);
}

}  // namespace

std::uint64_t disk_kb(const std::string& path) {
  std::set<std::pair<dev_t, ino_t>> seen;
  std::uint64_t kb = 0;
  add_kb(path, seen, kb);
  return kb;
}

std::string folder_name(const std::string& package, const std::string& version,
                        const std::string& flavour) {
  std::string name = package;
  const auto colon = flavour.find(':');
  if (colon != std::string::npos) name += "_" + flavour.substr(colon + 1);
  std::string v = version;
  std::replace(v.begin(), v.end(), ':', '_');
  std::replace(v.begin(), v.end(), '~', '_');
  return name + "_" + v;
}

KernelCache::KernelCache(std::string dir, const Targets& targets, Progress& progress, Limits limits)
    : dir_(std::move(dir)), targets_(targets), progress_(progress), limits_(limits) {
  for (const Target& t : targets_.targets()) {
    if (!t.debian || t.debian->flavours.empty()) continue;
    for (const auto& f : t.debian->flavours) flavours_.push_back(f);
    archs_.push_back(t.deb);
  }
}

std::string KernelCache::arch_of(const std::string& flavour) const {
  const Target* t = targets_.target_of_flavour(flavour);
  return t ? t->deb : "";
}

void KernelCache::open(bool for_prune) {
  for (const char* tool : {"apt-get", "apt-cache"})
    if (!have_program(tool)) throw Fail(std::string(tool) + " not found: this needs Debian's apt");
  std::error_code ec;
  for (const char* sub : {"kernels", "apt", "locks"}) {
    fs::create_directories(dir_ + "/" + sub, ec);
    if (ec) throw Fail("cannot make " + dir_);
  }
  // Packages of earlier versions of this tool; only images are kept now.
  remove_all(dir_ + "/debs");
  work_.emplace(dir_);
  if (!for_prune)
    for (const auto& d : dead_work_folders(dir_, work_->path())) clear_work_folder(d);

  // The archive the system's apt uses, and its security archive.
  Spawn s;
  s.argv = {"apt-get", "indextargets", "--format", "$(REPO_URI) $(RELEASE)"};
  s.stdout_path = work() + "/indextargets";
  s.stderr_path = "/dev/null";
  run_child(s);
  for (const auto& l : file_lines(s.stdout_path)) {
    std::istringstream w(l);
    std::string uri, release;
    if (!(w >> uri >> release)) continue;
    if (main_uri_.empty() && release.find('-') == std::string::npos) main_uri_ = uri;
    if (security_uri_.empty() && release.size() > 9 &&
        release.compare(release.size() - 9, 9, "-security") == 0)
      security_uri_ = uri;
  }
  if (main_uri_.empty())
    throw Fail("the system's apt names no Debian archive to fetch kernels from");
  if (::access(debian_keyring, F_OK) != 0)
    throw Fail(std::string(debian_keyring) + " not found (apt-get install debian-archive-keyring)");
}

std::vector<std::string> KernelCache::apt_options(const std::string& line,
                                                  const std::string& lists) const {
  const std::string a = apt_dir(line);
  std::vector<std::string> o = {"-o", "Dir::Etc::sourcelist=" + a + "/sources.list",
                                "-o", "Dir::Etc::sourceparts=" + a + "/none",
                                "-o", "Dir::Etc::preferences=" + a + "/none",
                                "-o", "Dir::Etc::preferencesparts=" + a + "/none",
                                "-o", "Dir::State::Lists=" + (lists.empty() ? a + "/lists" : lists),
                                "-o", "Dir::Cache=" + a + "/cache",
                                "-o", "Dir::Cache::pkgcache=" + a + "/cache/pkgcache.bin",
                                "-o", "Dir::Cache::srcpkgcache=",
                                "-o", "Dir::State::status=/dev/null",
                                "-o", "APT::Architecture=amd64"};
  for (const auto& arch : archs_of(line)) {
    o.emplace_back("-o");
    o.push_back("APT::Architectures::=" + arch);
  }
  o.emplace_back("-o");
  o.emplace_back("Acquire::Languages=none");
  return o;
}

const std::vector<std::string>& KernelCache::archs_of(const std::string& line) const {
  return line == qemu_line().name ? host_archs_ : archs_;
}

Exit KernelCache::step(std::vector<std::string> argv, std::chrono::seconds limit,
                       const std::string& what, const std::string& err_path, const std::string& cwd,
                       const std::string& read_lock_line) {
  std::optional<CacheLock> held;
  if (!read_lock_line.empty())
    held = CacheLock::take(apt_dir(read_lock_line) + "/update.lock",
                           "update of " + read_lock_line + " lists", progress_, limits_.wait(),
                           true, true);
  Spawn s;
  s.argv = std::move(argv);
  s.cwd = cwd;
  s.stdout_path = "/dev/null";
  s.stderr_path = err_path.empty() ? "/dev/null" : err_path;
  const Exit e = run_child(s, limit);
  if (e.timed_out) {
    progress_.done();
    throw Fail(what + " took more than " + std::to_string(limit.count()) + " s: stopped");
  }
  return e;
}

Output KernelCache::apt_read(const std::string& line, std::vector<std::string> argv) {
  const CacheLock held =
      CacheLock::take(apt_dir(line) + "/update.lock", "update of " + line + " lists", progress_,
                      limits_.wait(), true, true);
  static std::atomic<unsigned> count{0};
  const std::string out = work() + "/apt." + std::to_string(count++);
  const auto o = apt_options(line);
  argv.insert(argv.end(), o.begin(), o.end());
  Spawn s;
  s.argv = std::move(argv);
  s.stdout_path = out;
  s.stderr_path = "/dev/null";
  Output r;
  r.exit = run_child(s);
  r.out = read_file(out).value_or("");
  std::error_code ec;
  fs::remove(out, ec);
  return r;
}

std::optional<apt::Stanza> KernelCache::show(const std::string& line, const std::string& package) {
  const auto st = apt::parse_stanzas(apt_read(line, {"apt-cache", "show", package}).out);
  if (st.empty()) return std::nullopt;
  return st.front();
}

void KernelCache::no_room(const std::string& what, std::int64_t need_mb) {
  const std::int64_t free = free_mb(dir_);
  if (need_mb < free) return;
  progress_.done();
  throw Fail("not enough space in " + dir_ + " for " + what + ": about " + std::to_string(need_mb) +
             " MB needed, " + std::to_string(free) + " MB free");
}

// What a line's lists need on disk, about, from the uncompressed size of
// their indices, which the Release files give: kept compressed
// (Acquire::GzipIndexes) they take about 0.4 of it, as a stock Debian keeps
// them all of it, and apt's cache of them about 0.6 more either way (6.1's
// ten architectures: 437 MB of lists, 162 MB compressed, a 227 MB cache).
// None when the Release files cannot be had; the update then says why.
std::optional<std::string> KernelCache::lists_mb(const Line& line) {
  const std::string p = work() + "/probe." + line.name;
  std::error_code ec;
  fs::create_directories(p + "/lists/partial", ec);
  if (ec) throw Fail("cannot make " + p);
  std::vector<std::string> argv = {"apt-get", "update", "-qq", "-o",
                                   "Acquire::IndexTargets::deb::Packages::DefaultEnabled=false"};
  const auto o = apt_options(line.name, p + "/lists");
  argv.insert(argv.end(), o.begin(), o.end());
  if (!step(argv, limits_.update, "apt-get update for " + line.suite + " (its Release files)",
            p + "/log")
           .ok())
    return std::nullopt;
  std::uint64_t total = 0;
  for (const auto& f : entries(p + "/lists")) {
    const std::string n = base(f);
    if (n.size() >= 7 && n.compare(n.size() - 7, 7, "Release") == 0)
      total += apt::packages_bytes(read_file(f).value_or(""), archs_of(line.name));
  }
  if (!total) return std::nullopt;
  const std::uint64_t lists = lists_compressed(line.name) ? total * 4 / 10 : total;
  return std::to_string(((lists + (total * 6 / 10)) / 1000000) + 1);
}

// Whether the line's apt keeps its lists compressed, as the system's
// configuration (or APT_CONFIG's) sets it.
bool KernelCache::lists_compressed(const std::string& line) const {
  std::vector<std::string> argv = {"apt-config"};
  const auto o = apt_options(line);
  argv.insert(argv.end(), o.begin(), o.end());
  argv.insert(argv.end(), {"shell", "ON", "Acquire::GzipIndexes/b"});
  const Output r = run(argv, limits_.update);
  return r.exit.ok() && r.out.find("ON='true'") != std::string::npos;
}

namespace {

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() > end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The package that apt-get download left in got.
std::string downloaded_deb(const std::string& got, const std::string& package) {
  std::string deb;
  for (const auto& f : entries(got))
    if (ends_with(f, ".deb")) deb = f;
  if (deb.empty()) throw Fail("apt-get download " + package + " left no package");
  return deb;
}

// The release of an image unpacked from a package: in its name under
// boot/, else its folder's name under usr/lib/modules/.
std::string release_of(const std::string& image) {
  const std::string fname = base(image);
  if (image.rfind("boot/", 0) == 0 && fname.size() > 8) return fname.substr(8);
  return fs::path(image).parent_path().filename().string();
}

// The device tree dtb under root, which the package must hold.
std::string device_tree_in(const std::string& root, const std::string& dtb,
                           const std::string& package) {
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none);
       it != fs::recursive_directory_iterator(); ++it) {
    std::string path = it->path().string();
    if (it->is_regular_file() && path.size() > dtb.size() + 1 &&
        path.compare(path.size() - dtb.size() - 1, dtb.size() + 1, "/" + dtb) == 0)
      return path;
  }
  throw Fail("no device tree " + dtb + " in " + package);
}

// Moved into place whole: a later run trusts only a finished image.
void store_kernel(const std::string& dir, const std::string& image, const std::string& target,
                  const std::string& tree, const std::string& dtb) {
  const std::string staged = dir + ".new";
  std::error_code ec;
  fs::remove_all(staged, ec);
  fs::create_directories(staged, ec);
  if (!ec) fs::rename(image, staged + "/" + target, ec);
  if (!ec && !tree.empty()) fs::rename(tree, staged + "/" + base(dtb), ec);
  if (!ec) fs::remove_all(dir, ec);
  if (!ec) fs::rename(staged, dir, ec);
  if (ec) throw Fail("cannot store the kernel in " + dir);
}

}  // namespace

// The line's sources: its suite, and for a release its updates and
// security suites too.
std::string KernelCache::sources_of(const Line& line) const {
  const std::string key = "[signed-by=" + std::string(debian_keyring) + "] ";
  std::string sources = "deb " + key + main_uri_ + " " + line.suite + " main\n";
  if (line.suite.find('-') == std::string::npos) {
    sources += "deb " + key + main_uri_ + " " + line.suite + "-updates main\n";
    if (!security_uri_.empty())
      sources += "deb " + key + security_uri_ + " " + line.suite + "-security main\n";
  }
  return sources;
}

// Lists younger than a day are new enough, unless they lack an
// architecture; a failed update keeps the old.
bool KernelCache::lists_stale(const std::string& apt) const {
  std::vector<std::string> sorted_archs = archs_of(base(apt));
  std::sort(sorted_archs.begin(), sorted_archs.end());
  bool fresh = false;
  for (const auto& f : entries(apt + "/lists"))
    if (base(f).find("_Packages") != std::string::npos && younger_than(f, 1440min)) fresh = true;
  std::istringstream w(read_file(apt + "/architectures").value_or(""));
  std::vector<std::string> had{std::istream_iterator<std::string>(w), {}};
  std::sort(had.begin(), had.end());
  return !fresh || had != sorted_archs;
}

// apt-get update of the line's lists, where there is room for them; where
// it fails, older lists are used if there are some.
void KernelCache::update_lists(const Line& line) {
  const std::string a = apt_dir(line.name);
  progress_.show("update " + line.name + " (" + line.suite + ") package lists");
  if (const auto need = lists_mb(line)) {
    const std::uint64_t have_kb = disk_kb(a + "/lists") + disk_kb(a + "/cache/pkgcache.bin");
    const auto have = static_cast<std::int64_t>((have_kb + 1023) / 1024);
    no_room("the " + line.name + " package lists", std::stoll(*need) - have);
  }
  std::vector<std::string> argv = {"apt-get", "update", "-qq"};
  const auto o = apt_options(line.name);
  argv.insert(argv.end(), o.begin(), o.end());
  if (!step(argv, limits_.update, "apt-get update for " + line.suite, a + "/update.log").ok()) {
    bool any = false;
    for (const auto& f : entries(a + "/lists"))
      if (base(f).find("_Packages") != std::string::npos) any = true;
    if (!any)
      throw Fail("apt-get update for " + line.suite + " failed: " + last_error(a + "/update.log"));
    progress_.say("apt-get update for " + line.suite + " failed; using its older lists");
  }
  // A mirror may lack one architecture's index: asked once a day, then.
  std::string archs;
  for (const auto& x : archs_of(line.name)) archs += " " + x;
  write_text(a + "/architectures", archs + "\n");
}

// apt's cache of the lists, built here once (policy is the cheapest read
// that builds it): the reads after it are quick.
void KernelCache::build_apt_cache(const Line& line) {
  const std::string a = apt_dir(line.name);
  std::vector<std::string> argv = {"apt-cache", "policy"};
  const auto o = apt_options(line.name);
  argv.insert(argv.end(), o.begin(), o.end());
  if (!step(argv, limits_.cache, "apt-cache on the " + line.name + " lists", a + "/cache.log")
           .ok()) {
    const auto log = file_lines(a + "/cache.log");
    throw Fail("apt-cache cannot read the " + line.name +
               " lists: " + (log.empty() ? "" : log.back()));
  }
}

void KernelCache::setup_line(const Line& line) {
  const std::string a = apt_dir(line.name);
  std::error_code ec;
  for (const char* sub : {"/lists/partial", "/cache/archives/partial", "/none"}) {
    fs::create_directories(a + sub, ec);
    if (ec) throw Fail("cannot make " + a);
  }
  const std::string sources = sources_of(line);
  const std::string what = "update of " + line.name + " lists";
  // Most runs find the lists whole, fresh and read into apt's cache (the
  // ready mark): seeing that takes only a shared lock, so that many runs
  // starting at once do not queue for it.
  {
    const CacheLock shared =
        CacheLock::take(a + "/update.lock", what, progress_, limits_.wait(), true);
    if (fs::exists(a + "/ready") && read_file(a + "/sources.list") == sources && !lists_stale(a))
      return;
  }
  // Held while the lists are checked, updated and read into apt's cache:
  // other runs read them only when whole.
  const CacheLock held = CacheLock::take(a + "/update.lock", what, progress_, limits_.wait());
  fs::remove(a + "/ready", ec);
  // Rewritten only when it changes: a newer file makes apt rebuild its cache.
  if (read_file(a + "/sources.list") != sources) write_text(a + "/sources.list", sources);
  if (lists_stale(a)) update_lists(line);
  build_apt_cache(line);
  write_text(a + "/ready", "");
}

std::map<std::string, std::vector<apt::Build>> KernelCache::meta_builds(
    const std::string& line, const std::vector<std::string>& flavours) {
  std::map<std::string, std::vector<apt::Build>> out;
  // Which flavour of the targets each meta package of an architecture is.
  std::map<std::string, std::string> flavour_of;
  std::vector<std::string> argv = {"apt-cache", "show"};
  for (const auto& f : flavours) {
    out[f];
    const std::string arch = arch_of(f), meta = "linux-image-" + f.substr(0, f.find(':'));
    if (!flavour_of.emplace(cat({meta, " ", arch}), f).second) continue;
    argv.push_back(arch == "amd64" ? meta : cat({meta, ":", arch}));
  }
  for (const auto& s : apt::parse_stanzas(apt_read(line, argv).out)) {
    const auto f = flavour_of.find(apt::field(s, "Package") + " " + apt::field(s, "Architecture"));
    if (f == flavour_of.end()) continue;
    if (auto b = apt::meta_build(s)) out[f->second].push_back(*b);
  }
  // A flavour asked for twice has the same builds.
  for (const auto& f : flavours) {
    const std::string arch = arch_of(f), meta = "linux-image-" + f.substr(0, f.find(':'));
    out[f] = out[flavour_of[cat({meta, " ", arch})]];
  }
  return out;
}

std::vector<apt::Build> KernelCache::older_builds(const std::string& line,
                                                  const std::string& flavour,
                                                  const std::vector<apt::Build>& meta) {
  const std::string arch = arch_of(flavour), q = arch == "amd64" ? "" : ":" + arch;
  const std::string deb_flavour = flavour.substr(0, flavour.find(':'));
  std::vector<std::string> argv = {"apt-cache", "show"};
  // Read once a line: every walk back of the line's pairs needs them.
  auto known = image_names_.find(line);
  if (known == image_names_.end())
    known =
        image_names_.emplace(line, apt_read(line, {"apt-cache", "pkgnames", "linux-image-"}).out)
            .first;
  std::istringstream names(known->second);
  std::string n;
  while (std::getline(names, n))
    if (apt::is_image_of(n, deb_flavour)) argv.push_back(n + q);
  if (argv.size() == 2) return {};
  return apt::builds_newest_first(apt::parse_stanzas(apt_read(line, argv).out), meta);
}

std::string KernelCache::stored(const std::string& dir, const std::string& dtb) {
  for (const auto& f : entries(dir)) {
    const std::string n = base(f);
    if (n.rfind("vmlinu", 0) != 0 || n.size() < 8 || (n[6] != 'x' && n[6] != 'z') || n[7] != '-')
      continue;
    if (!fs::is_regular_file(f)) return "";
    if (!dtb.empty() && !fs::is_regular_file(dir + "/" + base(dtb))) return "";
    return f;
  }
  return "";
}

// The packages that may hold a build's image, with their sizes: the image
// package, then the packages of the same build that it depends on
// (linux-binary-* from 7.x), smallest first.
std::vector<std::pair<long long, std::string>> KernelCache::image_packages(const std::string& line,
                                                                           const std::string& pkg,
                                                                           const std::string& ver,
                                                                           const std::string& q) {
  const auto main = show(line, pkg + "=" + ver);
  std::vector<std::pair<long long, std::string>> parts;
  for (const auto& p : apt::pinned_depends(main ? apt::field(*main, "Depends") : "", ver)) {
    const auto s = show(line, cat({p, q, "=", ver}));
    parts.emplace_back(s ? number(apt::field(*s, "Size")) : 0, cat({p, q}));
  }
  std::sort(parts.begin(), parts.end());
  std::vector<std::pair<long long, std::string>> tries = {
      {main ? number(apt::field(*main, "Size")) : 0, pkg}};
  tries.insert(tries.end(), parts.begin(), parts.end());
  return tries;
}

// Downloads one package of a build into a fresh got (n of total, for
// progress); gives the error line where apt-get download fails.
std::optional<std::string> KernelCache::download_part(int n, int total, const std::string& line,
                                                      const std::string& p, const std::string& ver,
                                                      long long size, const std::string& got) {
  remove_all(got);
  std::error_code ec;
  fs::create_directories(got + "/root", ec);
  if (ec) throw Fail("cannot make " + got);
  // The package, and the image out of it, which is at most about as big.
  no_room(cat({p, " ", ver}), (2 * size / 1000000) + 1);
  progress_.show("fetch " + std::to_string(n) + "/" + std::to_string(total) + " " + p + " " +
                 std::to_string(size / 1000000) + " MB");
  std::vector<std::string> argv = {"apt-get", "download", "-q", cat({p, "=", ver})};
  const auto o = apt_options(line);
  argv.insert(argv.end(), o.begin(), o.end());
  if (!step(argv, limits_.download, cat({"apt-get download ", p, " ", ver}), got + "/log", got,
            line)
           .ok())
    return last_error(got + "/log");
  return std::nullopt;
}

// The image (and device tree) out of the package downloaded into got,
// unpacked under got/root: the image's path there, or "" where it has none.
std::string KernelCache::unpack_image(const std::string& got, const std::string& p,
                                      const std::string& ver, const std::string& file,
                                      const std::string& dtb) const {
  const std::string deb = downloaded_deb(got, p);
  std::vector<std::string> patterns = {"./boot/" + file + "-*", "./usr/lib/modules/*/vmlinu[xz]"};
  if (!dtb.empty()) patterns.push_back("./usr/lib/linux-image-*/" + dtb);
  std::vector<std::string> written;
  try {
    written = deb::unpack(deb, got + "/root", patterns,
                          std::chrono::steady_clock::now() + limits_.unpack);
  } catch (const deb::Timeout&) {
    throw Fail(cat({"unpacking ", p, " ", ver, " took more than ",
                    std::to_string(limits_.unpack.count()), " s: stopped"}));
  } catch (const deb::Error& e) {
    throw Fail(cat({"unpacking ", p, " ", ver, " failed: ", e.what()}));
  }
  // From 7.x the image is usr/lib/modules/RELEASE/vmlinuz, an ELF
  // vmlinux or not.
  for (const auto& w : written)
    if (base(w).rfind("vmlinu", 0) == 0 && fs::is_regular_file(cat({got, "/root/", w}))) return w;
  return "";
}

KernelCache::Version KernelCache::fetch_version(int n, int total, const std::string& line,
                                                const std::string& pkg, const std::string& ver,
                                                const std::string& q, const std::string& dtb,
                                                const std::string& flavour, std::string& image) {
  const std::string plain = pkg.substr(0, pkg.find(':'));
  const std::string name = folder_name(plain, ver, flavour);
  const std::string dir = dir_ + "/kernels/" + name;
  // The image stored, with the device tree where the machine needs one.
  image = stored(dir, dtb);
  if (!image.empty()) return {true, ""};
  // One run fetches a kernel; the others wait and take what it stored.
  // Its lock goes with it, and what it left half-done is redone.  Runs of
  // the tool before the locks moved to locks/ lock the file beside the
  // folder: that one is taken too while it is there.
  const std::string what = "fetch of " + plain + " " + ver;
  const CacheLock held =
      CacheLock::take(dir_ + "/locks/" + name + ".lock", what, progress_, limits_.wait());
  std::optional<CacheLock> legacy;
  if (::access((dir + ".lock").c_str(), F_OK) == 0)
    legacy = CacheLock::take(dir + ".lock", what, progress_, limits_.wait());
  image = stored(dir, dtb);
  if (!image.empty()) return {true, ""};
  // A version the pool lacked is not asked for again for a day.
  if (younger_than(dir + ".missing", 1440min))
    return {false, trim_end(read_file(dir + ".missing").value_or(""))};
  const std::string got = work() + "/fetch." + std::to_string(n);
  const Target* const t = targets_.target_of_flavour(flavour);
  if (!t || !t->debian) throw Fail("no target has the Debian kernel flavour " + flavour);
  const std::string file = t->debian->file;
  std::string found;
  for (const auto& [size, p] : image_packages(line, pkg, ver, q)) {
    if (const auto error = download_part(n, total, line, p, ver, size, got)) {
      if (error->find(" 404 ") != std::string::npos) write_text(dir + ".missing", *error + "\n");
      return {false, *error};
    }
    found = unpack_image(got, p, ver, file, dtb);
    if (!found.empty()) break;
  }
  if (found.empty()) throw Fail("no kernel image in " + pkg + " or the packages it depends on");
  // Named as the target's packages name it up to 6.x.
  const std::string target = file + "-" + release_of(found);
  const std::string tree =
      dtb.empty() ? "" : device_tree_in(got + "/root/usr/lib", dtb, pkg + " " + ver);
  store_kernel(dir, got + "/root/" + found, target, tree, dtb);
  remove_all(got);
  image = dir + "/" + target;
  return {true, ""};
}

Fetched KernelCache::fetch(int n, int total, const std::string& line, const std::string& flavour,
                           const std::vector<apt::Build>& builds) {
  const std::string arch = arch_of(flavour), q = arch == "amd64" ? "" : ":" + arch;
  const std::string meta = "linux-image-" + flavour.substr(0, flavour.find(':')) + q;
  const Machine* m = targets_.machine_of_flavour(flavour);
  const std::string dtb = m ? m->dtb : "";
  std::string newest, newest_error, error;
  int passed = 0;
  // The meta package's builds, then, past them, every older one.
  std::vector<apt::Build> list = builds;
  for (int round = 0; round < 2; round++) {
    if (round == 1) list = older_builds(line, flavour, builds);
    for (const auto& b : list) {
      std::string image;
      const Version v =
          fetch_version(n, total, line, b.package + q, b.version, q, dtb, flavour, image);
      if (v.ok) {
        if (!newest.empty())
          progress_.say(cat({newest, ": ", newest_error, "; took ", b.package, q, " ", b.version,
                             ", ", std::to_string(passed), " newer build(s) passed over"}));
        return {image, ""};
      }
      error = v.error;
      if (newest.empty()) {
        newest = cat({b.package, q, " ", b.version});
        newest_error = error;
      }
      passed++;
      // Only a file the pool lacks sends it to an older build: any other
      // failure would be the same for them all.
      if (error.find(" 404 ") == std::string::npos) round = 2;
      if (round == 2) break;
    }
  }
  // That pair gives no verdict; the others still run.
  Fetched f{"", "no version of " + meta + " could be fetched: " + error};
  progress_.say(f.nofetch);
  return f;
}

// The candidate version of a package in the first of the lines that has
// one, and that line.
std::pair<std::string, std::string> KernelCache::candidate(const std::string& package,
                                                           const std::vector<std::string>& lines) {
  std::string ver, line;
  for (const auto& l : lines) {
    std::istringstream policy(apt_read(l, {"apt-cache", "policy", package}).out);
    std::string text;
    ver.clear();
    while (std::getline(policy, text)) {
      const auto at = text.find("Candidate: ");
      if (at != std::string::npos) {
        ver = trim_end(text.substr(at + 11));
        break;
      }
    }
    line = l;
    if (!ver.empty() && ver != "(none)") break;
  }
  if (ver.empty() || ver == "(none)")
    throw Fail("no package " + package + " in the lists of " + join(lines));
  return {ver, line};
}

// apt-get download of a package into a fresh got.
void KernelCache::download_package(const std::string& package, const std::string& ver,
                                   const std::string& line, long long size,
                                   const std::string& got) {
  std::error_code ec;
  fs::create_directories(got, ec);
  if (ec) throw Fail("cannot make " + got);
  progress_.show("fetch " + package + " " + ver + " " + std::to_string(size / 1000000) + " MB");
  std::vector<std::string> argv = {"apt-get", "download", "-q", package + "=" + ver};
  const auto o = apt_options(line);
  argv.insert(argv.end(), o.begin(), o.end());
  if (!step(argv, limits_.download, "apt-get download " + package + " " + ver, got + "/log", got,
            line)
           .ok())
    throw Fail("apt-get download " + package + " " + ver + " failed: " + last_error(got + "/log"));
}

// Every file of the package into staged.
void KernelCache::unpack_whole(const std::string& deb, const std::string& staged,
                               const std::string& package) const {
  std::error_code ec;
  try {
    fs::create_directories(staged, ec);
    deb::unpack(deb, staged, {}, std::chrono::steady_clock::now() + limits_.unpack);
  } catch (const deb::Timeout&) {
    throw Fail("unpacking " + package + " took more than " +
               std::to_string(limits_.unpack.count()) + " s: stopped");
  } catch (const deb::Error& e) {
    throw Fail("cannot unpack " + package + ": " + e.what());
  }
}

std::string KernelCache::unpack_package(const std::string& package,
                                        const std::vector<std::string>& lines) {
  const auto [ver, line] = candidate(package, lines);
  std::string name = package.substr(0, package.find(':'));
  if (name != package) name += "_" + package.substr(package.find(':') + 1);
  std::string dir = dir_ + "/packages/" + folder_name(name, ver);
  if (fs::exists(dir + "/.whole")) return dir;
  std::error_code ec;
  fs::create_directories(dir_ + "/packages", ec);
  if (ec) throw Fail("cannot make " + dir_ + "/packages");
  const std::string what = "fetch of " + package + " " + ver;
  const CacheLock held =
      CacheLock::take(dir_ + "/locks/" + base(dir) + ".lock", what, progress_, limits_.wait());
  std::optional<CacheLock> legacy;
  if (::access((dir + ".lock").c_str(), F_OK) == 0)
    legacy = CacheLock::take(dir + ".lock", what, progress_, limits_.wait());
  if (fs::exists(dir + "/.whole")) return dir;
  const auto s = show(line, package + "=" + ver);
  const long long size = s ? number(apt::field(*s, "Size")) : 0;
  const long long installed = s ? number(apt::field(*s, "Installed-Size")) : 0;
  no_room(package + " " + ver, (size / 1000000) + (installed / 1000) + 1);
  const std::string got = work() + "/unpack", staged = dir + ".new";
  remove_all(got);
  remove_all(staged);
  download_package(package, ver, line, size, got);
  unpack_whole(downloaded_deb(got, package), staged, package);
  write_text(staged + "/.whole", "");
  fs::remove_all(dir, ec);
  if (!ec) fs::rename(staged, dir, ec);
  if (ec) throw Fail("cannot store the package in " + dir);
  remove_all(got);
  return dir;
}

// apt-get download of the packages, each of its own version, into a fresh
// got; apt checks each against the lists' hashes.
void KernelCache::download_all(const std::string& line, const std::vector<std::string>& packages,
                               const std::string& what, const std::string& got) {
  std::error_code ec;
  fs::create_directories(got, ec);
  if (ec) throw Fail("cannot make " + got);
  progress_.show("fetch " + what + ": " + join(packages));
  std::vector<std::string> argv = {"apt-get", "download", "-q"};
  for (const auto& p : packages) argv.push_back(p + "=" + candidate(p, {line}).first);
  const auto o = apt_options(line);
  argv.insert(argv.end(), o.begin(), o.end());
  if (!step(argv, limits_.download, "apt-get download of " + what, got + "/log", got, line).ok())
    throw Fail("apt-get download of " + what + " failed: " + last_error(got + "/log"));
}

std::string KernelCache::unpack_staged(const std::string& line,
                                       const std::vector<std::string>& packages,
                                       const std::string& what, const std::string& scratch,
                                       const std::string& dir) {
  long long need = 0;
  for (const auto& p : packages)
    if (const auto s = show(line, p))
      need += number(apt::field(*s, "Size")) / 1000 + number(apt::field(*s, "Installed-Size"));
  no_room(what, (need / 1000) + 1);
  const std::string got = work() + "/" + scratch;
  std::string staged = dir + ".new";
  remove_all(got);
  remove_all(staged);
  download_all(line, packages, what, got);
  for (const auto& f : entries(got))
    if (ends_with(f, ".deb")) unpack_whole(f, staged, base(f));
  return staged;
}

void KernelCache::store_staged(const std::string& dir, const std::vector<std::string>& packages,
                               const std::string& scratch, const std::string& what) {
  const std::string staged = dir + ".new";
  write_text(staged + "/packages", join(packages, "\n") + "\n");
  write_text(staged + "/.whole", "");
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ec) fs::rename(staged, dir, ec);
  if (ec) throw Fail("cannot store " + what + " in " + dir);
  remove_all(work() + "/" + scratch);
  progress_.done();
}

std::string KernelCache::unpack_qemu(const std::vector<std::string>& packages) {
  const Line& line = qemu_line();
  setup_line(line);
  // Named by the version of the first, which its parts pin.
  const std::string ver = candidate(packages.front(), {line.name}).first;
  std::string dir = dir_ + "/qemu/" + folder_name("qemu", ver);
  if (fs::exists(dir + "/.whole")) return dir;
  std::error_code ec;
  fs::create_directories(dir_ + "/qemu", ec);
  if (ec) throw Fail("cannot make " + dir_ + "/qemu");
  const CacheLock held = CacheLock::take(dir_ + "/locks/" + base(dir) + ".lock",
                                         "fetch of qemu " + ver, progress_, limits_.wait());
  if (fs::exists(dir + "/.whole")) return dir;
  const auto all =
      apt::qemu_packages(packages, [&](const std::string& p) { return show(line.name, p); });
  const std::string staged = unpack_staged(line.name, all, "qemu " + ver, "qemu", dir);
  on_own_libraries(staged);
  write_text(staged + "/version", ver + "\n");
  store_staged(dir, all, "qemu", "qemu");
  return dir;
}

std::string KernelCache::unpack_toolchain(const Target& target) {
  if (!target.compiler)
    throw Fail("target " + target.name + " builds with the system's " + target.triplet + "-gcc");
  const Compiler& c = *target.compiler;
  const Line* line = nullptr;
  for (const Line& l : lines())
    if (l.suite == c.suite) line = &l;
  if (!line) throw Fail(target.path + ": build.compiler.suite: no line of the cache is " + c.suite);
  std::string dir = c.dir(dir_, target.name);
  if (fs::exists(dir + "/.whole")) return dir;
  setup_line(*line);
  std::error_code ec;
  fs::create_directories(dir_ + "/toolchains", ec);
  if (ec) throw Fail("cannot make " + dir_ + "/toolchains");
  const std::string what = c.suite + "'s gcc " + c.version + " for " + target.name;
  const CacheLock held = CacheLock::take(dir_ + "/locks/" + base(dir) + ".lock", "fetch of " + what,
                                         progress_, limits_.wait());
  if (fs::exists(dir + "/.whole")) return dir;
  const std::string gxx = "g++-" + c.version + "-" + target.triplet;
  const auto all = apt::cross_packages({gxx}, target.triplet, target.compiler_package,
                                       [&](const std::string& p) { return show(line->name, p); });
  if (all.empty()) {
    // apt-get update only warns where it fetched nothing.
    const auto have = lines_with_lists();
    const bool lists = std::find(have.begin(), have.end(), line->name) != have.end();
    const auto log = file_lines(apt_dir(line->name) + "/update.log");
    if (!lists)
      throw Fail("cannot fetch " + what + ": no " + line->name + " (" + c.suite + ") lists" +
                 (log.empty() ? "" : ": " + log.front()));
    throw Fail("no package " + gxx + " in the lists of " + line->name);
  }
  const std::string staged = unpack_staged(line->name, all, what, "toolchain", dir);
  // The libc's linker scripts name its libraries by the path they are
  // installed at, where the system's own cross libc is: by name, ld finds
  // them beside the script.
  const std::string libs = "/usr/" + target.triplet + "/lib/";
  for (const auto& f : entries(staged + libs)) {
    if (!ends_with(f, ".so") || fs::is_symlink(f) || !fs::is_regular_file(f)) continue;
    std::string text = read_file(f).value_or("");
    if (text.find("GNU ld script") == std::string::npos) continue;
    for (auto at = text.find(libs); at != std::string::npos; at = text.find(libs, at))
      text.erase(at, libs.size());
    write_text(f, text);
  }
  // gcc looks for as and ld beside its own TRIPLET folder: the system's.
  fs::create_directories(staged + "/usr/" + target.triplet, ec);
  fs::create_symlink("/usr/" + target.triplet + "/bin", staged + "/usr/" + target.triplet + "/bin",
                     ec);
  if (ec) throw Fail("cannot link the system's binutils into " + staged);
  store_staged(dir, all, "toolchain", "the toolchain");
  return dir;
}

// The newest X.Y the lists name (a line's lists may carry more than
// one).  Not pkgnames: with this many architectures, apt 2.6 gives no
// name for that prefix.
std::string KernelCache::source_package(const std::string& line) {
  static const char* const pattern = "^linux-source-[0-9]+\\.[0-9]+$";
  static const std::regex source_package(pattern);
  std::string package;
  for (const auto& l :
       split(apt_read(line, {"apt-cache", "search", "--names-only", pattern}).out, '\n')) {
    const std::string name = l.substr(0, l.find(' '));
    if (std::regex_match(name, source_package) &&
        (package.empty() || apt::version_compare(name.substr(13), package.substr(13)) > 0))
      package = name;
  }
  if (package.empty()) throw Fail("the " + line + " lists ship no linux-source-X.Y package");
  return package;
}

// What the tarball holds, in bytes, as xz's index gives it.
long long KernelCache::tarball_bytes(const std::string& tarball) const {
  Spawn xz;
  xz.argv = {"xz", "--robot", "--list", tarball};
  xz.stdout_path = work() + "/xz-list";
  xz.stderr_path = "/dev/null";
  if (!run_child(xz).ok()) throw Fail("xz cannot read " + tarball + " (apt-get install xz-utils)");
  long long bytes = 0;
  for (const auto& l : file_lines(xz.stdout_path)) {
    std::istringstream w(l);
    std::string kind, streams, blocks, packed;
    if (w >> kind >> streams >> blocks >> packed >> bytes && kind == "totals") break;
    bytes = 0;
  }
  return bytes;
}

// The tarball unpacked into the run's work folder: the folder of its tree.
std::string KernelCache::unpack_source(const std::string& tarball, const std::string& package,
                                       const std::string& version, long long bytes,
                                       const std::string& log) {
  const std::string made = work() + "/src";
  remove_all(made);
  std::error_code ec;
  fs::create_directories(made, ec);
  if (ec) throw Fail("cannot make " + made);
  progress_.show("unpack " + package + " " + version + " " + std::to_string(bytes / 1000000) +
                 " MB into a git repository");
  if (!step({"tar", "-xf", tarball, "-C", made}, limits_.unpack, "unpacking " + tarball, log).ok())
    throw Fail("cannot unpack " + tarball + ": " + last_error(log));
  std::string top = made + "/" + package;
  if (!fs::is_regular_file(top + "/Makefile"))
    throw Fail(tarball + " holds no " + package + "/Makefile");
  return top;
}

// The tree as one commit on branch main.
void KernelCache::commit_tree(const std::string& top, const std::string& package,
                              const std::string& version, const std::string& log) {
  // -f: Debian's top-level .gitignore ignores every top-level file; no gc,
  // which would go on in the background after the folder is renamed.
  const std::vector<std::string> git = {
      "git", "-C", top, "-c", "gc.auto=0", "-c", "user.name=dkc", "-c", "user.email=dkc@invalid"};
  auto git_step = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = git;
    argv.insert(argv.end(), args.begin(), args.end());
    if (!step(argv, limits_.unpack, "git " + args[0] + " in " + top, log).ok())
      throw Fail("git " + args[0] + " failed in " + top + ": " + last_error(log));
  };
  if (!have_program("git")) throw Fail("git not found (apt-get install git)");
  git_step({"init", "-q", "-b", "main"});
  git_step({"add", "-f", "-A"});
  git_step({"commit", "-q", "-m", "Debian's " + package + " " + version});
}

std::string KernelCache::source_tree(const std::string& line) {
  const std::string package = source_package(line);
  const std::string unpacked = unpack_package(package, {line});
  const std::string tarball = unpacked + "/usr/src/" + package + ".tar.xz";
  if (!fs::is_regular_file(tarball))
    throw Fail(package + " holds no usr/src/" + package + ".tar.xz");
  const std::string version = base(unpacked).substr(package.size() + 1);
  std::string tree = dir_ + "/src/" + package + "_" + version;
  if (fs::is_directory(tree)) return tree;

  // Made in the run's work folder and named only when whole, under a lock,
  // so that a run that sees the folder may trust it.
  std::error_code ec;
  fs::create_directories(dir_ + "/src", ec);
  if (ec) throw Fail("cannot make " + dir_ + "/src");
  const CacheLock held =
      CacheLock::take(dir_ + "/locks/src-" + base(tree) + ".lock",
                      "unpack of " + package + " " + version, progress_, limits_.wait());
  if (fs::is_directory(tree)) return tree;
  // The tree takes its tarball's size, and git's copy of every file about
  // half as much again.
  const long long bytes = tarball_bytes(tarball);
  no_room(package + " " + version + " unpacked", (bytes / 1000000 * 3 / 2) + 1);
  const std::string log = work() + "/src.log";
  const std::string top = unpack_source(tarball, package, version, bytes, log);
  commit_tree(top, package, version, log);
  fs::rename(top, tree, ec);
  if (ec) throw Fail("cannot store the tree in " + tree + ": " + ec.message());
  remove_all(work() + "/src");
  progress_.done();
  return tree;
}

void KernelCache::drop(const std::string& path, std::string& out) {
  const std::uint64_t kb = disk_kb(path);
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) throw Fail("cannot remove " + path);
  freed_kb_ += kb;
  out += "removed " + path.substr(dir_.size() + 1) + " (" + mb1(kb) + " MB)\n";
}

// The lines whose package lists the cache holds.
std::vector<std::string> KernelCache::lines_with_lists() const {
  std::vector<std::string> have_lists;
  for (const Line& l : lines())
    for (const auto& f : entries(apt_dir(l.name) + "/lists"))
      if (base(f).find("_Packages") != std::string::npos) {
        have_lists.push_back(l.name);
        break;
      }
  if (have_lists.empty())
    throw Fail("no package lists in " + dir_ + " to prune against: run kernel-matrix first");
  return have_lists;
}

// What each pair boots: the newest build of its lists that the cache
// holds, as the folder its image is kept in.  Older ones go, and so do
// builds that the lists no longer name.  The older builds are read only
// where no build the meta package names is held.
std::set<std::string> KernelCache::kernels_to_keep(const std::vector<std::string>& have_lists) {
  std::set<std::string> keep;
  for (const auto& l : have_lists) {
    const auto metas = meta_builds(l, flavours_);
    for (const auto& f : flavours_) {
      const auto& builds = metas.at(f);
      if (builds.empty()) continue;
      auto held = [&](const std::vector<apt::Build>& list) {
        for (const auto& b : list) {
          const std::string name = folder_name(b.package, b.version, f);
          if (!stored(dir_ + "/kernels/" + name, "").empty()) {
            keep.insert(name);
            return true;
          }
        }
        return false;
      };
      if (!held(builds)) held(older_builds(l, f, builds));
    }
  }
  return keep;
}

// The locks of a kernel's folder, where no run holds them, taken: the
// folder may go while they are held.
std::optional<KernelCache::FolderLocks> KernelCache::free_to_drop(const std::string& name) const {
  auto lock = CacheLock::try_take(dir_ + "/locks/" + name + ".lock");
  if (!lock) return std::nullopt;
  const std::string legacy_path = dir_ + "/kernels/" + name + ".lock";
  std::optional<CacheLock> legacy;
  if (::access(legacy_path.c_str(), F_OK) == 0) {
    legacy = CacheLock::try_take(legacy_path, false, false);
    if (!legacy) return std::nullopt;
  }
  return std::make_pair(std::move(*lock), std::move(legacy));
}

void KernelCache::prune_kernels(const std::set<std::string>& keep, std::string& out) {
  for (const auto& d : entries(dir_ + "/kernels")) {
    const std::string name = base(d);
    if (ends_with(name, ".lock")) {
      // An earlier run's lock beside a folder: locks live in locks/ now.
      if (auto l = CacheLock::try_take(d, false, false)) fs::remove(d);
      continue;
    }
    if (ends_with(name, ".new")) {
      if (free_to_drop(name.substr(0, name.size() - 4))) drop(d, out);
      continue;
    }
    // Not asked for again for a day, either way.
    if (ends_with(name, ".missing")) {
      if (!younger_than(d, 1440min)) drop(d, out);
      continue;
    }
    if (keep.count(name)) continue;
    // Another run may be fetching it under a newer list.
    if (auto held = free_to_drop(name)) drop(d, out);
  }
}

// Locks of kernels and packages that are gone.
void KernelCache::prune_locks() const {
  for (const auto& l : entries(dir_ + "/locks")) {
    const std::string name = base(l);
    if (name.size() < 6) continue;
    const std::string stem = name.substr(0, name.size() - 5);
    if (fs::exists(dir_ + "/kernels/" + stem) || fs::exists(dir_ + "/packages/" + stem)) continue;
    if (auto held = CacheLock::try_take(l, false, false)) fs::remove(l);
  }
}

// Inflated kernels of no image kept (they are made again in a second
// when needed), and pieces that a killed runner left.
void KernelCache::prune_pvh(std::string& out) {
  std::set<std::string> sums;
  for (const auto& d : entries(dir_ + "/kernels"))
    for (const auto& f : entries(d))
      if (fs::is_regular_file(f)) {
        Stop::run().check();
        try {
          sums.insert(sha256_of(f));
        } catch (const std::runtime_error&) {  // NOLINT(bugprone-empty-catch)
          // Unreadable: its inflated kernel goes, and is made again if needed.
        }
      }
  for (const auto& f : entries(dir_ + "/pvh")) {
    if (!fs::is_regular_file(f)) continue;
    const std::string name = base(f), sum = name.substr(0, name.find('.'));
    const auto elf = name.find(".elf.");
    if (elf != std::string::npos) {
      const std::string pid = name.substr(elf + 5);
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos ||
          ::kill(static_cast<pid_t>(number(pid)), 0) != 0)
        drop(f, out);
    } else if (!sums.count(sum)) {
      drop(f, out);
    }
  }
}

// apt's packages and half-fetched files; with all, the lists and apt's
// cache of them, unless another run is updating them.
void KernelCache::prune_apt(bool all, std::string& out) {
  for (const auto& a : entries(dir_ + "/apt")) {
    if (!fs::is_directory(a)) continue;
    const auto held = CacheLock::try_take(a + "/update.lock");
    if (!held) {
      out += "kept " + a.substr(dir_.size() + 1) + ": another run is updating it\n";
      continue;
    }
    for (const char* sub : {"/cache/archives", "/cache/archives/partial", "/lists/partial"})
      for (const auto& f : entries(a + sub)) {
        const bool deb = ends_with(f, ".deb");
        if (fs::is_regular_file(f) && (deb || std::string(sub) != "/cache/archives")) drop(f, out);
      }
    if (all) {
      std::error_code ec;
      fs::remove(a + "/ready", ec);
      for (const char* sub : {"/lists", "/cache", "/architectures"})
        if (fs::exists(a + sub)) drop(a + sub, out);
    }
  }
}

void KernelCache::prune(bool all, std::string& out) {
  for (const auto& d : dead_work_folders(dir_, work())) drop(d, out);
  const std::set<std::string> keep = kernels_to_keep(lines_with_lists());
  prune_kernels(keep, out);
  prune_locks();
  prune_pvh(out);
  prune_apt(all, out);
  out += "freed " + mb1(freed_kb_) + " MB; the cache holds " +
         std::to_string((disk_kb(dir_) + 1023) / 1024) + " MB\n";
}

}  // namespace dkc
