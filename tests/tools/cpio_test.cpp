// SPDX-License-Identifier: GPL-2.0-or-later
// The initramfs archive, read back by the real cpio.
#include "base/cpio.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/sys.hpp"

namespace {

// The order of these calls is the order of the listing that ReadBackByCpio expects, so a member
// added here must be added there at the same place.
dkc::Cpio sample() {
  dkc::Cpio c;
  c.dir("bin");
  c.dir("dev");
  // The length 7 is needed because the data has a zero byte after "ELF", where a plain C string
  // would end. The literal is split because "E" and "F" are hex digits and "\x7f" would swallow
  // the "E".
  c.file("init",
         std::string("\x7f"
                     "ELF\0\1\2",
                     7) +
             std::string(1000, 'i'),
         0755);
  c.file("bin/check", "#!/bin/sh\n", 0755);
  c.file("checks", "x86_64 1 /bin/check\n");
  c.file("empty", "");
  // Names and data of every length modulo 4, for the padding.
  c.file("a", "1");
  c.file("ab", "12");
  c.file("abc", "123");
  return c;
}

TEST(Cpio, ReadBackByCpio) {
  if (!dkc::have_program("cpio")) GTEST_SKIP() << "cpio is not installed";
  const dkc::TempDir tmp;
  const std::string archive = tmp.path() + "/initramfs.cpio";
  const std::string data = sample().finish();
  EXPECT_EQ(data.size() % 512, 0U);
  dkc::write_file_atomic(archive, data);
  // sh takes the argument after the script as $0, so the path needs no quoting inside the script.
  const dkc::Output list = dkc::run({"sh", "-c", "cpio -t --quiet <\"$0\"", archive});
  ASSERT_TRUE(list.exit.ok()) << list.err;
  EXPECT_EQ(list.out, "bin\ndev\ninit\nbin/check\nchecks\nempty\na\nab\nabc\n");
  const std::string out = tmp.path() + "/out";
  // The archive is opened after the cd, so its path has to be absolute.
  const dkc::Output in = dkc::run(
      {"sh", "-c", "mkdir \"$1\" && cd \"$1\" && cpio -i -d --quiet <\"$0\"", archive, out});
  ASSERT_TRUE(in.exit.ok()) << in.err;
  EXPECT_EQ(dkc::read_file(out + "/init").value_or(""), std::string("\x7f"
                                                                    "ELF\0\1\2",
                                                                    7) +
                                                            std::string(1000, 'i'));
  EXPECT_EQ(dkc::read_file(out + "/bin/check").value_or(""), "#!/bin/sh\n");
  EXPECT_EQ(dkc::read_file(out + "/checks").value_or(""), "x86_64 1 /bin/check\n");
  // The fallback is not empty here, or a file that was never unpacked would pass for an empty one.
  EXPECT_EQ(dkc::read_file(out + "/empty").value_or("missing"), "");
  EXPECT_EQ(dkc::read_file(out + "/abc").value_or(""), "123");
  struct stat st = {};
  ASSERT_EQ(::stat((out + "/init").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755U);
  ASSERT_EQ(::stat((out + "/checks").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644U);
  ASSERT_EQ(::stat((out + "/dev").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Owned by root, at time 0, whoever packs it.
  const dkc::Output verbose = dkc::run({"sh", "-c", "cpio -tv --quiet <\"$0\"", archive});
  EXPECT_NE(verbose.out.find("root"), std::string::npos) << verbose.out;
  EXPECT_NE(verbose.out.find("1970"), std::string::npos) << verbose.out;
}

// Each side builds its own archive, so a number carried over from one to the next, such as a
// running inode count, would show.
TEST(Cpio, TheSameBytesEveryTime) { EXPECT_EQ(sample().finish(), sample().finish()); }

}  // namespace
