// SPDX-License-Identifier: GPL-2.0-or-later
// What the kernel cache reads of apt's lists: the stanzas of Packages files
// (and of apt-cache show, which prints the same), the index sizes a Release
// file gives, and the kernel packages' names, builds and versions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dkc::apt {

// One paragraph: field name to value; a folded value keeps its lines,
// joined by '\n', without the leading space.
using Stanza = std::map<std::string, std::string>;
std::vector<Stanza> parse_stanzas(const std::string& text);
// The field, or "" where the stanza has none.
std::string field(const Stanza& s, const std::string& name);

// Bytes of the uncompressed main/binary-ARCH/Packages indices of the given
// architectures that a Release (or InRelease) file lists under SHA256.
std::uint64_t packages_bytes(const std::string& release, const std::vector<std::string>& archs);

// The order of GNU sort -V (Debian's version order on the whole string):
// negative, zero or positive.
int version_compare(const std::string& a, const std::string& b);

// A kernel build: its image package (without :ARCH) and version.
struct Build {
  std::string package;
  std::string version;
  bool operator==(const Build& o) const { return package == o.package && version == o.version; }
};

// The build a meta package's stanza points at: the first
// "linux-image-... (= VERSION)" of its Depends.
std::optional<Build> meta_build(const Stanza& s);

// The packages a Depends field pins to exactly this version (alternatives
// left out): the parts of one build.
std::vector<std::string> pinned_depends(const std::string& depends, const std::string& version);

// The package names a Depends field needs: of each alternative group its
// first, without version or architecture.
std::vector<std::string> depends_names(const std::string& depends);

// The packages of a cross compiler unpacked beside the system's: the
// wanted ones and, through their Depends, the others of the compiler
// (NAME-TRIPLET...) and of its target libraries (NAME-ARCH-cross,
// NAME-cross-base...), never a host package nor skip (the system's
// binutils).  stanza_of as for qemu_packages.
std::vector<std::string> cross_packages(
    const std::vector<std::string>& wanted, const std::string& triplet, const std::string& skip,
    const std::function<std::optional<Stanza>(const std::string&)>& stanza_of);

// The packages a qemu unpacked beside the system's takes from the lists:
// the wanted ones and, through their Depends, each that it runs on (its
// own parts, firmware, and every library down to the C library: it runs
// on its own, as the host's may be too old for it), never a system
// package (section admin or utils: adduser, debconf).  stanza_of gives a
// package's stanza, or none where the lists lack it; a wanted one they
// lack is left out, as is a repeat.
std::vector<std::string> qemu_packages(
    const std::vector<std::string>& wanted,
    const std::function<std::optional<Stanza>(const std::string&)>& stanza_of);

// Whether NAME is an image package of the Debian flavour: named by the
// build's ABI (linux-image-6.1.0-59-amd64, linux-image-6.12.122+deb13-amd64),
// not an -unsigned or -dbg one, nor another flavour's.
bool is_image_of(const std::string& name, const std::string& flavour);

// The builds of the stanzas, newest version first (ties: the later name
// first, as sort -r does), each once, less those in `except`.
std::vector<Build> builds_newest_first(const std::vector<Stanza>& stanzas,
                                       const std::vector<Build>& except);

}  // namespace dkc::apt
