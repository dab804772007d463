// SPDX-License-Identifier: GPL-2.0-or-later
#include "kbuild/kbuild.hpp"

#include <sched.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/digest.hpp"
#include "base/sys.hpp"
#include "base/text.hpp"
#include "base/tool.hpp"

namespace fs = std::filesystem;

namespace dkc::kbuild {

namespace {

// Builds a kernel image out of tree for one named target and returns the path of the file to boot.
// A request passes through one fixed chain in Build::run(): it is checked, gets an output folder
// and a lock, is configured from a base plus fragments, compiled, and its device tree put in
// place. The free functions do the text work: they turn fragments into needs, compare those with
// the .config, and read the tree's Kconfig files to explain a need that did not hold. Stamps and
// marker files in the output folder carry decisions from one build to the next. A failure leaves
// as a Fail exception, after the first log errors where a command was at fault.
const char* const me = "build-kernel";

// Counts the CPUs this process may run on, so a build confined to 4 CPUs of a 64-CPU host gets 4
// jobs. The call fails where the kernel's CPU mask is larger than cpu_set_t; the thread library's
// count then serves, and 1 if that is unknown (0).
int cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// The path as the shell's "cd DIR && pwd" gives it.
std::string absolute(const std::string& path) {
  // lexically_normal() keeps a trailing slash: "/a/b/../c/" becomes "/a/c/", and the loop makes it
  // "/a/c" while leaving "/" alone. default_out() hashes the source path, so two spellings of one
  // folder must come out the same. Symbolic links are not resolved.
  std::string p = fs::absolute(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Gives the first executable ccache on PATH, or "" when there is none, which pick_ccache() takes
// as a reason to compile directly. Empty PATH entries are skipped.
std::string ccache_program() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string d;
  while (std::getline(dirs, d, ':'))
    if (!d.empty() && ::access((d + "/ccache").c_str(), X_OK) == 0) return d + "/ccache";
  return "";
}

// One build from request to image. It keeps references to the targets and the request, so both
// must outlive it, and its methods rely on fields that earlier steps of run() have filled in.
class Build {
 public:
  Build(const Targets& targets, const Request& r) : targets_(targets), r_(r) {}
  std::string run();

 private:
  // 125 is the status by which a script tells git bisect that a commit cannot be tested and is to
  // be skipped; any other failure status from 1 to 127 would mark the commit bad.
  [[noreturn]] void fail(const std::string& what) const { throw Fail(what, r_.bisect ? 125 : 2); }
  void check_request();
  void make_out();
  std::optional<FileLock> lock_out() const;
  void start_log();
  void pick_fragments();
  void pick_ccache();
  void say_building() const;
  void make_image_or_lean();
  void place_dtb() const;
  std::string kernel_to_boot() const;
  // Marks a folder built once, which later builds compile through ccache.
  std::string built_file() const { return out_ + "/.dkc-built"; }
  bool kmake(const std::vector<std::string>& goals) const;
  [[noreturn]] void failed(const std::string& what) const {
    show_first_errors();
    fail(what);
  }
  void configure();
  // After a failed build: configures again without the optional symbols
  // that took, where there are any; says so in one line.
  bool go_lean();
  bool make_image() const;
  void show_first_errors() const;
  std::string elapsed() const;

  const Targets& targets_;
  const Request& r_;
  const Target* target_ = nullptr;
  const Kbuild* kbuild_ = nullptr;  // the target's, which check_request asks for
  // src_ and out_ are absolute. After check_request() exactly one of base_ (a make goal) and
  // config_file_ (a path) is set. cc_dir_ stays empty for a target without a compiler of its own,
  // and ccache_dir_ until pick_ccache() decides to use ccache.
  std::string src_, out_, log_, base_, config_file_, cross_, cc_, cc_dir_, ccache_dir_;
  std::vector<std::string> frags_;  // the target's, and the drop of optional ones once lean
  std::string full_stamp_;          // of the configuration with every optional symbol
  std::string lean_file_;           // the fragment that drops them, kept for later builds
  // Set when the object is made, so elapsed() also counts configuring and any wait for the lock.
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// Runs before make_out(), so a request refused here has not created an output folder. The later
// steps use target_ and kbuild_ without testing them for null.
void Build::check_request() {
  target_ = targets_.find(r_.target);
  if (!target_) fail("unknown target '" + r_.target + "' (targets: " + targets_.names() + ")");
  if (!target_->kbuild)
    fail("target " + r_.target +
         " has no kernel of its own (its builds run on another target's kernel)");
  kbuild_ = &*target_->kbuild;
  if (!fs::is_directory(r_.src)) fail(r_.src + ": no such folder");
  src_ = absolute(r_.src);
  const std::string makefile = read_file(src_ + "/Makefile").value_or("");
  // An unreadable Makefile counts as empty text and so fails the VERSION test. The pattern is tied
  // to the start of a line, because "KERNELVERSION = " would otherwise match as well.
  if (!fs::is_regular_file(src_ + "/Kconfig") ||
      !fs::is_regular_file(src_ + "/scripts/kconfig/merge_config.sh") ||
      !std::regex_search(makefile, std::regex("(^|\n)VERSION = ")))
    fail(src_ + ": not a kernel source tree (no Kconfig and top Makefile)");
  // make O= refuses a tree that holds a build of its own.
  if (fs::exists(src_ + "/.config") || fs::is_directory(src_ + "/include/config"))
    fail(src_ + " holds an in-tree build, which out-of-tree builds refuse: run 'make -C " + src_ +
         " mrproper' first");
  // These two words are taken before any file of that name; a file called "minimal" has to be
  // given as "./minimal".
  if (r_.config == "minimal") {
    base_ = "tinyconfig";
  } else if (r_.config == "defconfig") {
    base_ = "defconfig";
  } else {
    if (!fs::is_regular_file(r_.config)) fail(r_.config + ": no such configuration file");
    config_file_ = absolute(r_.config);
  }
  cross_ = cross_prefix(*target_);
  cc_ = compiler_name(*target_);
  const std::string cache = r_.cache.empty() ? default_cache_dir() : r_.cache;
  cc_dir_ = compiler_dir(*target_, cache);
  if (const std::string line = missing_compiler(*target_, cache); !line.empty()) fail(line);
  for (const char* tool : {"make", "bison", "flex", "bc"})
    if (!have_program(tool))
      fail(std::string(tool) +
           " not found (apt-get install make bison flex bc libelf-dev libssl-dev)");
}

// Runs make in the source tree with its output in out_, and returns false when it does not
// succeed. It needs the fields set by check_request(), make_out() and start_log(). CC is passed
// only for a target with its own compiler, whose versioned name Kbuild would not derive from
// CROSS_COMPILE.
bool Build::kmake(const std::vector<std::string>& goals) const {
  Spawn s;
  s.argv = {"make", "-C", src_, "O=" + out_, "ARCH=" + kbuild_->arch};
  if (!cross_.empty()) s.argv.push_back("CROSS_COMPILE=" + cross_);
  if (!cc_dir_.empty()) s.argv.push_back("CC=" + cc_);
  s.argv.insert(s.argv.end(), goals.begin(), goals.end());
  // ccache stands in for the compiler by its name on PATH, so that the
  // compiler's command line, which Kbuild keeps for each object, is the
  // same with it and without it: turning it on rebuilds nothing.
  if (!ccache_dir_.empty() || !cc_dir_.empty()) {
    const char* path = std::getenv("PATH");
    std::string dirs;
    // The ccache folder must come first: its link bears the compiler's name and has to be found
    // before the real one. ccache then looks further along PATH for that compiler, which is why
    // cc_dir_ follows. With both set, PATH starts "OUT/.dkc-ccache:CCDIR:".
    for (const std::string& d : {ccache_dir_, cc_dir_})
      if (!d.empty()) dirs += d + ":";
    s.env.push_back("PATH=" + dirs + (path ? path : "/usr/bin:/bin"));
  }
  // All steps of a build append to one log, with errors and normal output together; start_log()
  // has emptied it once at the start.
  s.stdout_path = log_;
  s.stderr_path = "=stdout";
  s.append = true;
  return Process(s).wait().ok();
}

void Build::show_first_errors() const {
  for (const auto& line : first_errors(read_file(log_).value_or("")))
    std::fprintf(stderr, "%s:   %s\n", me, line.c_str());
}

std::string Build::elapsed() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started_)
                      .count();
  // Cuts to tenths and does not round: 83456 ms gives 83 and 456 / 100 = 4, so "83.4 s".
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

namespace {

// What a configuration is made of, as a short hash: the base and every
// fragment's path and text.
std::string stamp_of(const std::string& base, const std::string& config_file,
                     const std::vector<std::string>& frags) {
  // Texts are hashed and not file times, so touching a fragment changes nothing while editing or
  // moving one gives a new stamp. A file that cannot be read counts as empty. The result is the
  // first 16 hex digits of the SHA-256.
  std::string made_of = base + "\n";
  if (!config_file.empty()) made_of += read_file(config_file).value_or("") + "\n";
  for (const auto& f : frags) made_of += f + "\n" + read_file(f).value_or("") + "\n";
  return sha256(made_of).substr(0, 16);
}

}  // namespace

// Brings out_/.config in line with frags_ and then checks that it holds what they ask. run() calls
// it once, and go_lean() again after adding a fragment; the changed stamp then forces a fresh
// configuration.
void Build::configure() {
  const std::string stamp =
      stamp_of(config_file_.empty() ? r_.config : config_file_, config_file_, frags_);

  // Configured again only when what it is made of changed; otherwise the
  // build's own syncconfig follows the tree's Kconfig files.
  const std::string dotconfig = out_ + "/.config", stamp_file = out_ + "/.dkc-config";
  if (!fs::exists(dotconfig) || first_line(read_file(stamp_file).value_or("")) != stamp) {
    std::fprintf(stderr, "%s: configuring %s for %s (%s): %s and the target's needs\n", me,
                 src_.c_str(), target_->name.c_str(), kbuild_->arch.c_str(),
                 (base_.empty() ? config_file_ : base_).c_str());
    std::error_code ec;
    // The old stamp goes first and a new one is written only after the required needs are found to
    // hold. A configuration that is interrupted or fails in between therefore has no stamp, and
    // the next build starts it over.
    fs::remove(stamp_file, ec);
    if (!base_.empty()) {
      if (!kmake({base_})) failed("make " + base_ + " failed (log: " + log_ + ")");
    } else if (!fs::copy_file(config_file_, dotconfig, fs::copy_options::overwrite_existing, ec)) {
      fail("cannot copy " + config_file_);
    }
    // The tree's own merge, reading the fragments as they are; it makes
    // its temporary files in its working folder.
    Spawn merge;
    // With -m the script only merges and runs no make. Fragments are applied in order, so a later
    // one overrides an earlier one.
    merge.argv = {"sh", src_ + "/scripts/kconfig/merge_config.sh", "-m", "-O", out_, dotconfig};
    merge.argv.insert(merge.argv.end(), frags_.begin(), frags_.end());
    merge.cwd = out_;
    merge.stdout_path = log_;
    merge.stderr_path = "=stdout";
    merge.append = true;
    if (!Process(merge).wait().ok()) failed("merge_config.sh failed (log: " + log_ + ")");
    // The merge writes values without regard to dependencies. olddefconfig settles them: it drops
    // what the tree does not allow and fills in defaults for the rest, which is why the result has
    // to be checked below.
    if (!kmake({"olddefconfig"})) failed("make olddefconfig failed (log: " + log_ + ")");
  }

  // Every need must hold the value asked: one that did not take boots to
  // nothing.  The tree's Kconfig tells a symbol it lacks (renamed, say)
  // from one whose dependencies are not met.
  const std::string config = read_file(dotconfig).value_or("");
  // The first comparison needs only the .config. The many Kconfig files are read just when
  // something is missing, and the second comparison can then let go of needs that apply only where
  // the tree defines the symbol.
  Untaken u = untaken(wanted(frags_), config);
  std::optional<Kconfig> kconfig;
  if (!u.required.empty() || !u.optional.empty()) {
    kconfig = Kconfig::read_tree(src_, config_srcarch(config));
    u = untaken(wanted(frags_), config, &*kconfig);
  }
  // Dereferences kconfig, so it may be called only with a non-empty list. That holds below: the
  // second comparison can only shorten the lists, and kconfig is read whenever the first one found
  // anything.
  const auto why = [&](const std::vector<Need>& untook) {
    std::string what;
    for (const Need& n : untook)
      what += (what.empty() ? " " : "; ") + why_untaken(n, *kconfig, config);
    return what;
  };
  if (!u.required.empty())
    fail("the configuration did not take:" + why(u.required) + " (see " + dotconfig + ")");
  write_file_atomic(stamp_file, stamp + "\n");
  if (!u.optional.empty())
    std::fprintf(stderr, "%s: optional, did not take:%s (the check runs without it)\n", me,
                 why(u.optional).c_str());
}

// Returns false, with nothing changed, when the optional symbols are already dropped or none of
// them is on, as a second build would then be the same as the first. Otherwise it writes the
// dropping fragment and configures again.
bool Build::go_lean() {
  // The dropping fragment is always added last, here and in pick_fragments(), so looking at the
  // back is enough. frags_ is not empty, because fragments() starts with common.config.
  if (frags_.back() == lean_file_) return false;
  const std::vector<KconfigSymbol> drop =
      optional_took(wanted(frags_), read_file(out_ + "/.config").value_or(""));
  if (drop.empty()) return false;
  const std::vector<std::string> errors = first_errors(read_file(log_).value_or(""), 1);
  // This first line is what pick_fragments() compares later. It holds the stamp without the
  // dropping fragment, so it stays valid as long as the base and the ordinary fragments do.
  std::string text = "# " + full_stamp_ + ": the build failed with the optional symbols\n";
  std::string names;
  for (const auto& s : drop) {
    text += "# CONFIG_" + s.name + " is not set\n";
    names += " " + s.line;
  }
  write_file_atomic(lean_file_, text);
  std::fprintf(stderr, "%s: the build failed with the optional%s (%s): going on without them\n", me,
               names.c_str(), errors.empty() ? "no error line" : errors.front().c_str());
  // Must come before configure(), which takes both the stamp and the needs from frags_. Being
  // last, its lines replace the earlier requests for the same symbols in wanted().
  frags_.push_back(lean_file_);
  configure();
  return true;
}

// The goal is the image's bare file name, so an image path of "arch/x86/boot/bzImage" gives
// "bzImage". A job count of zero or less means one job for each usable CPU.
bool Build::make_image() const {
  std::vector<std::string> goals = {"-j", std::to_string(r_.jobs > 0 ? r_.jobs : cores()),
                                    fs::path(kbuild_->image).filename().string()};
  if (!kbuild_->dtb.empty()) goals.emplace_back("dtbs");
  return kmake(goals);
}

// One folder a tree, target and configuration: a second build is
// incremental, and the tree itself stays clean for git.
void Build::make_out() {
  // A folder named in the request is used as given. Otherwise a configuration file counts by the
  // hash of its text: the same text under two names shares a folder, and an edited file gets
  // another one.
  const std::string cache = r_.cache.empty() ? default_cache_dir() : r_.cache;
  std::string out = r_.out;
  if (out.empty())
    out = default_out(cache, src_, target_->name,
                      config_file_.empty()
                          ? r_.config
                          : sha256(read_file(config_file_).value_or("")).substr(0, 16));
  std::error_code ec;
  fs::create_directories(out, ec);
  // The error code is not looked at, since only the outcome matters: a folder that exists already
  // is as good as a new one.
  if (!fs::is_directory(out)) fail("cannot make " + out);
  out_ = absolute(out);
}

// Two builds in one folder at once would undo each other.
std::optional<FileLock> Build::lock_out() const {
  // The first try does not wait, so that the message appears before the call that does.
  std::optional<FileLock> lock = FileLock::try_lock(out_ + "/.dkc-lock");
  if (!lock) {
    std::fprintf(stderr, "%s: waiting for another build in %s\n", me, out_.c_str());
    lock.emplace(out_ + "/.dkc-lock");
  }
  return lock;
}

void Build::start_log() {
  log_ = out_ + "/build.log";
  try {
    // Emptied for each build, so that show_first_errors() does not quote errors of an earlier one.
    write_file_atomic(log_, "");
  } catch (const std::exception&) {
    fail("cannot write " + log_);
  }
}

// A build that failed with the optional symbols goes without them from
// then on, until the fragments change.
void Build::pick_fragments() {
  frags_ = fragments(targets_, *target_);
  full_stamp_ = stamp_of(config_file_.empty() ? r_.config : config_file_, config_file_, frags_);
  lean_file_ = out_ + "/dkc-without-optional.config";
  const std::string lean = read_file(lean_file_).value_or("");
  std::error_code ec;
  // rfind with position 0 tests for a prefix. A file starting "# STAMP:" with the present stamp
  // still applies; one with another stamp was made for other fragments or another base and is
  // deleted, which gives the optional symbols a new chance.
  if (lean.rfind("# " + full_stamp_ + ":", 0) == 0) {
    frags_.push_back(lean_file_);
    std::fprintf(stderr, "%s: without the optional symbols of %s, which broke this build before\n",
                 me, lean_file_.c_str());
  } else if (!lean.empty()) {
    fs::remove(lean_file_, ec);
  }
}

// A cold folder compiles everything once, where ccache's misses cost more
// than they give; a folder built before, or a bisect, which comes back to
// the same sources, compiles through it.
void Build::pick_ccache() {
  const char* disabled = std::getenv("CCACHE_DISABLE");
  const std::string ccache = ccache_program();
  // The marker file is written at the end of a successful run(), so a first build, or one that
  // follows only failures, compiles directly unless it is part of a bisect.
  if (ccache.empty() || (disabled && *disabled) || !(r_.bisect || fs::exists(built_file()))) return;
  ccache_dir_ = out_ + "/.dkc-ccache";
  // ccache called through a link acts as the compiler the link is named after, so the link must
  // bear exactly the name in cc_.
  const std::string cc = ccache_dir_ + "/" + cc_;
  std::error_code ec;
  fs::create_directories(ccache_dir_, ec);
  // A missing link reads as an empty path and so differs too; a link to a ccache that has since
  // moved is replaced.
  if (fs::read_symlink(cc, ec) != ccache) {
    fs::remove(cc, ec);
    fs::create_symlink(ccache, cc, ec);
    // ec holds the result of create_symlink alone, which resets it, so a failed removal counts
    // only if it keeps the link from being made.
    if (ec) fail("cannot link " + cc + " to ccache: " + ec.message());
  }
}

void Build::say_building() const {
  const std::string config_name =
      config_file_.empty() ? r_.config : fs::path(config_file_).filename().string();
  std::fprintf(stderr, "%s: building %s (%s, %s config, %s%s) with %d jobs in %s\n", me,
               target_->name.c_str(), kbuild_->arch.c_str(), config_name.c_str(), cc_.c_str(),
               ccache_dir_.empty() ? "" : " through ccache", r_.jobs > 0 ? r_.jobs : cores(),
               out_.c_str());
}

// Builds the image; after a failure, once more without the optional symbols.
void Build::make_image_or_lean() {
  if (make_image()) return;
  // A build without them that fails too says they were not what broke
  // it: the next build takes them again.
  const std::string what = "the build failed after ";
  std::error_code ec;
  if (frags_.back() == lean_file_) {
    fs::remove(lean_file_, ec);
    failed(what + elapsed() + " (log: " + log_ + ")");
  }
  // When go_lean() returns true the folder is already configured again, so the second make_image()
  // can start at once.
  if (!go_lean()) failed(what + elapsed() + " (log: " + log_ + ")");
  if (!make_image()) {
    fs::remove(lean_file_, ec);
    failed(what + elapsed() + ", with the optional symbols and without (log: " + log_ + ")");
  }
}

// The runner finds a machine's device tree beside the image; where the
// tree keeps it under arch/ differs from version to version.
void Build::place_dtb() const {
  const std::string& image = kbuild_->image;
  const std::string& dtb = kbuild_->dtb;
  if (dtb.empty()) return;
  // The image's own folder: for "arch/x86/boot/bzImage" this is OUT/arch/x86/boot/ plus the device
  // tree's name.
  const std::string beside = (fs::path(out_ + "/" + image).parent_path() / dtb).string();
  std::string made;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(out_ + "/arch", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename() == dtb && it->path() != beside && it->is_regular_file())
      made = it->path().string();
  if (made.empty()) fail("the build made no " + dtb + " (log: " + log_ + ")");
  if (!fs::copy_file(made, beside, fs::copy_options::overwrite_existing, ec))
    fail("cannot copy " + made + " to " + beside);
}

// A kernel with a PVH entry boots from its ELF, with nothing to decompress.
std::string Build::kernel_to_boot() const {
  // Reads the final .config and not the fragments: the target must support PVH and the option must
  // really have been set. vmlinux lies at the top of the output folder.
  const std::string config = read_file(out_ + "/.config").value_or("");
  if (target_->vm && target_->vm->pvh &&
      std::regex_search(config, std::regex("(^|\n)CONFIG_PVH=y(\n|$)")))
    return out_ + "/vmlinux";
  return out_ + "/" + kbuild_->image;
}

std::string Build::run() {
  check_request();
  make_out();
  // Held until run() returns. It has to come before start_log(), which would otherwise empty the
  // log of a build still running in the same folder.
  const std::optional<FileLock> lock = lock_out();
  start_log();
  pick_fragments();
  configure();
  // Comes after configure(), so the configuring make calls of the first round run without ccache,
  // and before the compile that is to use it.
  pick_ccache();
  say_building();
  make_image_or_lean();
  const std::string& image = kbuild_->image;
  if (!fs::is_regular_file(out_ + "/" + image))
    fail("the build made no " + image + " (log: " + log_ + ")");
  place_dtb();
  // Written last, so that only a folder with a finished build counts as built.
  write_file_atomic(built_file(), "");
  std::fprintf(stderr, "%s: built %s in %s\n", me, image.c_str(), elapsed().c_str());
  return kernel_to_boot();
}

}  // namespace

std::vector<std::string> fragments(const Targets& targets, const Target& target) {
  // The common fragment goes first so that the target's own can override it, both in the merge and
  // in wanted().
  std::vector<std::string> out = {targets.dir() + "/common.config"};
  if (target.kbuild && !target.kbuild->fragment.empty()) out.push_back(target.kbuild->fragment);
  return out;
}

// Joins the fragments into one list in which each name stands once: a later request removes the
// earlier one and goes to the end.
std::vector<KconfigSymbol> wanted(const std::vector<std::string>& fragment_paths) {
  std::vector<KconfigSymbol> out;
  for (const auto& path : fragment_paths)
    for (auto& s : read_fragment(path)) {
      for (auto it = out.begin(); it != out.end();) {
        if (it->name != s.name) {
          ++it;
          continue;
        }
        // The first of a need gone, the next alternative leads it.
        const auto next = it + 1;
        // or_previous ties a symbol to the one before it. Take A, B (or), C (or) and a later
        // request for A: A is erased, B becomes the leader, and the list is B, C (or), A. Were B's
        // mark kept, it would join whatever need stands before it.
        if (!it->or_previous && next != out.end() && next->or_previous) next->or_previous = false;
        it = out.erase(it);
      }
      out.push_back(std::move(s));
    }
  return out;
}

// Groups the flat list into needs, each met by any one of its symbols: A, B (or), C gives {A, B}
// and {C}. The group takes its optional and where_defined marks from its first symbol. A marked
// symbol at the very start opens a group, as there is none to join.
std::vector<Need> needs(const std::vector<KconfigSymbol>& want) {
  std::vector<Need> out;
  for (const auto& s : want) {
    if (!s.or_previous || out.empty()) out.push_back({{}, s.optional, s.where_defined});
    out.back().any.push_back(s);
  }
  return out;
}

namespace {

bool asks_unset(const KconfigSymbol& s) { return s.line[0] == '#'; }

std::string asked(const KconfigSymbol& s) {
  return asks_unset(s) ? "CONFIG_" + s.name + "=n" : s.line;
}

// The .config's CONFIG_NAME=VALUE lines.
std::map<std::string, std::string> values(const std::string& dotconfig) {
  std::map<std::string, std::string> out;
  for (const auto& line : split_lines(dotconfig)) {
    if (line.rfind("CONFIG_", 0) != 0) continue;
    const auto eq = line.find('=');
    // 7 is the length of "CONFIG_". The split is at the first '=', so
    // CONFIG_CMDLINE="console=ttyS0" keeps its whole value, quotes included. Lines of the form "#
    // CONFIG_X is not set" do not pass the test above, so an unset symbol is simply absent.
    if (eq != std::string::npos) out[line.substr(7, eq - 7)] = line.substr(eq + 1);
  }
  return out;
}

// A request to unset is met by absence, whether the symbol is off or unknown to the tree. A
// request for a value must match to the letter: =y is not met by =m.
bool took(const KconfigSymbol& s, const std::map<std::string, std::string>& set) {
  const auto it = set.find(s.name);
  if (asks_unset(s)) return it == set.end();
  return it != set.end() && "CONFIG_" + s.name + "=" + it->second == s.line;
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

std::string describe(const Need& need) {
  std::string out;
  for (const auto& s : need.any) out += (out.empty() ? "" : " or ") + asked(s);
  return out;
}

// Sorts the needs that no symbol of theirs meets into required and optional. Without a kconfig the
// where_defined mark has no effect, so configure()'s first pass may report more than its second.
Untaken untaken(const std::vector<KconfigSymbol>& want, const std::string& dotconfig,
                const Kconfig* kconfig) {
  const auto set = values(dotconfig);
  Untaken u;
  for (const Need& n : needs(want)) {
    if (std::any_of(n.any.begin(), n.any.end(), [&](const auto& s) { return took(s, set); }))
      continue;
    // A need marked where_defined is waived when the tree defines none of its alternatives; if it
    // knows even one, the need stands.
    if (n.where_defined && kconfig && std::none_of(n.any.begin(), n.any.end(), [&](const auto& s) {
          return kconfig->defines(s.name);
        }))
      continue;
    (n.optional ? u.optional : u.required).push_back(n);
  }
  return u;
}

// Reads one Kconfig file line by line and adds to depends_, so it can be called for many files,
// and several entries for one symbol collect under its name.
void Kconfig::add(const std::string& text) {
  // Entries and blocks start at the line's start, attributes and help text
  // after white space.
  static const std::regex entry(R"(^(menu)?config\s+([A-Za-z0-9_]+)\s*$)");
  static const std::regex depends(R"(^\s+depends\s+on\s+(.+)$)");
  static const std::regex block(
      R"(^(if\s+(.+)|endif|menu|endmenu|choice|endchoice|comment|source)\b.*$)");
  // A symbol's dependencies: its own "depends on" lines and the "if"
  // blocks of the file around it (those of a file that sources this one
  // are left out).
  std::vector<std::string> ifs;
  std::vector<std::string>* current = nullptr;
  std::string line, joined;
  std::istringstream in(text);
  std::smatch m;
  while (std::getline(in, line)) {
    // A line ending in a backslash is held back and put before the next one, so a "depends on"
    // spread over lines is matched as one.
    if (!line.empty() && line.back() == '\\') {
      joined += line.substr(0, line.size() - 1) + " ";
      continue;
    }
    line.insert(0, joined);
    joined.clear();
    std::replace(line.begin(), line.end(), '\t', ' ');
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    if (std::regex_match(line, m, entry)) {
      current = &depends_[m[2]];
      for (const auto& i : ifs) current->push_back(i);
    } else if (current && std::regex_match(line, m, depends)) {
      std::string expr;
      for (const auto& w : split(m[1], ' ')) expr += (expr.empty() ? "" : " ") + w;
      if (std::find(current->begin(), current->end(), expr) == current->end())
        current->push_back(expr);
    } else if (std::regex_match(line, m, block)) {
      // A block line ends the current entry. Without this, the "depends on" of a menu or choice
      // would be added to the symbol before it.
      current = nullptr;
      // The second group matches only for "if EXPR". So "if NET" puts "NET" on the stack for the
      // entries that follow, and "endif" takes it off again.
      if (m[2].matched)
        ifs.push_back(trimmed(m[2]));
      else if (line.rfind("endif", 0) == 0 && !ifs.empty())
        ifs.pop_back();
    }
  }
}

Kconfig Kconfig::read_tree(const std::string& src, const std::string& srcarch) {
  Kconfig k;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(src, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_directory(ec)) {
      // Depth 1 under "arch" means one architecture's folder: with srcarch "x86", arch/arm is not
      // entered and arch/x86 is. An empty srcarch leaves all of them in.
      const bool other_arch = it.depth() == 1 && !srcarch.empty() && name != srcarch &&
                              it->path().parent_path().filename() == "arch";
      if ((it.depth() == 0 && (name == "tools" || name == "Documentation" || name[0] == '.')) ||
          other_arch)
        it.disable_recursion_pending();
      continue;
    }
    if (name.rfind("Kconfig", 0) == 0) k.add(read_file(it->path().string()).value_or(""));
  }
  return k;
}

// An unknown name gives the same empty list as a symbol without dependencies; why_untaken() asks
// defines() first to tell the two apart.
const std::vector<std::string>& Kconfig::depends(const std::string& name) const {
  static const std::vector<std::string> none;
  const auto it = depends_.find(name);
  return it == depends_.end() ? none : it->second;
}

// Takes the architecture from the header Kconfig writes near the top: "# Linux/x86 6.1.0 Kernel
// Configuration" gives "x86". Without such a line it returns "", and read_tree() then reads every
// architecture.
std::string config_srcarch(const std::string& dotconfig) {
  static const std::regex header(R"(^# Linux/([A-Za-z0-9_]+) \S+ Kernel Configuration$)");
  std::smatch m;
  for (const auto& line : split_lines(dotconfig.substr(0, 500)))
    if (std::regex_match(line, m, header)) return m[1];
  return "";
}

std::string why_untaken(const Need& need, const Kconfig& kconfig, const std::string& dotconfig) {
  const auto set = values(dotconfig);
  static const std::regex simple(R"(^(!?)\s*([A-Za-z0-9_]+)$)");
  std::string out;
  for (const auto& s : need.any) {
    out += (out.empty() ? "" : " or ") + asked(s);
    if (!kconfig.defines(s.name)) {
      out += " (not in this tree's Kconfig)";
      continue;
    }
    if (asks_unset(s)) continue;
    // The simple terms (X, !X) of its dependencies that the .config does
    // not meet; what else it needs the expressions show.
    std::string deps, unmet;
    std::set<std::string> seen;
    for (const auto& expr : kconfig.depends(s.name)) {
      // An expression with "||" gets brackets, as the expressions are joined with "&&", which
      // binds tighter.
      deps += (deps.empty() ? "" : " && ") +
              (expr.find("||") == std::string::npos ? expr : "(" + expr + ")");
      std::size_t from = 0;
      int depth = 0;
      // Cuts the expression at each "&&" outside brackets, going one step past the end to take the
      // last term. "PCI && (A || B)" is cut at 4, giving "PCI"; the rest, "(A || B)", is not a
      // simple term and is passed over.
      for (std::size_t i = 0; i <= expr.size(); i++) {
        if (i < expr.size() && expr[i] == '(') depth++;
        if (i < expr.size() && expr[i] == ')') depth--;
        if (i < expr.size() && (depth != 0 || expr.compare(i, 2, "&&") != 0)) continue;
        std::smatch m;
        const std::string term = trimmed(expr.substr(from, i - from));
        from = i + 2;
        if (!std::regex_match(term, m, simple)) continue;
        const auto v = set.find(m[2]);
        const bool on = v != set.end() && (v->second == "y" || v->second == "m");
        // A term is unmet when the symbol's state equals its negation: X while X is off, or !X
        // while X is y or m. The set keeps a term shared by several expressions from being listed
        // twice.
        if (on == (m[1].length() > 0) && seen.insert(term).second)
          unmet += (unmet.empty() ? "" : ", ") + term;
      }
    }
    if (deps.empty())
      out += " (in this tree's Kconfig, without dependencies)";
    else
      out += " (depends on " + deps + (unmet.empty() ? "" : "; not met: " + unmet) + ")";
  }
  return out;
}

// Only symbols that are really on are returned, since go_lean() would gain nothing by dropping the
// others.
std::vector<KconfigSymbol> optional_took(const std::vector<KconfigSymbol>& want,
                                         const std::string& dotconfig) {
  const auto set = values(dotconfig);
  std::vector<KconfigSymbol> out;
  for (const Need& n : needs(want)) {
    if (!n.optional) continue;
    for (const auto& s : n.any)
      if (!asks_unset(s) && took(s, set)) out.push_back(s);
  }
  return out;
}

std::vector<std::string> first_errors(const std::string& log, std::size_t most) {
  // gcc's "error:" and "fatal error:", gas's "Error:", ld's unresolved and
  // doubled symbols, the function they are in and missing inputs, make's
  // missing rule.
  static const std::regex real(
      R"((^|[^A-Za-z_])([Ee]rror|fatal error):|undefined reference to|multiple definition of|)"
      R"(^\S*ld(\.[a-z]+)?: .*(in function|cannot find)|No rule to make target)");
  static const std::regex make_line(R"(\*\*\*)");
  std::vector<std::string> found, fallback;
  for (const auto& line : split_lines(log)) {
    // Lines of a real error go to one list and make's "***" lines to the other, each without
    // repeats and up to the limit. make's lines mostly say that something failed and not what, so
    // they are returned only when no real error was found.
    auto& into = std::regex_search(line, real) ? found : fallback;
    if (&into == &fallback && !std::regex_search(line, make_line)) continue;
    if (into.size() < most && std::find(into.begin(), into.end(), line) == into.end())
      into.push_back(line);
  }
  return found.empty() ? fallback : found;
}

// An empty triplet means the host's own compiler and gives no prefix. The dash belongs to the
// prefix because Kbuild puts tool names straight after CROSS_COMPILE.
std::string cross_prefix(const Target& target) {
  return target.triplet.empty() ? "" : target.triplet + "-";
}

std::string compiler_name(const Target& target) {
  const std::string gcc = cross_prefix(target) + "gcc";
  return target.compiler ? gcc + "-" + target.compiler->version : gcc;
}

std::string compiler_dir(const Target& target, const std::string& cache) {
  return target.compiler ? target.compiler->dir(cache, target.name) + "/usr/bin" : "";
}

// Returns "" when the tools are there, otherwise the message to show. A target's own gcc is looked
// for in the cache folder, but its assembler must be on PATH.
std::string missing_compiler(const Target& target, const std::string& cache) {
  const std::string cc = compiler_name(target);
  if (target.compiler) {
    const std::string dir = compiler_dir(target, cache);
    if (::access((dir + "/" + cc).c_str(), X_OK) != 0)
      return cc + " (" + target.compiler->suite + "'s gcc " + target.compiler->version +
             ") is not in " + fs::path(dir).parent_path().parent_path().string() +
             " (tools/kernel-matrix toolchain " + target.name + " fetches it)";
    const std::string as = cross_prefix(target) + "as";
    return have_program(as) ? ""
                            : as + " not found (apt-get install " + target.compiler_package + ")";
  }
  if (have_program(cc)) return "";
  const std::string package = target.triplet.empty() ? "gcc" : target.compiler_package;
  return cc + " not found (apt-get install " + package + ")";
}

std::string default_out(const std::string& cache, const std::string& src, const std::string& target,
                        const std::string& config_key) {
  // For cache "/c", source "/src/linux", target "t" and "defconfig" this gives
  // "/c/kbuild/linux-HASH/t-defconfig". The 12 hash digits of the full path keep apart two trees
  // that are both called "linux".
  return cache + "/kbuild/" + fs::path(src).filename().string() + "-" + sha256(src).substr(0, 12) +
         "/" + target + "-" + fs::path(config_key).filename().string();
}

std::string build(const Targets& targets, const Request& request) {
  return Build(targets, request).run();
}

}  // namespace dkc::kbuild
