// SPDX-License-Identifier: GPL-2.0-or-later
#include "targets/targets.hpp"

#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "base/layout.hpp"

namespace fs = std::filesystem;

namespace dkc {

// Loads the target and machine files (TOML) into checked structures and answers lookups over them.
// Targets::load() reads the files in sorted order through load_target() and load_machine(), and
// then checks what the files say of each other, which needs the whole set. Each table is read
// through a Keys object, which turns a missing, mistyped or unknown key into a TargetError naming
// the file and the key. The later functions lean on those checks when they match an image header,
// lay a machine over a target's VM, or choose options, faults and skips by qemu version.
bool ImageRule::holds(const std::vector<std::uint8_t>& header) const {
  // A header too short to hold the bytes is no match, rather than a read past its end. images()
  // keeps the offset below 65536.
  if (offset + bytes.size() > header.size()) return false;
  // Bits outside the mask do not count: with byte 40 and mask f0, a header byte 4b matches, since
  // both sides come to 40.
  for (std::size_t i = 0; i < bytes.size(); i++)
    if ((header[offset + i] & mask[i]) != (bytes[i] & mask[i])) return false;
  return true;
}

// all_of is true of an empty list, so a kind without rules would match whatever it is shown;
// images() keeps such a kind out by refusing an empty match.
bool ImageKind::holds(const std::vector<std::uint8_t>& header) const {
  return std::all_of(rules.begin(), rules.end(),
                     [&](const ImageRule& r) { return r.holds(header); });
}

namespace {

// Whether dotted version a is below b (10.0.2 is not below 8.2).
bool below(const std::string& a, const std::string& b) {
  // Parts are compared as numbers from the left until two differ. 10.0.2 against 8.2 is settled by
  // 10 and 8, where a comparison as text would put 10 first.
  std::istringstream x(a), y(b);
  for (;;) {
    std::string p, q;
    const bool more_a = static_cast<bool>(std::getline(x, p, '.'));
    const bool more_b = static_cast<bool>(std::getline(y, q, '.'));
    // b is tested first so that equal versions come out false: 8.2 is not below 8.2, nor is 8.2.1.
    // Where a alone runs out it is below, so 8.2 is below 8.2.3.
    if (!more_b) return false;
    if (!more_a) return true;
    const long m = std::strtol(p.c_str(), nullptr, 10), n = std::strtol(q.c_str(), nullptr, 10);
    if (m != n) return m < n;
  }
}

// Reads one table's keys, each once, and names any it did not ask for.
class Keys {
 public:
  // Path and table are kept by reference, so both must outlive the reader. The prefix is empty at
  // the top of a file and otherwise ends in a dot, so that messages name the full key, such as
  // vm.firmware.option.
  Keys(const std::string& path, const toml::table& table, std::string prefix)
      : path_(path), table_(table), prefix_(std::move(prefix)) {}

  // As this does not return, callers can use a value right after the check that would have failed:
  // str_req() dereferences its optional with no else branch.
  [[noreturn]] void fail(const std::string& key, const std::string& what) const {
    throw TargetError(path_ + ": " + prefix_ + key + ": " + what);
  }

  // The key is noted as seen even where the table lacks it. The typed readers below come through
  // here, which is what lets done() tell known keys from unknown ones.
  const toml::node* node(const std::string& key) {
    seen_.insert(key);
    return table_.get(key);
  }

  std::optional<std::string> str(const std::string& key) {
    const toml::node* n = node(key);
    if (!n) return std::nullopt;
    if (!n->is_string()) fail(key, std::string("expected a string, found ") + kind(*n));
    return n->value<std::string>();
  }
  // Refuses an absent key and an empty string alike. str() lets an empty string through, so its
  // callers have to look for that themselves where it matters.
  std::string str_req(const std::string& key) {
    auto v = str(key);
    if (!v) fail(key, "missing");
    if (v->empty()) fail(key, "empty");
    return *v;
  }

  std::optional<std::int64_t> integer(const std::string& key) {
    const toml::node* n = node(key);
    if (!n) return std::nullopt;
    if (!n->is_integer()) fail(key, std::string("expected an integer, found ") + kind(*n));
    return n->value<std::int64_t>();
  }
  // The fallback is used just for an absent key that is not required; a value that is present but
  // out of range is an error, not replaced. With required set, the fallback has no effect.
  int positive(const std::string& key, int fallback, bool required) {
    auto v = integer(key);
    if (!v) {
      if (required) fail(key, "missing");
      return fallback;
    }
    if (*v <= 0 || *v > 1000)
      fail(key, "expected a whole number from 1 to 1000, found " + std::to_string(*v));
    return static_cast<int>(*v);
  }

  std::optional<bool> boolean(const std::string& key) {
    const toml::node* n = node(key);
    if (!n) return std::nullopt;
    if (!n->is_boolean()) fail(key, std::string("expected true or false, found ") + kind(*n));
    return n->value<bool>();
  }

  // An absent key gives nullopt, an empty array an empty list. A machine file depends on the
  // difference: machine = [] replaces the target's options with none, while leaving the key out
  // keeps them.
  std::optional<std::vector<std::string>> strings(const std::string& key) {
    const toml::node* n = node(key);
    if (!n) return std::nullopt;
    const toml::array* a = n->as_array();
    if (!a) fail(key, std::string("expected an array of strings, found ") + kind(*n));
    std::vector<std::string> out;
    for (const toml::node& e : *a) {
      if (!e.is_string())
        fail(key, std::string("expected an array of strings, found an element of ") + kind(e));
      out.push_back(e.as_string()->get());
    }
    return out;
  }
  std::vector<std::string> strings_req(const std::string& key, bool nonempty) {
    auto v = strings(key);
    if (!v) fail(key, "missing");
    if (nonempty && v->empty()) fail(key, "empty");
    return *v;
  }

  const toml::table* table(const std::string& key) {
    const toml::node* n = node(key);
    if (!n) return nullptr;
    if (!n->is_table()) fail(key, std::string("expected a table, found ") + kind(*n));
    return n->as_table();
  }

  // Every key of the table was read.
  void done() const {
    // Must run after the last read, since a key not yet asked for is taken for unknown. This is
    // what catches a misspelt optional key, which would otherwise look like an absent one.
    for (const auto& [k, v] : table_)
      if (!seen_.count(std::string(k.str()))) fail(std::string(k.str()), "unknown key");
  }

  static const char* kind(const toml::node& n) {
    switch (n.type()) {
      case toml::node_type::string:
        return "a string";
      case toml::node_type::integer:
        return "an integer";
      case toml::node_type::floating_point:
        return "a float";
      case toml::node_type::boolean:
        return "a boolean";
      case toml::node_type::array:
        return "an array";
      case toml::node_type::table:
        return "a table";
      default:
        return "a date or time";
    }
  }

 private:
  const std::string& path_;
  const toml::table& table_;
  std::string prefix_;
  std::set<std::string> seen_;
};

// Syntax errors that toml++ throws become a TargetError of the form PATH:LINE: message, so a
// broken file and a wrong value reach the caller as the same type.
toml::table parse(const std::string& path) {
  try {
    return toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    std::ostringstream where;
    where << path << ":" << e.source().begin.line << ": " << e.description();
    throw TargetError(where.str());
  }
}

// Two digits make a byte, the high half first: "4d" gives 4 * 16 + 13 = 77. Empty or odd-length
// text is refused, so the result has at least one byte.
std::vector<std::uint8_t> hex(Keys& keys, const std::string& key, const std::string& text) {
  if (text.empty() || text.size() % 2)
    keys.fail(key, "expected hex bytes, two digits each, found \"" + text + "\"");
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto digit = [&](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      keys.fail(key, "expected hex bytes, found \"" + text + "\"");
    };
    out.push_back(static_cast<std::uint8_t>((digit(text[i]) * 16) + digit(text[i + 1])));
  }
  return out;
}

// [[image]] tables: each a match = [{ offset, bytes, mask }] of rules that
// all hold.
std::vector<ImageKind> images(const std::string& path, Keys& top) {
  std::vector<ImageKind> out;
  const toml::node* n = top.node("image");
  if (!n) return out;
  const toml::array* kinds = n->as_array();
  if (!kinds || !kinds->is_array_of_tables()) top.fail("image", "expected [[image]] tables");
  for (std::size_t k = 0; k < kinds->size(); k++) {
    const std::string at = "image[" + std::to_string(k) + "].";
    Keys kind(path, *kinds->get(k)->as_table(), at);
    const toml::node* m = kind.node("match");
    if (!m) kind.fail("match", "missing");
    const toml::array* rules = m->as_array();
    if (!rules || rules->empty() || !rules->is_array_of_tables())
      kind.fail("match", "expected an array of { offset, bytes, mask } tables");
    ImageKind ik;
    for (std::size_t r = 0; r < rules->size(); r++) {
      Keys rule(path, *rules->get(r)->as_table(), at + "match[" + std::to_string(r) + "].");
      ImageRule ir;
      auto off = rule.integer("offset");
      if (!off) rule.fail("offset", "missing");
      if (*off < 0 || *off >= 65536)
        rule.fail("offset", "expected 0 to 65535, found " + std::to_string(*off));
      ir.offset = static_cast<std::size_t>(*off);
      ir.bytes = hex(rule, "bytes", rule.str_req("bytes"));
      if (auto mask = rule.str("mask")) {
        ir.mask = hex(rule, "mask", *mask);
        // ImageRule::holds() walks bytes and mask with one index, so the two must be of the same
        // length.
        if (ir.mask.size() != ir.bytes.size())
          rule.fail("mask", "has " + std::to_string(ir.mask.size()) + " bytes, bytes has " +
                                std::to_string(ir.bytes.size()));
        // holds() masks both sides, so a bit set in bytes but not in the mask would be dropped
        // without a word. Byte 1f under mask f0 leaves 0f over and is refused; 10 under f0 passes.
        for (std::size_t i = 0; i < ir.bytes.size(); i++)
          if (ir.bytes[i] & ~ir.mask[i]) rule.fail("bytes", "sets bits that the mask leaves out");
      } else {
        // Without a mask the bytes have to match in full.
        ir.mask.assign(ir.bytes.size(), 0xff);
      }
      rule.done();
      ik.rules.push_back(std::move(ir));
    }
    kind.done();
    out.push_back(std::move(ik));
  }
  return out;
}

std::string stem(const std::string& path) { return fs::path(path).stem().string(); }

// The toolchain file's set(dkc_triplet ...) and set(dkc_package ...).
void read_toolchain(Target& t, const std::string& dir, Keys& keys) {
  // The toolchain files live beside the targets' folder, hence the step up from dir.
  const std::string file = dir + "/../cmake/toolchains/" + t.toolchain + ".cmake";
  std::ifstream in(file);
  if (!in) keys.fail("toolchain", "no file cmake/toolchains/" + t.toolchain + ".cmake");
  // regex_match needs the whole line to have this shape, with a value free of spaces and closing
  // brackets. An indented set(), or one with a comment after it, is passed over. Where a name is
  // set twice, the later line wins.
  const std::regex set(R"(^set\((dkc_triplet|dkc_package) ([^ )]+)\)$)");
  std::string line;
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_match(line, m, set))
      (m[1] == "dkc_triplet" ? t.triplet : t.compiler_package) = m[2];
  if (t.triplet.empty())
    keys.fail("toolchain", "cmake/toolchains/" + t.toolchain + ".cmake sets no dkc_triplet");
  // A dkc_package in the file takes precedence over this default. Debian package names cannot hold
  // an underscore, so the triplet x86_64-linux-gnu gives g++-x86-64-linux-gnu.
  if (t.compiler_package.empty()) {
    t.compiler_package = "g++-" + t.triplet;
    std::replace(t.compiler_package.begin(), t.compiler_package.end(), '_', '-');
  }
}

// A C name of upper case letters, digits and _.
bool plain_upper(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// A 32-bit unsigned value, as seccomp compares them.
std::uint32_t word(Keys& keys, const std::string& key, std::optional<std::int64_t> v) {
  if (!v) keys.fail(key, "missing");
  // TOML integers are signed and 64 bits wide. Without this check the cast would wrap, and
  // 0x100000000 would become 0.
  if (*v < 0 || *v > 0xffffffffLL)
    keys.fail(key, "expected 0 to 0xffffffff, found " + std::to_string(*v));
  return static_cast<std::uint32_t>(*v);
}

// Names as a folder, a preset and a shell word can carry them.
bool plain_name(const std::string& name, bool dash) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [dash](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || (dash && c == '-');
  });
}

// Each table of a target's file, read into its part of the target.
void read_build(Target& t, const std::string& path, Keys& top) {
  const toml::table* build = top.table("build");
  if (!build) top.fail("build", "missing");
  Keys b(path, *build, "build.");
  // An empty toolchain counts as none: no toolchain file is read, and a compiler table is then
  // refused.
  t.toolchain = b.str("toolchain").value_or("");
  t.deb = b.str("deb").value_or("");
  t.link = b.str_req("link");
  if (t.link != "static" && t.link != "static-pie")
    b.fail("link", "expected \"static\" or \"static-pie\", found \"" + t.link + "\"");
  t.hardening = b.strings("hardening").value_or(std::vector<std::string>{});
  t.host = b.boolean("host").value_or(false);
  // Has to come before the compiler table, whose package name is built from the triplet read here.
  if (!t.toolchain.empty()) read_toolchain(t, fs::path(path).parent_path().string(), b);
  if (const toml::table* c = b.table("compiler")) {
    if (t.toolchain.empty()) b.fail("compiler", "only for a target with a cross toolchain");
    Keys k(path, *c, "build.compiler.");
    Compiler out{k.str_req("suite"), k.str_req("version")};
    if (!plain_name(out.suite, true)) k.fail("suite", "expected a Debian suite's name");
    if (!std::all_of(out.version.begin(), out.version.end(),
                     [](char ch) { return ch >= '0' && ch <= '9'; }))
      k.fail("version", "expected gcc's major version, digits");
    k.done();
    // The compiler comes from the cache; the system gives its binutils.
    t.compiler_package = "binutils-" + t.triplet;
    // The same change of underscores as in read_toolchain(). The result replaces the package name
    // found there, one from dkc_package included.
    std::replace(t.compiler_package.begin(), t.compiler_package.end(), '_', '-');
    t.compiler = std::move(out);
  }
  b.done();
}

// machine_below: a table of qemu versions (X.Y), each to machine options.
std::map<std::string, std::vector<std::string>> read_machine_below(const std::string& path, Keys& k,
                                                                   const std::string& prefix) {
  std::map<std::string, std::vector<std::string>> out;
  const toml::table* below = k.table("machine_below");
  if (!below) return out;
  Keys b(path, *below, prefix + "machine_below.");
  static const std::regex version("^[0-9]+\\.[0-9]+$");
  // The key names are data here, so the table itself is walked. Reading each entry through
  // strings_req() also marks it as seen, and refuses an empty list of options.
  for (const auto& [key, value] : *below) {
    const std::string name(key.str());
    if (!std::regex_match(name, version)) b.fail(name, "expected a qemu version, X.Y");
    out[name] = b.strings_req(name, true);
  }
  b.done();
  return out;
}

// [[vm.emulator_fault]] tables: { console, abis, qemu_from, qemu_below, why }.
std::vector<EmulatorFault> read_emulator_faults(const std::string& path, Keys& v,
                                                const std::vector<std::string>& vm_abis) {
  std::vector<EmulatorFault> out;
  const toml::node* n = v.node("emulator_fault");
  if (!n) return out;
  const toml::array* faults = n->as_array();
  if (!faults || !faults->is_array_of_tables())
    v.fail("emulator_fault", "expected [[vm.emulator_fault]] tables");
  static const std::regex version("^[0-9]+\\.[0-9]+$");
  for (std::size_t i = 0; i < faults->size(); i++) {
    Keys f(path, *faults->get(i)->as_table(), "vm.emulator_fault[" + std::to_string(i) + "].");
    EmulatorFault fault{f.str_req("console"), f.strings_req("abis", true),
                        f.str("qemu_from").value_or(""), f.str("qemu_below").value_or(""),
                        f.str_req("why")};
    // A fault may name just ABIs that this VM runs, so that a misspelt one is reported here and
    // does not sit in the file as a fault that matches nothing.
    for (const auto& abi : fault.abis)
      if (std::find(vm_abis.begin(), vm_abis.end(), abi) == vm_abis.end())
        f.fail("abis", abi + " is not one of vm.abis");
    if (fault.console.find('\n') != std::string::npos) f.fail("console", "expected one line");
    // The key is asked for again because the struct holds "" both for an absent bound and for one
    // written as "". The first means no bound; the second fails the pattern.
    if (f.str("qemu_from") && !std::regex_match(fault.qemu_from, version))
      f.fail("qemu_from", "expected a qemu version, X.Y");
    static const std::regex release("^[0-9]+\\.[0-9]+(\\.[0-9]+)?$");
    if (f.str("qemu_below") && !std::regex_match(fault.qemu_below, release))
      f.fail("qemu_below", "expected a qemu version, X.Y or X.Y.Z");
    // The range takes in qemu_from and leaves out qemu_below, so equal bounds would cover nothing
    // and are refused too. From 8.2 to below 8.2.3 is accepted, since 8.2 runs out of parts first.
    if (!fault.qemu_from.empty() && !fault.qemu_below.empty() &&
        !below(fault.qemu_from, fault.qemu_below))
      f.fail("qemu_below", "expected a version above qemu_from");
    f.done();
    out.push_back(fault);
  }
  return out;
}

std::optional<Vm> read_vm(const std::string& path, Keys& top) {
  const toml::table* vm = top.table("vm");
  if (!vm) return std::nullopt;
  Keys v(path, *vm, "vm.");
  Vm out;
  out.qemu = v.str_req("qemu");
  out.package = v.str_req("package");
  // An empty list is accepted here, for a VM that needs no machine options, but not for abis
  // below.
  out.machine = v.strings_req("machine", false);
  out.machine_below = read_machine_below(path, v, "vm.");
  out.console = v.str_req("console");
  out.cmdline = v.strings("cmdline").value_or(std::vector<std::string>{});
  out.smp = v.positive("smp", 2, false);
  out.abis = v.strings_req("abis", true);
  if (auto boot = v.str("boot")) {
    if (*boot != "pvh") v.fail("boot", "expected \"pvh\", found \"" + *boot + "\"");
    out.pvh = true;
  }
  if (const toml::table* fw = v.table("firmware")) {
    Keys f(path, *fw, "vm.firmware.");
    Firmware firmware{f.str_req("option"), f.str_req("package"), f.strings_req("lines", true),
                      f.str_req("file")};
    if (firmware.option.empty() || firmware.option[0] != '-')
      f.fail("option", "expected a qemu option, -NAME, found \"" + firmware.option + "\"");
    static const std::regex package("^[a-z0-9][a-z0-9+.-]+$");
    if (!std::regex_match(firmware.package, package))
      f.fail("package", "expected a Debian package's name, found \"" + firmware.package + "\"");
    // The path is compared part by part, so a folder named .. is refused while a file name that
    // merely contains two dots passes.
    const fs::path file(firmware.file);
    if (file.empty() || file.is_absolute() ||
        std::find(file.begin(), file.end(), "..") != file.end())
      f.fail("file", "expected a path inside the package, found \"" + firmware.file + "\"");
    f.done();
    out.firmware = firmware;
  }
  // Comes after abis has been read, as each fault's ABIs are checked against that list.
  out.emulator_faults = read_emulator_faults(path, v, out.abis);
  v.done();
  return out;
}

// A skip: a reason, or { why, qemu_below } for a fault of older qemus only.
Skip read_skip(const std::string& path, Keys& k, const std::string& prefix,
               const std::string& key) {
  const toml::node* n = k.node(key);
  // An absent key and a plain string both go through str(), which refuses other types. In the Skip
  // that results, an empty why means no skip, and an empty qemu_below means that the reason holds
  // on any qemu.
  if (!n || !n->is_table()) return Skip{k.str(key).value_or(""), ""};
  Keys s(path, *n->as_table(), prefix + key + ".");
  Skip skip{s.str_req("why"), s.str_req("qemu_below")};
  static const std::regex version("^[0-9]+\\.[0-9]+$");
  if (!std::regex_match(skip.qemu_below, version))
    s.fail("qemu_below", "expected a qemu version, X.Y");
  s.done();
  return skip;
}

// skip_release: each release to a skip.
std::map<std::string, Skip> read_skip_release(const std::string& path, Keys& k) {
  std::map<std::string, Skip> out;
  const toml::table* releases = k.table("skip_release");
  if (!releases) return out;
  Keys r(path, *releases, "kbuild.skip_release.");
  static const std::regex release("^[0-9]+\\.[0-9]+\\.[0-9]+$");
  for (const auto& [key, value] : *releases) {
    const std::string name(key.str());
    if (!std::regex_match(name, release))
      r.fail(name, "expected a release, VERSION.PATCHLEVEL.SUBLEVEL");
    out[name] = read_skip(path, r, "kbuild.skip_release.", name);
    // read_skip() passes an empty string as "no skip". Under a named release such an entry would
    // say nothing, so it is refused.
    if (out[name].why.empty()) r.fail(name, "empty");
  }
  r.done();
  return out;
}

// t.check must be set before this runs, since it decides whether triplet and package are refused
// or required. For a kernel target this is also where t.triplet and t.compiler_package are filled
// in, as read_build() does not run for it.
std::optional<Kbuild> read_kbuild(Target& t, const std::string& path, Keys& top) {
  const toml::table* kb = top.table("kbuild");
  if (!kb) return std::nullopt;
  Keys k(path, *kb, "kbuild.");
  // The braces fill the members by position, so a member added to Kbuild has to be given its place
  // here as well. The empty last one is skip_release, set just below.
  Kbuild out{k.str_req("arch"),
             k.str_req("image"),
             (fs::path(path).parent_path() / (t.name + ".config")).string(),
             k.str("dtb").value_or(""),
             read_skip(path, k, "kbuild.", "skip"),
             {}};
  out.skip_release = read_skip_release(path, k);
  // A kernel target's own compiler; a target with a check builds its
  // kernels with the check's.
  auto triplet = k.str("triplet"), package = k.str("package");
  // Both keys are read whether or not they are allowed, so a misplaced one gets this message and
  // not the "unknown key" of done().
  if (t.check && (triplet || package))
    k.fail(triplet ? "triplet" : "package",
           "only for a target with no [build], whose toolchain builds the kernels");
  if (!t.check) {
    t.triplet = k.str_req("triplet");
    t.compiler_package = k.str_req("package");
  }
  k.done();
  if (!out.dtb.empty() && (out.dtb.find('/') != std::string::npos ||
                           fs::path(out.dtb).extension() != ".dtb" || out.dtb == ".dtb"))
    k.fail("dtb", "a device tree's file name (NAME.dtb), not a path");
  // The fragment has no key of its own, as its name follows from the target's: NAME.toml needs
  // NAME.config in the same folder. Its absence is therefore reported under arch.
  if (!fs::exists(out.fragment))
    k.fail("arch", "no Kconfig fragment " + t.name + ".config beside it");
  return out;
}

void read_abi(Target& t, const std::string& path, Keys& top) {
  const toml::table* abi = top.table("abi");
  if (!abi) top.fail("abi", "missing");
  Keys a(path, *abi, "abi.");
  t.abi.audit_arch = a.str_req("audit_arch");
  // cmake_targets() writes this name unquoted into its rows of ABIs, so it is held to the
  // characters of a C identifier.
  if (t.abi.audit_arch.rfind("AUDIT_ARCH_", 0) != 0 || !plain_upper(t.abi.audit_arch))
    a.fail("audit_arch", "expected a name AUDIT_ARCH_..., found \"" + t.abi.audit_arch + "\"");
  t.abi.ptrace = word(a, "ptrace", a.integer("ptrace"));
  if (const auto* detach = a.node("detach")) {
    const toml::array* d = detach->as_array();
    if (!d || d->empty()) a.fail("detach", "expected an array of request numbers");
    // The file's list stands in place of whatever the target began with and is not added to it.
    t.abi.detach.clear();
    for (const toml::node& e : *d) {
      if (!e.is_integer()) a.fail("detach", "expected an array of request numbers");
      t.abi.detach.push_back(word(a, "detach", e.value<std::int64_t>()));
    }
  }
  a.done();
}

}  // namespace

Target load_target(const std::string& path) {
  const toml::table doc = parse(path);
  Keys top(path, doc, "");
  Target t;
  t.path = path;
  t.name = stem(path);
  if (!plain_name(t.name, false))
    throw TargetError(path + ": a target's name is lower case letters, digits and _");
  // No [build]: a kernel target, whose VM runs other targets' ABIs only.
  t.check = top.table("build") != nullptr;
  // A file with neither [build] nor [kbuild] is refused as lacking build. The look at kbuild here
  // does not mark it as seen; read_kbuild() does that when it reads the table.
  if (t.check)
    read_build(t, path, top);
  else if (!doc.contains("kbuild"))
    top.fail("build", "missing");
  t.vm = read_vm(path, top);
  t.images = images(path, top);
  if (const toml::table* deb = top.table("debian")) {
    Keys d(path, *deb, "debian.");
    t.debian = DebianKernels{d.str_req("file"), d.strings_req("flavours", true)};
    d.done();
  }
  t.kbuild = read_kbuild(t, path, top);
  if (const toml::table* lava = top.table("lava")) {
    Keys l(path, *lava, "lava.");
    t.lava = Lava{l.str_req("arch"), l.positive("boot_minutes", 2, true)};
    l.done();
  }
  // A target with a check must describe its ABI, and a kernel target must not. Asking for the
  // table in the second case gives the reason, where done() would just call the key unknown.
  if (t.check) {
    read_abi(t, path, top);
  } else if (top.table("abi")) {
    top.fail("abi", "a target with no [build] has no ABI of its own");
  }
  // By now each reader has asked for its table, also for the ones that are absent. A new table has
  // to be read above this line or it is reported as unknown.
  top.done();
  if ((t.debian || t.kbuild || t.lava) && !t.vm)
    throw TargetError(path + ": vm: missing, and the target has kernels to boot");
  return t;
}

Machine load_machine(const std::string& path) {
  const toml::table doc = parse(path);
  Keys top(path, doc, "");
  Machine m;
  m.path = path;
  m.name = stem(path);
  if (!plain_name(m.name, true))
    throw TargetError(path + ": a machine's name is lower case letters, digits, - and _");
  m.target = top.str_req("target");
  // machine, smp, console and cmdline stay unset where the file leaves them out, and
  // vm_on_machine() then keeps the target's value.
  m.machine = top.strings("machine");
  m.machine_below = read_machine_below(path, top, "");
  // vm_on_machine() replaces the two together and just where machine is set, so a machine_below on
  // its own would have no effect.
  if (!m.machine && !m.machine_below.empty())
    throw TargetError(path + ": machine_below goes with machine");
  // positive() returns a plain int and cannot say "absent", so presence is asked first and m.smp
  // stays unset without the key. The range is still checked by positive().
  if (auto smp = top.integer("smp")) {
    (void)smp;
    m.smp = top.positive("smp", 1, true);
  }
  m.console = top.str("console");
  m.cmdline = top.strings("cmdline");
  m.dtb = top.str("dtb").value_or("");
  m.flavours = top.strings("flavours").value_or(std::vector<std::string>{});
  m.tree_flavours = top.strings("tree_flavours").value_or(std::vector<std::string>{});
  for (const auto& f : m.tree_flavours)
    if (!plain_name(f, true)) top.fail("tree_flavours", "\"" + f + "\" is no release's suffix");
  m.skip = top.str("skip").value_or("");
  m.images = images(path, top);
  top.done();
  return m;
}

// Reads a Kconfig fragment line by line. The marks "# optional", "# where defined" and "# or" are
// carried forward to the next symbol, which uses them up; blank lines and other comments in
// between leave them standing.
std::vector<KconfigSymbol> read_fragment(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw TargetError(path + ": cannot read it");
  std::vector<KconfigSymbol> out;
  // Both patterns capture the name without CONFIG_, so m[1] serves whichever matched. They are
  // tried after the marks, and a line such as "CONFIG_X=" with no value matches neither and is
  // refused.
  const std::regex set("^CONFIG_([A-Za-z0-9_]+)=.+$");
  const std::regex unset("^# CONFIG_([A-Za-z0-9_]+) is not set$");
  std::string line;
  bool optional = false, alternative = false, where_defined = false;
  int n = 0;
  std::smatch m;
  auto bad = [&](const std::string& why) {
    throw TargetError(path + ":" + std::to_string(n) + ": " + why);
  };
  while (std::getline(in, line)) {
    n++;
    if (line == "# optional") {
      optional = true;
    } else if (line == "# where defined") {
      where_defined = true;
    } else if (line == "# or") {
      // A symbol clears the marks, so one still standing here means that '# or' does not directly
      // join the symbol before it. A first line '# or' has nothing to join at all.
      if (out.empty() || optional || alternative || where_defined)
        bad("'# or' stands between two symbols");
      alternative = true;
    } else if (std::regex_match(line, m, set) || std::regex_match(line, m, unset)) {
      if (alternative && (optional || where_defined))
        bad("an alternative takes the marks of its first");
      // An alternative shares the marks of the need it joins.
      const KconfigSymbol* first = alternative ? &out.back() : nullptr;
      // The new element is built in full before the vector grows, so reading through first is
      // sound here even if push_back moves the storage. In a chain A or B or C, C copies B's
      // marks, which B had from A.
      out.push_back({line, m[1], first ? first->optional : optional, alternative,
                     first ? first->where_defined : where_defined});
      optional = alternative = where_defined = false;
    } else if (!line.empty() && line[0] != '#') {
      bad("not a Kconfig line: " + line);
    }
  }
  // Marks left at the end of the file would otherwise be lost without notice.
  if (alternative || optional || where_defined) bad("a mark with no symbol after it");
  return out;
}

// Works on a copy, so the target stays as loaded. What the machine sets replaces the target's
// value and is not appended to it, cmdline included. The qemu, package, ABIs, firmware and
// emulator faults remain the target's. A target without a VM starts from a default one.
Vm vm_on_machine(const Target& target, const Machine* machine) {
  Vm vm = target.vm.value_or(Vm{});
  if (!machine) return vm;
  // Both go together: the target's machine_below options belong to the machine being replaced, so
  // they are dropped even where this machine has none.
  if (machine->machine) {
    vm.machine = *machine->machine;
    vm.machine_below = machine->machine_below;
  }
  if (machine->smp) vm.smp = *machine->smp;
  if (machine->console) vm.console = *machine->console;
  if (machine->cmdline) vm.cmdline = *machine->cmdline;
  return vm;
}

// Picks the options under the lowest bound that is still above the version. With bounds 8.2 and
// 10.0, version 7.2 gets those of 8.2, version 9.1 those of 10.0, and 10.0 itself the plain
// machine options. An empty version gets the plain ones too.
std::vector<std::string> machine_of_qemu(const Vm& vm, const std::string& version) {
  if (version.empty()) return vm.machine;
  const std::vector<std::string>* best = nullptr;
  std::string bound;
  // The map orders its keys as text, so "10.0" comes before "8.2" and the first bound that fits
  // need not be the nearest. That is why each one is compared with the best so far.
  for (const auto& [v, options] : vm.machine_below)
    if (below(version, v) && (!best || below(v, bound))) {
      best = &options;
      bound = v;
    }
  return best ? *best : vm.machine;
}

bool emulator_fault_holds(const EmulatorFault& f, const std::string& abi, const std::string& qemu) {
  if (std::find(f.abis.begin(), f.abis.end(), abi) == f.abis.end()) return false;
  // A qemu that did not say its version may be an older one.
  if (f.qemu_from.empty() && f.qemu_below.empty()) return true;
  // With the version unknown, a fault with just an upper bound is taken to hold, and one with a
  // lower bound is not.
  if (qemu.empty()) return f.qemu_from.empty();
  // qemu_from is inside the range and qemu_below outside it: from 8.2 to below 10.0 holds on 8.2
  // and 8.2.1 but not on 10.0.
  return (f.qemu_from.empty() || !below(qemu, f.qemu_from)) &&
         (f.qemu_below.empty() || below(qemu, f.qemu_below));
}

// Returns the reason not to boot the kernel, or "" to boot it. The target's general skip is tried
// first, and a skip for the release counts just where that one is absent or does not hold on this
// qemu.
std::string kernel_skip(const Kbuild& k, const std::string& release, const std::string& qemu) {
  const auto holds = [&qemu](const Skip& s) {
    // An unknown qemu counts as an old one, so a skip bounded by qemu_below then holds.
    return s.qemu_below.empty() || qemu.empty() || below(qemu, s.qemu_below);
  };
  if (!k.skip.why.empty() && holds(k.skip)) return k.skip.why;
  // An empty release finds nothing, since the loader lets just dotted release numbers in as keys.
  const auto it = k.skip_release.find(release);
  return it != k.skip_release.end() && holds(it->second) ? it->second.why : "";
}

std::string Targets::default_dir() {
  // A clone's or an installed program's, whatever the caller's folder.
  return layout().targets();
}

Targets Targets::load(const std::string& dir) {
  Targets t;
  t.dir_ = dir;
  std::vector<std::string> files, mfiles;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".toml") files.push_back(e.path().string());
  if (ec) throw TargetError(dir + ": cannot read the targets: " + ec.message());
  // The error code is not looked at after this loop: a folder without machines/ simply has no
  // machines.
  for (const auto& e : fs::directory_iterator(fs::path(dir) / "machines", ec))
    if (e.path().extension() == ".toml") mfiles.push_back(e.path().string());
  // A directory is listed in no fixed order. Sorting makes the lists of names come out the same
  // each time, and settles which entry wins in the lookups that return the first match.
  std::sort(files.begin(), files.end());
  std::sort(mfiles.begin(), mfiles.end());
  if (files.empty()) throw TargetError(dir + ": no target files (NAME.toml)");
  for (const auto& f : files) t.targets_.push_back(load_target(f));
  for (const auto& f : mfiles) t.machines_.push_back(load_machine(f));

  // What the files say of each other.
  std::map<std::string, std::string> flavour_owner;
  // Runs after the loading is finished, because a VM may name an ABI whose file sorts after its
  // own.
  for (const Target& x : t.targets_) {
    if (x.vm)
      for (const auto& abi : x.vm->abis) {
        const Target* a = t.find(abi);
        if (!a) throw TargetError(x.path + ": vm.abis: no target " + abi);
        if (!a->check)
          throw TargetError(x.path + ": vm.abis: " + abi + " builds no check (it has no [build])");
      }
    // emplace() leaves an existing entry alone and reports it, so the map still names the first
    // owner for the message. This makes a Debian flavour belong to one target, which
    // target_of_flavour() relies on.
    if (x.debian)
      for (const auto& f : x.debian->flavours)
        if (!flavour_owner.emplace(f, x.name).second)
          throw TargetError(x.path + ": debian.flavours: " + f + " is " + flavour_owner[f] +
                            "'s too; write NAME:ARCH for the second");
  }
  for (const Machine& m : t.machines_) {
    const Target* owner = t.find(m.target);
    if (!owner)
      throw TargetError(m.path + ": target: no target " + m.target + " (" + t.names() + ")");
    if (!owner->vm) throw TargetError(m.path + ": target: " + m.target + " boots no VM");
    for (const auto& f : m.flavours) {
      auto o = flavour_owner.find(f);
      if (o == flavour_owner.end())
        throw TargetError(m.path + ": flavours: " + f + " is no target's flavour");
    }
    // A tree's flavour that Debian's were to ship too would boot their
    // kernels on two machines.
    for (const auto& f : m.tree_flavours)
      if (flavour_owner.count(f))
        throw TargetError(m.path + ": tree_flavours: " + f + " is a Debian flavour of " +
                          flavour_owner[f]);
  }
  return t;
}

// The pointer leads into this object's own list, so it is valid as long as the Targets it came
// from. The lookups below that return pointers or references work the same way.
const Target* Targets::find(const std::string& name) const {
  for (const Target& t : targets_)
    if (t.name == name) return &t;
  return nullptr;
}

const Machine* Targets::find_machine(const std::string& name) const {
  for (const Machine& m : machines_)
    if (m.name == name) return &m;
  return nullptr;
}

const Target& Targets::at(const std::string& name) const {
  if (const Target* t = find(name)) return *t;
  throw TargetError("no target " + name + " (" + names() + ")");
}

// The first target with a matching kind wins, in the order of the sorted files. Overlapping image
// rules in two targets are not reported when loading, so they have to be kept distinct in the
// files.
const Target* Targets::image_target(const std::vector<std::uint8_t>& header) const {
  for (const Target& t : targets_)
    for (const ImageKind& k : t.images)
      if (k.holds(header)) return &t;
  return nullptr;
}

const Machine* Targets::image_machine(const std::vector<std::uint8_t>& header) const {
  for (const Machine& m : machines_)
    for (const ImageKind& k : m.images)
      if (k.holds(header)) return &m;
  return nullptr;
}

// Compares the flavour as the file spells it, so one written NAME:ARCH is found under that full
// text and not under NAME.
const Target* Targets::target_of_flavour(const std::string& flavour) const {
  for (const Target& t : targets_)
    if (t.debian && std::count(t.debian->flavours.begin(), t.debian->flavours.end(), flavour))
      return &t;
  return nullptr;
}

const Machine* Targets::machine_of_flavour(const std::string& flavour) const {
  for (const Machine& m : machines_)
    if (std::count(m.flavours.begin(), m.flavours.end(), flavour)) return &m;
  return nullptr;
}

// Debian's flavours are tried before those of kernels built from a tree. load() refuses a tree
// flavour that is also a Debian one, so the two lists cannot disagree over a name.
const Machine* Targets::machine_of_release_flavour(const std::string& flavour) const {
  if (const Machine* m = machine_of_flavour(flavour)) return m;
  for (const Machine& m : machines_)
    if (std::count(m.tree_flavours.begin(), m.tree_flavours.end(), flavour)) return &m;
  return nullptr;
}

std::string Targets::names() const {
  std::string out;
  for (const Target& t : targets_) out += (out.empty() ? "" : " ") + t.name;
  return out;
}

std::string Targets::machine_names() const {
  std::string out;
  for (const Machine& m : machines_) out += (out.empty() ? "" : " ") + m.name;
  return out;
}

}  // namespace dkc
