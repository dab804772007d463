// SPDX-License-Identifier: GPL-2.0-or-later
#include "kbuild.hpp"

#include <sched.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "sys.hpp"
#include "tool.hpp"

namespace fs = std::filesystem;

namespace dkc::kbuild {

namespace {

const char* const me = "build-kernel";

// A last line without a newline is still returned, and an empty text gives no lines, so a missing
// file read as "" needs no case of its own in the callers.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Each word gets a space in front, so the result can follow a colon directly, and an empty list
// adds nothing.
std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += " " + w;
  return out;
}

// The affinity mask comes first, so a run held to 4 CPUs of 64 starts 4 jobs. hardware_concurrency
// may answer 0 when it does not know, hence the last fallback of 1.
int cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// The path as the shell's "cd DIR && pwd" gives it.
std::string absolute(const std::string& path) {
  // Purely lexical: ".." is folded and symbolic links stay as written. Trailing slashes go so that
  // "linux/" and "linux" hash to the same build folder in default_out; a lone "/" is kept.
  std::string p = fs::absolute(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The first executable in PATH order wins and empty PATH entries are skipped. "" means there is
// none, and run() then compiles directly.
std::string ccache_program() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string d;
  while (std::getline(dirs, d, ':'))
    if (!d.empty() && ::access((d + "/ccache").c_str(), X_OK) == 0) return d + "/ccache";
  return "";
}

// One object carries out one request. run() first has check_request() fill the target, source,
// configuration and compiler prefix, then chooses and locks the output folder, starts the log,
// configures, and calls make through kmake(). The members are filled in that order, and kmake()
// reads most of them, so it may be called only once src_, out_, log_ and target_ are set.
class Build {
 public:
  // Both arguments are kept by reference and must outlive the object.
  Build(const Targets& targets, const Request& r) : targets_(targets), r_(r) {}
  std::string run();

 private:
  // Under git bisect run, 125 means that this commit cannot be tested and is to be skipped;
  // another code from 1 to 127 would mark it bad.
  [[noreturn]] void fail(const std::string& what) const { throw Fail(what, r_.bisect ? 125 : 2); }
  void check_request();
  bool kmake(const std::vector<std::string>& goals) const;
  // For steps whose output went to the log: the errors found there are printed before the throw.
  // Failures with no log to show call fail() directly.
  [[noreturn]] void failed(const std::string& what) const {
    show_first_errors();
    fail(what);
  }
  void configure();
  void show_first_errors() const;
  std::string elapsed() const;

  const Targets& targets_;
  const Request& r_;
  // Null until check_request() has found the target and made sure that it has a kbuild part, which
  // kmake() and configure() use without a test.
  const Target* target_ = nullptr;
  // After check_request() exactly one of base_ (a make goal) and config_file_ (a path) is set. An
  // empty cross_ means the native gcc, and an empty ccache_dir_ means compiling without ccache.
  std::string src_, out_, log_, base_, config_file_, cross_, ccache_dir_;
  // Taken at construction, so the elapsed time includes waiting for the lock and configuring.
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// Everything that can be refused early is refused here, before any folder is made or lock taken.
void Build::check_request() {
  target_ = targets_.find(r_.target);
  if (!target_) fail("unknown target '" + r_.target + "' (targets: " + targets_.names() + ")");
  if (!target_->kbuild)
    fail("target " + r_.target +
         " has no kernel of its own (its builds run on another target's kernel)");
  if (!fs::is_directory(r_.src)) fail(r_.src + ": no such folder");
  // Made absolute because the path names the build folder by its hash, and must not depend on
  // where the tool was started.
  src_ = absolute(r_.src);
  // An unreadable Makefile counts as an empty one, so it fails the VERSION test below.
  const std::string makefile = read_file(src_ + "/Makefile").value_or("");
  if (!fs::is_regular_file(src_ + "/Kconfig") ||
      !fs::is_regular_file(src_ + "/scripts/kconfig/merge_config.sh") ||
      !std::regex_search(makefile, std::regex("(^|\n)VERSION = ")))
    fail(src_ + ": not a kernel source tree (no Kconfig and top Makefile)");
  // make O= refuses a tree that holds a build of its own.
  if (fs::exists(src_ + "/.config") || fs::is_directory(src_ + "/include/config"))
    fail(src_ + " holds an in-tree build, which out-of-tree builds refuse: run 'make -C " + src_ +
         " mrproper' first");
  if (r_.config == "minimal") {
    base_ = "tinyconfig";
  } else if (r_.config == "defconfig") {
    base_ = "defconfig";
  } else {
    if (!fs::is_regular_file(r_.config)) fail(r_.config + ": no such configuration file");
    // Absolute, since the path also goes into configure()'s stamp: the same file named in two ways
    // must not cause a new configuration.
    config_file_ = absolute(r_.config);
  }
  cross_ = cross_prefix(*target_);
  if (const std::string line = missing_compiler(*target_); !line.empty()) fail(line);
  for (const char* tool : {"make", "bison", "flex", "bc"})
    if (!have_program(tool))
      fail(std::string(tool) +
           " not found (apt-get install make bison flex bc libelf-dev libssl-dev)");
}

// Runs make on the source tree with its output in out_, and tells only whether it succeeded; the
// caller decides how to report a failure.
bool Build::kmake(const std::vector<std::string>& goals) const {
  Spawn s;
  s.argv = {"make", "-C", src_, "O=" + out_, "ARCH=" + target_->kbuild->arch};
  if (!cross_.empty()) s.argv.push_back("CROSS_COMPILE=" + cross_);
  s.argv.insert(s.argv.end(), goals.begin(), goals.end());
  // ccache stands in for the compiler by its name on PATH, so that the
  // compiler's command line, which Kbuild keeps for each object, is the
  // same with it and without it: turning it on rebuilds nothing.
  if (!ccache_dir_.empty()) {
    const char* path = std::getenv("PATH");
    // The link folder goes in front so that its gcc is found first. The rest of PATH must stay, as
    // ccache looks there for the real compiler.
    s.env.push_back("PATH=" + ccache_dir_ + ":" + (path ? path : "/usr/bin:/bin"));
  }
  s.stdout_path = log_;
  s.stderr_path = "=stdout";
  // Configuration, merge and build share one log, which run() empties once at the start.
  s.append = true;
  return Process(s).wait().ok();
}

void Build::show_first_errors() const {
  for (const auto& line : first_errors(read_file(log_).value_or("")))
    std::fprintf(stderr, "%s:   %s\n", me, line.c_str());
}

// Tenths are cut off, not rounded: 83456 ms gives 83 and 456 / 100 = 4, so "83.4 s".
std::string Build::elapsed() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started_)
                      .count();
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

// Brings .config up to date in two parts: a rebuild from base and fragments when the stamp
// differs, then a check of the result that runs either way.
void Build::configure() {
  const std::vector<std::string> frags = fragments(targets_, *target_);
  // Names and contents both go into the hash, so editing a fragment, or replacing it by another,
  // leads to a new configuration.
  std::string made_of = (config_file_.empty() ? r_.config : config_file_) + "\n";
  if (!config_file_.empty()) made_of += read_file(config_file_).value_or("") + "\n";
  for (const auto& f : frags) made_of += f + "\n" + read_file(f).value_or("") + "\n";
  const std::string stamp = sha256_hex(made_of).substr(0, 16);

  // Configured again only when what it is made of changed; otherwise the
  // build's own syncconfig follows the tree's Kconfig files.
  const std::string dotconfig = out_ + "/.config", stamp_file = out_ + "/.dkc-config";
  // A missing stamp file reads as "", which never equals the 16 digits of a stamp, so the folder
  // is configured.
  const std::string configured = read_file(stamp_file).value_or("");
  if (!fs::exists(dotconfig) || configured.substr(0, configured.find('\n')) != stamp) {
    std::fprintf(stderr, "%s: configuring %s for %s (%s): %s and the target's needs\n", me,
                 src_.c_str(), target_->name.c_str(), target_->kbuild->arch.c_str(),
                 (base_.empty() ? config_file_ : base_).c_str());
    std::error_code ec;
    // Removed before .config is touched: if a later step fails or is interrupted, the next run
    // finds no stamp and starts over instead of trusting a half-made .config.
    fs::remove(stamp_file, ec);
    if (!base_.empty()) {
      if (!kmake({base_})) failed("make " + base_ + " failed (log: " + log_ + ")");
    } else if (!fs::copy_file(config_file_, dotconfig, fs::copy_options::overwrite_existing, ec)) {
      fail("cannot copy " + config_file_);
    }
    // The tree's own merge, reading the fragments as they are; it makes
    // its temporary files in its working folder.
    Spawn merge;
    // With -m the script only merges and does not run make; the olddefconfig below completes the
    // result. Fragments given later override earlier ones.
    merge.argv = {"sh", src_ + "/scripts/kconfig/merge_config.sh", "-m", "-O", out_, dotconfig};
    merge.argv.insert(merge.argv.end(), frags.begin(), frags.end());
    merge.cwd = out_;
    merge.stdout_path = log_;
    merge.stderr_path = "=stdout";
    merge.append = true;
    if (!Process(merge).wait().ok()) failed("merge_config.sh failed (log: " + log_ + ")");
    // Gives symbols not yet mentioned their defaults and drops those whose dependencies are not
    // met, which is why the result is compared with the fragments afterwards.
    if (!kmake({"olddefconfig"})) failed("make olddefconfig failed (log: " + log_ + ")");
  }

  // Every symbol asked for must hold the value asked: one that did not take
  // (a tree too old for it, a dependency missing) boots to nothing.
  const Untaken u = untaken(wanted(frags), read_file(dotconfig).value_or(""));
  if (!u.required.empty())
    fail("the configuration did not take:" + join(u.required) +
         " (a tree too old for it, or a dependency missing; see " + dotconfig + ")");
  // Written only once the required symbols are known to hold, so a configuration that did not take
  // is made again next time.
  write_file_atomic(stamp_file, stamp + "\n");
  // An optional symbol that did not take is reported and the build goes on.
  if (!u.optional.empty())
    std::fprintf(stderr, "%s: optional, did not take:%s (the check runs without it)\n", me,
                 join(u.optional).c_str());
}

// Returns the path of the file to boot; every failure leaves as an exception.
std::string Build::run() {
  check_request();
  const int jobs = r_.jobs > 0 ? r_.jobs : cores();
  const std::string cache = r_.cache.empty() ? default_cache_dir() : r_.cache;
  // One folder a tree, target and configuration: a second build is
  // incremental, and the tree itself stays clean for git.
  std::string out = r_.out;
  // A named configuration is keyed by its name, a file by the hash of its contents, so an edited
  // file gets a folder of its own.
  if (out.empty())
    out = default_out(cache, src_, target_->name,
                      config_file_.empty()
                          ? r_.config
                          : sha256_hex(read_file(config_file_).value_or("")).substr(0, 16));
  std::error_code ec;
  fs::create_directories(out, ec);
  if (!fs::is_directory(out)) fail("cannot make " + out);
  out_ = absolute(out);
  // Two builds in one folder at once would undo each other.
  std::optional<FileLock> lock = FileLock::try_lock(out_ + "/.dkc-lock");
  // Tried without waiting first, so that the wait can be announced. The lock object lives until
  // run() returns, which covers the device tree copy too.
  if (!lock) {
    std::fprintf(stderr, "%s: waiting for another build in %s\n", me, out_.c_str());
    lock.emplace(out_ + "/.dkc-lock");
  }
  log_ = out_ + "/build.log";
  try {
    // Emptied only under the lock; earlier, it would wipe the log of the build being waited for.
    write_file_atomic(log_, "");
  } catch (const std::exception&) {
    fail("cannot write " + log_);
  }

  // Runs while ccache_dir_ is still empty, so the configuration goals never go through ccache.
  configure();

  // A cold folder compiles everything once, where ccache's misses cost more
  // than they give; a folder built before, or a bisect, which comes back to
  // the same sources, compiles through it.
  const std::string built = out_ + "/.dkc-built";
  // Set but empty counts as not disabled.
  const char* disabled = std::getenv("CCACHE_DISABLE");
  const std::string ccache = ccache_program();
  if (!ccache.empty() && !(disabled && *disabled) && (r_.bisect || fs::exists(built))) {
    ccache_dir_ = out_ + "/.dkc-ccache";
    const std::string cc = ccache_dir_ + "/" + cross_ + "gcc";
    fs::create_directories(ccache_dir_, ec);
    // A missing link reads as an empty path, which differs from ccache's, so one test covers both
    // a new folder and a link to a ccache that has moved. Only the error of create_symlink
    // matters.
    if (fs::read_symlink(cc, ec) != ccache) {
      fs::remove(cc, ec);
      fs::create_symlink(ccache, cc, ec);
      if (ec) fail("cannot link " + cc + " to ccache: " + ec.message());
    }
  }

  const std::string image = target_->kbuild->image;
  const std::string config_name =
      config_file_.empty() ? r_.config : fs::path(config_file_).filename().string();
  std::fprintf(stderr, "%s: building %s (%s, %s config, %sgcc%s) with %d jobs in %s\n", me,
               target_->name.c_str(), target_->kbuild->arch.c_str(), config_name.c_str(),
               cross_.c_str(), ccache_dir_.empty() ? "" : " through ccache", jobs, out_.c_str());
  const std::string dtb = target_->kbuild->dtb;
  // The goal is the file name alone: an image of arch/x86/boot/bzImage is asked for as bzImage,
  // and its full path is checked after the build.
  std::vector<std::string> goals = {"-j", std::to_string(jobs),
                                    fs::path(image).filename().string()};
  if (!dtb.empty()) goals.emplace_back("dtbs");
  if (!kmake(goals)) failed("the build failed after " + elapsed() + " (log: " + log_ + ")");
  if (!fs::is_regular_file(out_ + "/" + image))
    fail("the build made no " + image + " (log: " + log_ + ")");
  // The runner finds a machine's device tree beside the image; where the
  // tree keeps it under arch/ differs from version to version.
  if (!dtb.empty()) {
    // The search below passes over this path, so a copy left by an earlier build is not taken for
    // the tree's own file.
    const std::string beside = (fs::path(out_ + "/" + image).parent_path() / dtb).string();
    std::string made;
    for (auto it = fs::recursive_directory_iterator(out_ + "/arch", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename() == dtb && it->path() != beside && it->is_regular_file())
        made = it->path().string();
    if (made.empty()) fail("the build made no " + dtb + " (log: " + log_ + ")");
    if (!fs::copy_file(made, beside, fs::copy_options::overwrite_existing, ec))
      fail("cannot copy " + made + " to " + beside);
  }
  // Only its existence counts. Written after image and device tree are in place, it lets the next
  // build here use ccache.
  write_file_atomic(built, "");
  std::fprintf(stderr, "%s: built %s in %s\n", me, image.c_str(), elapsed().c_str());
  // A kernel with a PVH entry boots from its ELF, with nothing to decompress.
  const std::string config = read_file(out_ + "/.config").value_or("");
  // Both must hold: the target's VM allows PVH, and this .config has it. The pattern wants a whole
  // line, so "# CONFIG_PVH is not set" does not match.
  if (target_->vm && target_->vm->pvh &&
      std::regex_search(config, std::regex("(^|\n)CONFIG_PVH=y(\n|$)")))
    return out_ + "/vmlinux";
  return out_ + "/" + image;
}

}  // namespace

// The order matters: the common fragment comes first, so that the target's own can override it,
// both in the merge and in wanted().
std::vector<std::string> fragments(const Targets& targets, const Target& target) {
  std::vector<std::string> out = {targets.dir() + "/common.config"};
  if (target.kbuild && !target.kbuild->fragment.empty()) out.push_back(target.kbuild->fragment);
  return out;
}

// One entry a name, the last one winning: if the first file sets FOO=y and the second FOO=m, the
// earlier entry is erased and only FOO=m is checked.
std::vector<KconfigSymbol> wanted(const std::vector<std::string>& fragment_paths) {
  std::vector<KconfigSymbol> out;
  for (const auto& path : fragment_paths)
    for (auto& s : read_fragment(path)) {
      for (auto it = out.begin(); it != out.end();)
        it = it->name == s.name ? out.erase(it) : it + 1;
      out.push_back(std::move(s));
    }
  return out;
}

// A set symbol must match its whole line, so =m where =y was asked counts as not taken. A symbol
// asked to be off passes when .config has no assignment for it, whether it is commented out or
// absent.
Untaken untaken(const std::vector<KconfigSymbol>& want, const std::string& dotconfig) {
  std::set<std::string> set;  // CONFIG_NAME=VALUE lines
  std::set<std::string> names;
  for (const auto& line : lines_of(dotconfig)) {
    if (line.rfind("CONFIG_", 0) != 0) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    set.insert(line);
    // Skips the 7 characters of "CONFIG_": in "CONFIG_FOO=y" the '=' is at 10, so 3 characters are
    // kept, "FOO".
    names.insert(line.substr(7, eq - 7));
  }
  Untaken u;
  for (const auto& s : want) {
    const bool unset = s.line[0] == '#';
    const bool took = unset ? names.count(s.name) == 0 : set.count(s.line) > 0;
    if (took) continue;
    (s.optional ? u.optional : u.required).push_back(unset ? "CONFIG_" + s.name + "=n" : s.line);
  }
  return u;
}

// Lines are sorted into real errors and make's "***" lines. The second kind, such as "make[2]: ***
// [x.o] Error 1", only says that something failed, so it is returned only when no real error was
// found. Each list keeps the log's order, without repeats, up to the given number.
std::vector<std::string> first_errors(const std::string& log, std::size_t most) {
  // gcc's "error:" and "fatal error:", gas's "Error:", ld's unresolved and
  // doubled symbols, the function they are in and missing inputs, make's
  // missing rule.
  static const std::regex real(
      R"((^|[^A-Za-z_])([Ee]rror|fatal error):|undefined reference to|multiple definition of|)"
      R"(^\S*ld(\.[a-z]+)?: .*(in function|cannot find)|No rule to make target)");
  static const std::regex make_line(R"(\*\*\*)");
  std::vector<std::string> found, fallback;
  for (const auto& line : lines_of(log)) {
    auto& into = std::regex_search(line, real) ? found : fallback;
    if (&into == &fallback && !std::regex_search(line, make_line)) continue;
    if (into.size() < most && std::find(into.begin(), into.end(), line) == into.end())
      into.push_back(line);
  }
  return found.empty() ? fallback : found;
}

std::string cross_prefix(const Target& target) {
  return target.toolchain.empty() ? "" : target.triplet + "-";
}

// Returns the message instead of throwing, "" when the compiler is there, so the caller chooses
// how to fail.
std::string missing_compiler(const Target& target) {
  const std::string cc = cross_prefix(target) + "gcc";
  if (have_program(cc)) return "";
  const std::string package = target.toolchain.empty() ? "gcc" : target.compiler_package;
  return cc + " not found (apt-get install " + package + ")";
}

// The hash of the full path keeps apart two trees whose folders share a name: /a/linux and
// /b/linux both start with "linux-" but differ in the 12 digits after it.
std::string default_out(const std::string& cache, const std::string& src, const std::string& target,
                        const std::string& config_key) {
  return cache + "/kbuild/" + fs::path(src).filename().string() + "-" +
         sha256_hex(src).substr(0, 12) + "/" + target + "-" +
         fs::path(config_key).filename().string();
}

// SHA-256 as lower-case hex, always 64 digits, of which callers keep a prefix. Changing the result
// would give every tree a new default folder and make every stamp stale.
std::string sha256_hex(const std::string& bytes) {
  static const std::array<std::uint32_t, 64> k = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string m = bytes;
  const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
  // Padding is one 0x80 byte, zeros up to 56 modulo 64, then the length in 8 bytes. 3 bytes become
  // 4, 56, then 64, one block; 56 bytes become 57, 120, then 128, two blocks.
  m += static_cast<char>(0x80);
  while (m.size() % 64 != 56) m += '\0';
  for (int i = 7; i >= 0; i--) m += static_cast<char>((bits >> (i * 8)) & 0xff);
  // n must stay between 1 and 31, as a shift by 32 is undefined.
  auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (std::size_t off = 0; off < m.size(); off += 64) {
    std::array<std::uint32_t, 64> w{};
    // Words are read big-endian. The unsigned char cast keeps bytes from 0x80 up from being
    // sign-extended over the bits already gathered.
    for (std::size_t i = 0; i < 16; i++)
      for (std::size_t j = 0; j < 4; j++)
        w[i] = (w[i] << 8) | static_cast<unsigned char>(m[off + i * 4 + j]);
    for (int i = 16; i < 64; i++) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::array<std::uint32_t, 8> v = h;
    for (int i = 0; i < 64; i++) {
      const std::uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
      const std::uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
      const std::uint32_t t1 = v[7] + s1 + ch + k[i] + w[i];
      const std::uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
      const std::uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
      const std::uint32_t t2 = s0 + maj;
      // The right side is built in full from the old values before it is assigned, so no element
      // sees a new one.
      v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
    }
    for (int i = 0; i < 8; i++) h[i] += v[i];
  }
  std::string out;
  // Eight digits and the terminating null; %08x keeps leading zeros, without which the length
  // would vary.
  char buf[9];
  for (const std::uint32_t x : h) {
    std::snprintf(buf, sizeof buf, "%08x", x);
    out += buf;
  }
  return out;
}

// The temporary Build lives until run() has returned, so the references it holds stay valid
// throughout.
std::string build(const Targets& targets, const Request& request) {
  return Build(targets, request).run();
}

}  // namespace dkc::kbuild
