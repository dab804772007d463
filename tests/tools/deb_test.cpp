// SPDX-License-Identifier: GPL-2.0-or-later
// A .deb read in process: a small package built here with dpkg-deb, each
// of its data compressions, unpacked by pattern (as a kernel's image and
// device tree are) and whole (as --unpack does); a file that is no
// package, a cut one and a deadline past are refused.
#include "debian/deb.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/sys.hpp"

namespace fs = std::filesystem;

namespace {

void put(const std::string& path, const std::string& text,
         fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                          fs::perms::others_read) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// A package of a kernel's shape: the image under boot/, another under
// usr/lib/modules/, a device tree, and files no pattern takes.
std::string build_deb(const std::string& tmp, const std::string& compression) {
  const std::string tree = tmp + "/tree";
  put(tree + "/DEBIAN/control",
      "Package: linux-image-6.1.0-1-test\nVersion: 6.1.4-1\nArchitecture: amd64\n"
      "Maintainer: test <test@example.org>\nDescription: test\n");
  put(tree + "/boot/vmlinuz-6.1.0-1-test", "image bytes\n");
  put(tree + "/boot/config-6.1.0-1-test", "CONFIG_X=y\n");
  put(tree + "/boot/sub/vmlinuz-6.1.0-1-nested", "not the image\n");
  put(tree + "/usr/lib/modules/6.1.0-1-test/vmlinuz", "7.x image\n");
  put(tree + "/usr/lib/linux-image-6.1.0-1-test/bcm2835-rpi-zero.dtb", "dtb\n");
  put(tree + "/usr/bin/tool", "#!/bin/sh\n",
      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
          fs::perms::others_read | fs::perms::others_exec);
  fs::create_symlink("tool", tree + "/usr/bin/link");
  std::string deb = tmp + "/test.deb";
  const auto r =
      dkc::run({"dpkg-deb", "--root-owner-group", "-Z" + compression, "--build", tree, deb});
  if (!r.exit.ok()) throw std::runtime_error("dpkg-deb: " + r.err);
  return deb;
}

class Deb : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!dkc::have_program("dpkg-deb")) GTEST_SKIP() << "no dpkg-deb";
    deb_ = build_deb(tmp_.path(), GetParam());
  }
  dkc::TempDir tmp_;
  std::string deb_;
};

TEST_P(Deb, PatternsTakeTheImageAndTreeOnly) {
  const std::string out = tmp_.path() + "/out";
  fs::create_directories(out);
  auto got = dkc::deb::unpack(deb_, out,
                              {"./boot/vmlinuz-*", "./usr/lib/modules/*/vmlinu[xz]",
                               "./usr/lib/linux-image-*/bcm2835-rpi-zero.dtb"});
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"boot/vmlinuz-6.1.0-1-test",
                                           "usr/lib/linux-image-6.1.0-1-test/bcm2835-rpi-zero.dtb",
                                           "usr/lib/modules/6.1.0-1-test/vmlinuz"}));
  EXPECT_EQ(dkc::read_file(out + "/boot/vmlinuz-6.1.0-1-test"), "image bytes\n");
  EXPECT_EQ(dkc::read_file(out + "/usr/lib/modules/6.1.0-1-test/vmlinuz"), "7.x image\n");
  // "*" stops at a "/": the nested file and the others stay in the package.
  EXPECT_FALSE(fs::exists(out + "/boot/sub"));
  EXPECT_FALSE(fs::exists(out + "/boot/config-6.1.0-1-test"));
  EXPECT_FALSE(fs::exists(out + "/usr/bin"));
}

TEST_P(Deb, NoPatternsUnpackEverythingWithModesAndLinks) {
  const std::string out = tmp_.path() + "/all";
  fs::create_directories(out);
  dkc::deb::unpack(deb_, out, {});
  EXPECT_EQ(dkc::read_file(out + "/boot/sub/vmlinuz-6.1.0-1-nested"), "not the image\n");
  EXPECT_EQ(dkc::read_file(out + "/boot/config-6.1.0-1-test"), "CONFIG_X=y\n");
  struct stat st = {};
  ASSERT_EQ(::stat((out + "/usr/bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755U);
  EXPECT_TRUE(fs::is_symlink(out + "/usr/bin/link"));
  EXPECT_EQ(fs::read_symlink(out + "/usr/bin/link"), "tool");
  // The control files are not data.
  EXPECT_FALSE(fs::exists(out + "/DEBIAN"));
  EXPECT_FALSE(fs::exists(out + "/control"));
}

TEST_P(Deb, DeadlinePastStopsIt) {
  const std::string out = tmp_.path() + "/late";
  fs::create_directories(out);
  EXPECT_THROW(dkc::deb::unpack(deb_, out, {}, std::chrono::steady_clock::now()),
               dkc::deb::Timeout);
}

TEST_P(Deb, ACutPackageIsAnError) {
  const std::string data = dkc::read_whole(deb_);
  const std::string cut = tmp_.path() + "/cut.deb";
  // The ar member headers and some of data.tar, not all.
  put(cut, data.substr(0, data.size() * 3 / 4));
  const std::string out = tmp_.path() + "/cut";
  fs::create_directories(out);
  EXPECT_THROW(dkc::deb::unpack(cut, out, {}), dkc::deb::Error);
}

INSTANTIATE_TEST_SUITE_P(Compressions, Deb, testing::Values("gzip", "xz", "zstd", "none"));

TEST(DebFile, NotAPackageIsAnError) {
  const dkc::TempDir tmp;
  put(tmp.path() + "/text.deb", "just text, no ar archive\n");
  EXPECT_THROW(dkc::deb::unpack(tmp.path() + "/text.deb", tmp.path(), {}), dkc::deb::Error);
  EXPECT_THROW(dkc::deb::unpack(tmp.path() + "/missing.deb", tmp.path(), {}), dkc::deb::Error);
  // An ar archive without data.tar.
  const auto r =
      dkc::run({"sh", "-c",
                "cd '" + tmp.path() + "' && echo x >debian-binary && ar qc ar.deb debian-binary"});
  ASSERT_TRUE(r.exit.ok()) << r.err;
  try {
    dkc::deb::unpack(tmp.path() + "/ar.deb", tmp.path(), {});
    FAIL() << "an ar archive without data was unpacked";
  } catch (const dkc::deb::Error& e) {
    EXPECT_NE(std::string(e.what()).find("no data.tar member"), std::string::npos) << e.what();
  }
}

}  // namespace
