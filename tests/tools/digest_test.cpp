// SPDX-License-Identifier: GPL-2.0-or-later
// SHA-256 over known vectors, of files as sha256sum gives it, whatever
// their names, and of files that cannot be read.
#include "base/digest.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "base/sys.hpp"

namespace {

// Checks dkc::sha256 over bytes and dkc::sha256_of over files against known digests and against
// the sha256sum program. Each vector goes both ways, the second time through a file in a fresh
// TempDir, so the two functions must agree at those lengths. Two plain tests then take a large
// file, awkward names, and paths that must throw.
struct Vector {
  std::string in, sha;
};

class KnownVector : public testing::TestWithParam<Vector> {};

// FIPS 180-2's examples, and lengths around a block's padding.
INSTANTIATE_TEST_SUITE_P(
    Sha256, KnownVector,
    testing::Values(Vector{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                    Vector{"abc",
                           "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                    Vector{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                           "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
                    Vector{std::string(55, 'a'),
                           "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
                    Vector{std::string(64, 'a'),
                           "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
                    Vector{std::string(1000000, 'a'),
                           "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
                    Vector{std::string("\0\xff\n", 3),
                           "712450d3c4a79eea9509e75dc1dacdeff58034df538536cfae2da882bd8a0c50"}));

TEST_P(KnownVector, OfBytesAndOfAFile) {
  const Vector& v = GetParam();
  EXPECT_EQ(dkc::sha256(v.in), v.sha) << v.in.size() << " bytes";
  const dkc::TempDir tmp;
  const std::string path = tmp.path() + "/in";
  // The unnamed stream is closed at the end of this statement, so the bytes are on file before
  // sha256_of opens it.
  std::ofstream(path, std::ios::binary) << v.in;
  EXPECT_EQ(dkc::sha256_of(path), v.sha) << v.in.size() << " bytes";
}

// A file of many reads, against coreutils' sha256sum; and names that
// sha256sum would take for an option or print escaped.
TEST(Sha256, LargeFileAndAnyName) {
  const dkc::TempDir tmp;
  const std::string large = tmp.path() + "/large";
  {
    // The inner scope closes the stream, and so flushes it, before sha256sum and sha256_of read
    // the file.
    std::ofstream f(large, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); i++)
      block[i] = static_cast<char>((i * 131) + (i / 7));
    // 96 blocks of 1 MiB and the four bytes of "tail" make 100663300 bytes, which does not end on
    // a 64-byte block of SHA-256.
    for (int i = 0; i < 96; i++) f << block;
    f << "tail";
  }
  const dkc::Output ref = dkc::run({"sha256sum", large});
  ASSERT_TRUE(ref.exit.ok()) << ref.err;
  // sha256sum prints the 64 hex digits first and the file's name after them.
  EXPECT_EQ(dkc::sha256_of(large), ref.out.substr(0, 64));

  for (const std::string name : {"-c", "new\nline", "back\\slash"}) {
    const std::string path = tmp.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << "abc";
    EXPECT_EQ(dkc::sha256_of(path),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
        << name;
  }
}

TEST(Sha256, WhatCannotBeReadThrows) {
  const dkc::TempDir tmp;
  EXPECT_THROW(dkc::sha256_of(tmp.path() + "/none"), std::runtime_error);
  // A folder exists and can be opened for reading on Linux, yet reading it fails, so this is
  // another failure than the missing file.
  EXPECT_THROW(dkc::sha256_of(tmp.path()), std::runtime_error);
}

}  // namespace
