// SPDX-License-Identifier: GPL-2.0-or-later
#include "vm/builds.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/digest.hpp"
#include "base/sys.hpp"
#include "base/text.hpp"
#include "base/tool.hpp"
#include "targets/targets.hpp"

namespace fs = std::filesystem;

namespace dkc {

namespace {

// The first line holding what, case-insensitively where asked.
std::string line_with(const std::string& text, const std::string& what, bool any_case) {
  std::istringstream in(text);
  std::string lower_what = what;
  for (char& c : lower_what) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string line; std::getline(in, line);) {
    std::string l = line;
    if (any_case)
      for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l.find(any_case ? lower_what : what) != std::string::npos) return line;
  }
  return "";
}

std::string flags_of(const std::string& name, bool ninja) {
  std::string flags;
  if (name == "x86_64-dynamic")
    flags = "-DDKC_TARGET=x86_64 -DDKC_STATIC=OFF";
  else if (name.find('/') == std::string::npos && name.rfind('.', 0) != 0)
    flags = "-DDKC_TARGET=" + name + " -DDKC_STATIC=ON";
  if (!flags.empty()) flags += " -DDKC_WATCH_GLOBS=OFF";
  if (ninja) flags += " -G Ninja";
  return flags;
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string read_flags(const std::string& path) { return first_line(read_file(path).value_or("")); }

// A name is checked against the targets when its folder is first configured.
void check_abi_name(const Targets& targets, const std::string& name, const std::string& dir,
                    const std::string& flags) {
  if (read_flags(dir + ".flags") == flags || name == "x86_64-dynamic" || targets.find(name)) return;
  std::string names = targets.names();
  for (char& c : names)
    if (c == ' ') c = '|';
  throw Fail("usage: tools/build-abi " + names + "|x86_64-dynamic TARGET...");
}

void make_dir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Fail("cannot make " + dir);
}

// Runs may share the folder: one build at a time.
std::optional<FileLock> lock_build(const std::string& dir) {
  std::optional<FileLock> lock;
  try {
    lock.emplace(dir + ".lock");
  } catch (const std::exception&) {
    throw Fail("cannot lock " + dir);
  }
  return lock;
}

// The flags and what the toolchain files say: CMake keeps the compiler it
// first found, so a folder whose toolchain changed is configured afresh.
std::string stamp_of(const std::string& root, const std::string& flags) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root + "/cmake/toolchains", ec))
    files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& f : files) all += f.substr(root.size()) + "\n" + read_file(f).value_or("");
  return flags + " toolchains=" + sha256(all).substr(0, 16);
}

// Configures the folder afresh, and records the flags it took.
void configure_abi(const std::string& root, const std::string& name, const std::string& dir,
                   const std::string& flags, const std::string& stamp) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  make_dir(dir);
  std::vector<std::string> cmd = {"cmake", "-S", root, "-B", dir, "-DBUILD_TESTING=OFF"};
  for (const auto& w : words(flags)) cmd.push_back(w);
  Spawn s;
  s.argv = cmd;
  s.stdout_path = dir + ".log";
  s.stderr_path = "=stdout";
  if (!Process(s).wait().ok())
    throw Fail("configuring " + name +
               " failed: " + last_line(read_file(dir + ".log").value_or("")));
  write_file_atomic(dir + ".flags", stamp + "\n");
}

std::vector<std::string> build_command(const std::string& dir,
                                       const std::vector<std::string>& cmake_targets) {
  std::vector<std::string> cmd;
  // Ninja straight away where it builds: that no-op is what each VM run pays.
  if (fs::exists(dir + "/build.ninja"))
    cmd = {"ninja", "-C", dir};
  else
    cmd = {"cmake",
           "--build",
           dir,
           "-j",
           std::to_string(std::max(1U, std::thread::hardware_concurrency())),
           "--target"};
  cmd.insert(cmd.end(), cmake_targets.begin(), cmake_targets.end());
  return cmd;
}

// Says why a build failed: a target the configuration left out, or the
// build's first error.
[[noreturn]] void build_failed(const std::string& name, const std::string& dir,
                               const std::vector<std::string>& cmake_targets) {
  // Optional targets are left out when what they need is missing; the
  // configure log says why.
  const Output help = run({"cmake", "--build", dir, "--target", "help"});
  const std::string log = read_file(dir + ".log").value_or("");
  for (const auto& t : cmake_targets) {
    std::istringstream known(help.out);
    bool found = false;
    for (std::string line; std::getline(known, line);) found |= line == "... " + t;
    if (!found) {
      const std::string why = line_with(log, t, false);
      std::string what = name + " has no target ";
      what += t;
      what += ": ";
      what += why.empty() ? "unknown target" : why;
      throw Fail(what);
    }
  }
  const std::string build_log = read_file(dir + ".build.log").value_or("");
  const std::string error = line_with(build_log, "error", true);
  throw Fail("building " + name + " failed: " + (error.empty() ? last_line(build_log) : error));
}

}  // namespace

std::string strip_of(const Target& target) {
  const std::string own = target.triplet + "-strip";
  return !target.triplet.empty() && have_program(own) ? own : "strip";
}

std::string stripped_program(const std::string& path, const std::string& strip) {
  std::error_code ec;
  const auto built = fs::last_write_time(path, ec);
  if (ec) throw std::runtime_error("cannot read " + path);
  const std::string kept = path + ".stripped";
  if (fs::last_write_time(kept, ec) == built && !ec)
    if (auto data = read_file(kept)) return *data;
  // Runs at once each strip into a file of their own and rename it into place.
  const std::string out = kept + "." + std::to_string(::getpid());
  std::optional<std::string> data;
  if (run({strip, "-o", out, path}).exit.ok()) {
    fs::last_write_time(out, built, ec);
    if (!ec) fs::rename(out, kept, ec);
    data = read_file(ec ? out : kept);
  }
  fs::remove(out, ec);
  if (!data) data = read_file(path);
  if (!data) throw std::runtime_error("cannot read " + path);
  return *data;
}

std::string tree_root(const Targets& targets) {
  return fs::weakly_canonical(fs::path(targets.dir()) / "..").string();
}

std::string build_abi(const std::string& root, const Targets& targets, const std::string& name,
                      const std::vector<std::string>& cmake_targets) {
  if (!have_program("cmake")) throw Fail("cmake not found");
  // Ninja's no-op build is what a VM run pays each time; Make is the fallback.
  const bool ninja = have_program("ninja");
  const std::string flags = flags_of(name, ninja);
  const std::string stamp = stamp_of(root, flags);
  std::string dir = root + "/build/tools/" + name;
  check_abi_name(targets, name, dir, stamp);
  make_dir(dir);
  const std::optional<FileLock> lock = lock_build(dir);
  // Read again under the lock: another run may have configured it meanwhile.
  if (!fs::exists(dir + "/CMakeCache.txt") || read_flags(dir + ".flags") != stamp)
    configure_abi(root, name, dir, flags, stamp);
  Spawn s;
  s.argv = build_command(dir, cmake_targets);
  s.stdout_path = dir + ".build.log";
  s.stderr_path = "=stdout";
  if (!Process(s).wait().ok()) build_failed(name, dir, cmake_targets);
  return dir;
}

}  // namespace dkc
