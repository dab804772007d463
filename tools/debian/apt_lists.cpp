// SPDX-License-Identifier: GPL-2.0-or-later
#include "debian/apt_lists.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

namespace dkc::apt {

// Reads Debian's control-file text and chooses packages and kernel builds from it. Text becomes
// stanzas, maps from field name to value, and the later functions read these through field, which
// gives an empty string for an absent one. Dependency walks go through closure, with the caller
// supplying the stanza lookup and each public function its own rule for what to follow. Input that
// does not fit is passed over rather than reported, so callers see a shorter or empty result.
std::vector<Stanza> parse_stanzas(const std::string& text) {
  std::vector<Stanza> out;
  Stanza cur;
  std::string last;
  std::istringstream in(text);
  std::string line;
  auto flush = [&] {
    // Runs of blank lines add no empty stanzas. Clearing last as well keeps a continuation line at
    // the start of a stanza from landing in a field of the one before.
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
    last.clear();
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) {
      flush();
      continue;
    }
    if (line[0] == ' ' || line[0] == '\t') {
      // A continuation loses just its first blank and is joined with a newline, so multi-line
      // values keep their line structure and any deeper indentation.
      if (!last.empty()) cur[last] += "\n" + line.substr(1);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    last = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    cur[last] = value;
  }
  flush();
  return out;
}

std::string field(const Stanza& s, const std::string& name) {
  const auto it = s.find(name);
  return it == s.end() ? "" : it->second;
}

// Sums the sizes of the uncompressed Packages indexes of main for the given architectures. A
// Release file can list the same path under several hash headings, so only lines under "SHA256:"
// count, up to the next unindented line. The path must match whole:
// "main/binary-amd64/Packages.xz" adds nothing.
std::uint64_t packages_bytes(const std::string& release, const std::vector<std::string>& archs) {
  std::uint64_t total = 0;
  std::istringstream in(release);
  std::string line;
  bool sums = false;
  while (std::getline(in, line)) {
    if (line.rfind("SHA256:", 0) == 0) {
      sums = true;
      continue;
    }
    if (!line.empty() && line[0] != ' ') sums = false;
    if (!sums) continue;
    std::istringstream words(line);
    std::string hash, path;
    std::uint64_t size = 0;
    if (!(words >> hash >> size >> path)) continue;
    for (const auto& a : archs)
      if (path == "main/binary-" + a + "/Packages") total += size;
  }
  return total;
}

namespace {

// dpkg's order of a character in the non-digit parts: ~ before anything,
// even the end; letters before other characters.
int order(int c) {
  // A digit ranks like the end of the string, since both end a non-digit part. Adding 256 lifts
  // other characters over the letters: '+' becomes 299, 'z' stays 122.
  if (std::isdigit(c)) return 0;
  if (std::isalpha(c)) return c;
  if (c == '~') return -1;
  if (c) return c + 256;
  return 0;
}

}  // namespace

// Negative, zero or positive as a sorts before, with or after b. Non-digit and digit parts are
// compared in turn. In "1.0~rc1" against "1.0" the '~' ranks -1 and the end 0, so the first is
// older.
int version_compare(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  auto at = [](const std::string& s, std::size_t k) {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0;
  };
  while (i < a.size() || j < b.size()) {
    int first_diff = 0;
    while ((i < a.size() && !std::isdigit(at(a, i))) || (j < b.size() && !std::isdigit(at(b, j)))) {
      const int ac = order(at(a, i)), bc = order(at(b, j));
      if (ac != bc) return ac - bc;
      i++;
      j++;
    }
    while (at(a, i) == '0') i++;
    while (at(b, j) == '0') j++;
    while (std::isdigit(at(a, i)) && std::isdigit(at(b, j))) {
      // Only remembered, because with leading zeros gone the longer number is the greater whatever
      // its first digits. For 9 against 10 the difference here is 8, but b still has a digit left
      // and the result is -1.
      if (!first_diff) first_diff = at(a, i) - at(b, j);
      i++;
      j++;
    }
    if (std::isdigit(at(a, i))) return 1;
    if (std::isdigit(at(b, j))) return -1;
    if (first_diff) return first_diff;
  }
  return 0;
}

// Finds the build a metapackage pins: "linux-image-6.1.0-18-amd64 (= 6.1.76-1)" gives that name
// and "6.1.76-1". The first dependency with an exact version wins; one without a version or with
// another relation is passed over.
std::optional<Build> meta_build(const Stanza& s) {
  const std::string dep = field(s, "Depends");
  const std::string head = "linux-image-";
  for (std::size_t at = dep.find(head); at != std::string::npos; at = dep.find(head, at + 1)) {
    // The match has to start a package name, not lie inside a longer one.
    if (at > 0 && dep[at - 1] != ' ' && dep[at - 1] != ',' && dep[at - 1] != '|') continue;
    const auto name_end = dep.find_first_of(" ,", at);
    if (name_end == std::string::npos || dep.compare(name_end, 4, " (= ") != 0) continue;
    const auto close = dep.find(')', name_end);
    if (close == std::string::npos) continue;
    return Build{dep.substr(at, name_end - at), dep.substr(name_end + 4, close - name_end - 4)};
  }
  return std::nullopt;
}

// Names the dependencies tied to exactly this version. With "6.1.76-1", "a (= 6.1.76-1)" is taken,
// while "b (>= 4.3)" and entries with alternatives are not.
std::vector<std::string> pinned_depends(const std::string& depends, const std::string& version) {
  std::vector<std::string> out;
  std::istringstream in(depends);
  std::string part;
  while (std::getline(in, part, ',')) {
    part.erase(0, part.find_first_not_of(" \n"));
    while (!part.empty() && (part.back() == ' ' || part.back() == '\n')) part.pop_back();
    const auto sp = part.find(' ');
    if (sp == std::string::npos || part.find('|') != std::string::npos) continue;
    if (part.substr(sp) == " (= " + version + ")") out.push_back(part.substr(0, sp));
  }
  return out;
}

// Takes the first alternative of each entry, without version, architecture or profile: "libc6:any
// (>= 2.36) | musl" gives "libc6". Empty entries are dropped, which closure needs when it joins
// two fields that may be absent.
std::vector<std::string> depends_names(const std::string& depends) {
  std::vector<std::string> out;
  std::istringstream in(depends);
  std::string part;
  while (std::getline(in, part, ',')) {
    part = part.substr(0, part.find('|'));
    const auto start = part.find_first_not_of(" \n\t");
    if (start == std::string::npos) continue;
    const auto end = part.find_first_of(" \n\t(:[<", start);
    out.push_back(part.substr(start, end == std::string::npos ? end : end - start));
  }
  return out;
}

namespace {

// The wanted packages and the dependencies that follow says to take, each
// once, in the order they are met.
std::vector<std::string> closure(
    const std::vector<std::string>& wanted,
    const std::function<std::optional<Stanza>(const std::string&)>& stanza_of,
    const std::function<bool(const std::string&)>& follow) {
  std::vector<std::string> out, todo(wanted.rbegin(), wanted.rend());
  std::vector<std::string> seen;
  while (!todo.empty()) {
    const std::string name = todo.back();
    todo.pop_back();
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    const auto s = stanza_of(name);
    if (!s) continue;
    out.push_back(name);
    const auto deps = depends_names(field(*s, "Depends") + ", " + field(*s, "Pre-Depends"));
    for (auto it = deps.rbegin(); it != deps.rend(); ++it)
      if (follow(*it)) todo.push_back(*it);
  }
  return out;
}

}  // namespace

std::vector<std::string> qemu_packages(
    const std::vector<std::string>& wanted,
    const std::function<std::optional<Stanza>(const std::string&)>& stanza_of) {
  // Whether to follow a dependency is told by its stanza, which the walk
  // reads again when it takes it: each is asked for once (a libc6 is a
  // dependency of most of the others).
  std::map<std::string, std::optional<Stanza>> read;
  const auto stanza = [&](const std::string& n) {
    auto it = read.find(n);
    // A failed lookup is stored too, so an unknown package is not asked for again.
    if (it == read.end()) it = read.emplace(n, stanza_of(n)).first;
    return it->second;
  };
  return closure(wanted, stanza, [&](const std::string& n) {
    const auto s = stanza(n);
    if (!s) return false;
    const std::string section = field(*s, "Section");
    return section == "libs" || section == "otherosfs" || section == "misc";
  });
}

std::vector<std::string> cross_packages(
    const std::vector<std::string>& wanted, const std::string& triplet, const std::string& skip,
    const std::function<std::optional<Stanza>(const std::string&)>& stanza_of) {
  return closure(wanted, stanza_of, [&](const std::string& n) {
    // The rule applies to dependencies only: a wanted package is taken whatever its name, even if
    // it equals skip.
    return n != skip &&
           (n.find("-" + triplet) != std::string::npos || n.find("-cross") != std::string::npos);
  });
}

// Checks the ABI part between prefix and flavour by hand. For flavour "amd64",
// "linux-image-6.1.0-18-amd64" leaves "6.1.0-18" and passes; "linux-image-6.1.0-18-cloud-amd64"
// leaves "6.1.0-18-cloud", whose second '-' is refused, so a longer flavour is not taken for its
// ending.
bool is_image_of(const std::string& name, const std::string& flavour) {
  // linux-image-[0-9][0-9.]*(-[0-9][0-9a-z.]*|[+]deb[0-9]+)-FLAVOUR
  const std::string head = "linux-image-", tail = "-" + flavour;
  if (name.size() <= head.size() + tail.size() || name.rfind(head, 0) != 0 ||
      name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  const std::string abi = name.substr(head.size(), name.size() - head.size() - tail.size());
  if (abi.empty() || !std::isdigit(static_cast<unsigned char>(abi[0]))) return false;
  std::size_t i = 1;
  while (i < abi.size() && (std::isdigit(static_cast<unsigned char>(abi[i])) || abi[i] == '.')) i++;
  const std::string rest = abi.substr(i);
  if (rest.size() >= 2 && rest[0] == '-' && std::isdigit(static_cast<unsigned char>(rest[1])))
    return std::all_of(rest.begin() + 2, rest.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) ||
             std::islower(static_cast<unsigned char>(c)) || c == '.';
    });
  if (rest.rfind("+deb", 0) == 0 && rest.size() > 4)
    return std::all_of(rest.begin() + 4, rest.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  return false;
}

std::vector<Build> builds_newest_first(const std::vector<Stanza>& stanzas,
                                       const std::vector<Build>& except) {
  std::vector<Build> out;
  for (const Stanza& s : stanzas) {
    Build b{field(s, "Package"), field(s, "Version")};
    if (b.package.empty() || b.version.empty()) continue;
    if (std::find(out.begin(), out.end(), b) != out.end()) continue;
    if (std::find(except.begin(), except.end(), b) != except.end()) continue;
    out.push_back(std::move(b));
  }
  std::sort(out.begin(), out.end(), [](const Build& x, const Build& y) {
    const int c = version_compare(x.version, y.version);
    if (c != 0) return c > 0;
    // Versions can compare equal, so the text decides, which keeps the order independent of the
    // input's.
    return x.package + " " + x.version > y.package + " " + y.version;
  });
  return out;
}

}  // namespace dkc::apt
