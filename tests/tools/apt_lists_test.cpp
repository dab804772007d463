// SPDX-License-Identifier: GPL-2.0-or-later
// apt's lists as the kernel cache reads them: stanzas of a Packages file,
// the index sizes of a Release file, the builds a meta package names, the
// image packages of a flavour and the order of their versions.
#include "debian/apt_lists.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/sys.hpp"

namespace apt = dkc::apt;

namespace {

const std::string fixtures = std::string(DKC_FIXTURES) + "/apt/";

std::vector<apt::Stanza> packages() {
  return apt::parse_stanzas(dkc::read_whole(fixtures + "Packages"));
}

TEST(AptLists, StanzasKeepFoldedValuesAndSplitOnBlankLines) {
  const auto st = packages();
  ASSERT_EQ(st.size(), 8U);
  EXPECT_EQ(apt::field(st[0], "Package"), "linux-image-amd64");
  EXPECT_EQ(apt::field(st[0], "Size"), "1472");
  EXPECT_EQ(apt::field(st[0], "Description"),
            "Linux for 64-bit PCs (meta-package)\n"
            "This package depends on the latest Linux kernel and modules for use on\n"
            "PCs with AMD64, Intel 64 or VIA Nano processors.");
  EXPECT_EQ(apt::field(st[1], "Version"), "6.1.176-1");
  EXPECT_EQ(apt::field(st[1], "Description"), "");
  // CRLF, and a "blank" line of spaces, as apt-cache prints none but a
  // hand-made list may have.
  const auto crlf = apt::parse_stanzas("Package: a\r\nVersion: 1\r\n \r\nPackage: b\r\n");
  ASSERT_EQ(crlf.size(), 2U);
  EXPECT_EQ(apt::field(crlf[0], "Version"), "1");
  EXPECT_EQ(apt::field(crlf[1], "Package"), "b");
  EXPECT_TRUE(apt::parse_stanzas("\n\n").empty());
}

TEST(AptLists, ReleaseGivesOnlyTheMainPackagesOfTheArchitectures) {
  const std::string release = dkc::read_whole(fixtures + "Release");
  // Not the .xz, contrib, the installer's or the MD5Sum section's.
  EXPECT_EQ(apt::packages_bytes(release, {"amd64", "i386"}), 45567812U + 44123001U);
  EXPECT_EQ(apt::packages_bytes(release, {"arm64"}), 43000000U);
  EXPECT_EQ(apt::packages_bytes(release, {"s390x"}), 0U);
  EXPECT_EQ(apt::packages_bytes("", {"amd64"}), 0U);
}

class VersionOrder : public testing::TestWithParam<std::tuple<const char*, const char*, int>> {};

TEST_P(VersionOrder, AsSortDashV) {
  const auto [a, b, sign] = GetParam();
  const int c = apt::version_compare(a, b);
  EXPECT_EQ((c > 0) - (c < 0), sign) << a << " vs " << b;
  const int r = apt::version_compare(b, a);
  EXPECT_EQ((r > 0) - (r < 0), -sign) << b << " vs " << a;
}

INSTANTIATE_TEST_SUITE_P(Versions, VersionOrder,
                         testing::Values(std::make_tuple("6.1.195-1", "6.1.176-1", 1),
                                         std::make_tuple("6.12.122-1", "6.12.107-1", 1),
                                         std::make_tuple("6.1.99-1", "6.1.100-1", -1),
                                         std::make_tuple("7.3.4-1~bpo13+1", "7.3.4-1", -1),
                                         std::make_tuple("7.3.4-1~bpo13+2", "7.3.4-1~bpo13+1", 1),
                                         std::make_tuple("1.0", "1.0a", -1),
                                         std::make_tuple("1.0a", "1.0+", -1),
                                         std::make_tuple("1.007", "1.7", 0),
                                         std::make_tuple("3", "3", 0)));

TEST(AptLists, MetaPackagePointsAtItsBuild) {
  const auto st = packages();
  EXPECT_EQ(apt::meta_build(st[0]), (apt::Build{"linux-image-6.1.0-59-amd64", "6.1.195-1"}));
  EXPECT_EQ(apt::meta_build(st[1]), (apt::Build{"linux-image-6.1.0-50-amd64", "6.1.176-1"}));
  // An image package's Depends names no image, and a name that only ends
  // in one is none.
  EXPECT_FALSE(apt::meta_build(st[2]));
  EXPECT_FALSE(apt::meta_build(st[6]));
  EXPECT_FALSE(apt::meta_build({{"Depends", "xlinux-image-1 (= 1)"}}));
  EXPECT_FALSE(apt::meta_build({{"Depends", "linux-image-1 (>= 1)"}}));
  EXPECT_EQ(apt::meta_build({{"Depends", "kmod, linux-image-6.1.0-1-rpi (= 6.1.4-1), x"}}),
            (apt::Build{"linux-image-6.1.0-1-rpi", "6.1.4-1"}));
}

TEST(AptLists, PinnedDependsAreTheBuildsParts) {
  const auto st = packages();
  EXPECT_EQ(apt::pinned_depends(apt::field(st[6], "Depends"), "7.3.4-1~bpo13+1"),
            (std::vector<std::string>{"linux-binary-7.3.4+deb13-amd64",
                                      "linux-modules-7.3.4+deb13-amd64"}));
  EXPECT_TRUE(apt::pinned_depends(apt::field(st[2], "Depends"), "6.1.195-1").empty());
  // Another version, or an alternative, is not a part.
  EXPECT_TRUE(apt::pinned_depends("a (= 2), b (= 1) | c", "1").empty());
}

class ImageName : public testing::TestWithParam<std::tuple<const char*, const char*, bool>> {};

TEST_P(ImageName, OfTheFlavour) {
  const auto [name, flavour, is] = GetParam();
  EXPECT_EQ(apt::is_image_of(name, flavour), is) << name << " " << flavour;
}

INSTANTIATE_TEST_SUITE_P(
    Names, ImageName,
    testing::Values(std::make_tuple("linux-image-6.1.0-59-amd64", "amd64", true),
                    std::make_tuple("linux-image-6.12.122+deb13-amd64", "amd64", true),
                    std::make_tuple("linux-image-5.10.0-32-rt-686-pae", "rt-686-pae", true),
                    std::make_tuple("linux-image-6.1.0-59-cloud-amd64", "amd64", false),
                    std::make_tuple("linux-image-6.1.0-59-amd64-unsigned", "amd64", false),
                    std::make_tuple("linux-image-6.1.0-59-amd64-dbg", "amd64", false),
                    std::make_tuple("linux-image-amd64", "amd64", false),
                    std::make_tuple("linux-image-6.1.0-59-686-pae", "686", false),
                    std::make_tuple("linux-image-6.12.122+deb-amd64", "amd64", false),
                    std::make_tuple("linux-image-6.1.0-59-loongson-3", "loongson-3", true)));

TEST(AptLists, BuildsNewestFirstOnceEachLessTheMetaPackages) {
  auto st = packages();
  std::vector<apt::Stanza> images;
  for (const auto& s : st)
    if (apt::is_image_of(apt::field(s, "Package"), "amd64")) images.push_back(s);
  const std::vector<apt::Build> all = apt::builds_newest_first(images, {});
  EXPECT_EQ(all, (std::vector<apt::Build>{{"linux-image-7.3.4+deb13-amd64", "7.3.4-1~bpo13+1"},
                                          {"linux-image-6.1.0-59-amd64", "6.1.195-1"},
                                          {"linux-image-6.1.0-50-amd64", "6.1.176-1"}}));
  EXPECT_EQ(apt::builds_newest_first(images, {{"linux-image-6.1.0-59-amd64", "6.1.195-1"}}),
            (std::vector<apt::Build>{{"linux-image-7.3.4+deb13-amd64", "7.3.4-1~bpo13+1"},
                                     {"linux-image-6.1.0-50-amd64", "6.1.176-1"}}));
}

class DependsNames
    : public testing::TestWithParam<std::tuple<const char*, std::vector<std::string>>> {};

TEST_P(DependsNames, FirstOfEachGroupBare) {
  const auto& [depends, names] = GetParam();
  EXPECT_EQ(apt::depends_names(depends), names);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, DependsNames,
    testing::Values(std::make_tuple("", std::vector<std::string>{}),
                    std::make_tuple("seabios (>> 1.16.3-1~), ipxe-qemu",
                                    std::vector<std::string>{"seabios", "ipxe-qemu"}),
                    std::make_tuple("qemu-system-data (>> 1:10.0.2+ds~),\n libc6 (>= 2.34)",
                                    std::vector<std::string>{"qemu-system-data", "libc6"}),
                    // An alternative is met by its first; an architecture is no part of the name.
                    std::make_tuple("ovmf | qemu-efi, python3:any, foo [amd64], bar <!nocheck>",
                                    std::vector<std::string>{"ovmf", "python3", "foo", "bar"}),
                    std::make_tuple(" , a,, b ", std::vector<std::string>{"a", "b"})));

// Stanzas of Debian 13's lists (a few of those qemu-system-x86 needs, the
// fields as apt shows them): what a qemu run on its own libraries takes.
std::optional<apt::Stanza> trixie(const std::string& name) {
  static const auto st = apt::parse_stanzas(dkc::read_whole(fixtures + "qemu-trixie.Packages"));
  for (const auto& s : st)
    if (apt::field(s, "Package") == name) return s;
  return std::nullopt;
}

class QemuPackages : public testing::TestWithParam<
                         std::tuple<std::vector<std::string>, std::vector<std::string>>> {};

TEST_P(QemuPackages, TheWantedAndWhatTheyRunOn) {
  const auto& [wanted, got] = GetParam();
  EXPECT_EQ(apt::qemu_packages(wanted, trixie), got);
}

// Each stanza is a run of apt-cache: read once, however many need it.
TEST(QemuPackagesReads, EachStanzaOnce) {
  std::map<std::string, int> asked;
  apt::qemu_packages({"qemu-system-x86", "libibverbs1"}, [&](const std::string& n) {
    asked[n]++;
    return trixie(n);
  });
  ASSERT_GT(asked.count("libc6"), 0U);
  for (const auto& [name, times] : asked) EXPECT_EQ(times, 1) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Trixie, QemuPackages,
    testing::Values(
        // Its parts, firmware and every library down to libc6's own; no
        // system package (ipxe-qemu, adduser and passwd are admin's), nor
        // what only they need.
        std::make_tuple(std::vector<std::string>{"qemu-system-x86"},
                        std::vector<std::string>{
                            "qemu-system-x86", "libc6", "libgcc-s1", "gcc-14-base", "libibverbs1",
                            "libnl-3-200", "libnl-route-3-200", "zlib1g", "qemu-system-common",
                            "qemu-system-data", "seabios"}),
        // A library asked for takes its own; each once.
        std::make_tuple(std::vector<std::string>{"libibverbs1", "zlib1g", "libibverbs1"},
                        std::vector<std::string>{"libibverbs1", "libc6", "libgcc-s1", "gcc-14-base",
                                                 "libnl-3-200", "libnl-route-3-200", "zlib1g"}),
        // A package the lists lack is left out, not guessed at.
        std::make_tuple(std::vector<std::string>{"qemu-system-vax"}, std::vector<std::string>{}),
        std::make_tuple(std::vector<std::string>{}, std::vector<std::string>{})));

// bullseye's sh4 compiler: its parts and target libraries come along;
// binutils, zlib1g and libcc1-0 are the system's.
std::optional<apt::Stanza> bullseye_sh4(const std::string& name) {
  static const auto st = apt::parse_stanzas(dkc::read_whole(fixtures + "sh4-bullseye.Packages"));
  for (const auto& s : st)
    if (apt::field(s, "Package") == name) return s;
  return std::nullopt;
}

TEST(CrossPackages, TheCompilerAndItsTargetLibrariesNotTheHosts) {
  const std::vector<std::string> got = apt::cross_packages(
      {"g++-10-sh4-linux-gnu"}, "sh4-linux-gnu", "binutils-sh4-linux-gnu", bullseye_sh4);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "g++-10-sh4-linux-gnu", "gcc-10-sh4-linux-gnu-base", "gcc-10-sh4-linux-gnu",
                     "cpp-10-sh4-linux-gnu", "libgcc-10-dev-sh4-cross", "gcc-10-cross-base-ports",
                     "libgcc-s1-sh4-cross", "libc6-sh4-cross", "libgomp1-sh4-cross",
                     "libitm1-sh4-cross", "libatomic1-sh4-cross", "libstdc++-10-dev-sh4-cross",
                     "libstdc++6-sh4-cross", "libc6-dev-sh4-cross", "linux-libc-dev-sh4-cross"}));
  // Without the skip, the suite's binutils would come too.
  const auto all = apt::cross_packages({"g++-10-sh4-linux-gnu"}, "sh4-linux-gnu", "", bullseye_sh4);
  EXPECT_NE(std::find(all.begin(), all.end(), "binutils-sh4-linux-gnu"), all.end());
  // A compiler the lists lack gives nothing, which the cache tells.
  EXPECT_TRUE(
      apt::cross_packages({"g++-9-sh4-linux-gnu"}, "sh4-linux-gnu", "", bullseye_sh4).empty());
}

}  // namespace
