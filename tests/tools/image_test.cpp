// SPDX-License-Identifier: GPL-2.0-or-later
// Kernel images: every target's and machine's real header (the first 4 KiB
// of Debian's kernels) is told apart, and near misses are not taken; the
// setup header, the compressed streams, the release and the PVH entry.
#include "vm/image.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "base/sys.hpp"
#include "targets/targets.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kernels = std::string(DKC_FIXTURES) + "/kernels/";

const dkc::Targets& targets() {
  static const dkc::Targets t = dkc::Targets::load(std::string(DKC_SOURCE_DIR) + "/targets");
  return t;
}

std::string fixture(const std::string& name) {
  auto d = dkc::read_file(kernels + name);
  if (!d) throw std::runtime_error("no fixture " + name);
  return *d;
}

// The kernel image in a folder of the shared cache's kernels whose name
// holds part (and not not_part, nor -rt-), or "" where none has been fetched;
// under ctest, whose step tools.fetch-kernels has fetched them, a missing
// one throws.
std::string cached_kernel(const std::string& part, const std::string& not_part = "-rt-") {
  std::error_code ec;
  const std::string kernels = dkc::default_cache_dir() + "/kernels";
  for (const auto& d : fs::directory_iterator(kernels, ec)) {
    const std::string name = d.path().filename().string();
    if (!d.is_directory() || name.find(part) == std::string::npos ||
        name.find(not_part) != std::string::npos || name.find("-rt-") != std::string::npos)
      continue;
    for (const auto& f : fs::directory_iterator(d.path(), ec))
      if (f.path().filename().string().rfind("vmlinuz-", 0) == 0) return f.path().string();
  }
  if (std::getenv("DKC_KERNELS_FETCHED"))
    throw std::runtime_error("no kernel " + part + " in " + kernels + " after its fetch");
  return "";
}

struct Recognised {
  std::string name;  // a fixture, or a fixture with a change
  std::string target;
  std::string machine;
  // What is done to the fixture's bytes first.
  void (*change)(std::string&) = nullptr;
};

class ImageHeader : public testing::TestWithParam<Recognised> {};

TEST_P(ImageHeader, TellsTargetAndMachine) {
  const Recognised& r = GetParam();
  std::string data = fixture(r.name.substr(0, r.name.find('+')));
  if (r.change) r.change(data);
  const auto header = dkc::header_of(data);
  const dkc::Target* t = targets().image_target(header);
  const dkc::Machine* m = targets().image_machine(header);
  EXPECT_EQ(t ? t->name : "", r.target);
  EXPECT_EQ(m ? m->name : "", r.machine);
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, ImageHeader,
    testing::Values(
        Recognised{"bzimage-amd64-6.1", "x86_64", ""}, Recognised{"bzimage-686-6.1", "i386", ""},
        Recognised{"image-arm64-6.1", "arm64", ""},
        Recognised{"image-arm64-16k-6.12", "arm64", "virt-16k"},
        // The zImage header is the same for armhf's and armel's kernels.
        Recognised{"zimage-armmp-6.1", "armhf", ""}, Recognised{"zimage-rpi-6.1", "armhf", ""},
        Recognised{"elf-loongson-3-6.1", "mips64el", "loongson3"},
        Recognised{"elf-loongson-3-mipsel-6.1", "mips64el", "loongson3"},
        Recognised{"elf-4kc-malta-6.1", "mipsel", ""},
        Recognised{"elf-5kc-malta-6.1", "mips64el", ""}, Recognised{"image-s390x-6.1", "s390x", ""},
        Recognised{"elf-powerpc64le-6.1", "ppc64el", ""},
        Recognised{"image-riscv64-6.12", "riscv64", ""},
        // sh's zImage (a minimal build of Debian's 6.12 source) carries a
        // fake x86 setup header, "HdrS" and all.
        Recognised{"zimage-sh4-6.12", "sh4", ""},
        Recognised{"zimage-sh4-6.12+x86-32-flags", "sh4", "", [](std::string& d) { d[566] = 0; }},
        // Near misses: an ELF of a machine no target has (SPARC), a 32-bit
        // ELF where the row wants 64, an arm64 Image with 64K pages, a
        // 16K one that is none of loongson's, files cut short.
        Recognised{"elf-powerpc64le-6.1+sparc", "", "", [](std::string& d) { d[18] = 2; }},
        Recognised{"elf-powerpc64le-6.1+elf32", "", "", [](std::string& d) { d[4] = 1; }},
        Recognised{"image-arm64-6.1+64k", "arm64", "", [](std::string& d) { d[24] |= 6; }},
        Recognised{"image-arm64-6.1+16k", "arm64", "virt-16k",
                   [](std::string& d) { d[24] = static_cast<char>((d[24] & ~6) | 4); }},
        Recognised{"elf-loongson-3-6.1+other-cpu", "mips64el", "",
                   [](std::string& d) { d[50] = 0; }},
        Recognised{"image-arm64-6.1+cut", "", "", [](std::string& d) { d.resize(58); }},
        Recognised{"bzimage-amd64-6.1+cut", "", "", [](std::string& d) { d.resize(560); }},
        // A setup header without the boot sector's 55 aa is no x86 image; an
        // sh zImage's header of another version is no sh4 one.
        Recognised{"bzimage-amd64-6.1+no-boot-flag", "", "", [](std::string& d) { d[510] = 0; }},
        Recognised{"bzimage-686-6.1+no-boot-flag", "", "", [](std::string& d) { d[511] = 0; }},
        Recognised{"zimage-sh4-6.12+version", "", "", [](std::string& d) { d[518] = 0x0f; }},
        Recognised{"zimage-armmp-6.1+cut", "", "", [](std::string& d) { d.resize(38); }}),
    [](const testing::TestParamInfo<Recognised>& i) {
      std::string n = i.param.name;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(BzPayload, FromTheSetupHeader) {
  const std::string head = fixture("bzimage-amd64-6.1");
  const auto p = dkc::bz_payload(head);
  if (!p) FAIL() << "no payload";
  EXPECT_GT(p->offset, 512U);
  EXPECT_GT(p->length, 1000000U);
  // The 4 KiB head is the file cut short.
  EXPECT_TRUE(p->truncated);
  std::string whole = head;
  whole.resize(p->offset + p->length, '\0');
  const auto whole_payload = dkc::bz_payload(whole);
  if (!whole_payload) FAIL() << "no payload in the whole file";
  EXPECT_FALSE(whole_payload->truncated);
  whole.pop_back();
  const auto short_payload = dkc::bz_payload(whole);
  if (!short_payload) FAIL() << "no payload in the file a byte short";
  EXPECT_TRUE(short_payload->truncated);
  // Before boot protocol 2.08 the header does not say where it lies.
  std::string old = head;
  old[518] = 0x06;
  EXPECT_FALSE(dkc::bz_payload(old));
  EXPECT_FALSE(dkc::bz_payload(fixture("image-arm64-6.1")));
}

// A program's output on a file's bytes.
std::string through(const std::vector<std::string>& argv, const std::string& in) {
  dkc::TempDir tmp;
  const std::string path = tmp.path() + "/in";
  dkc::write_file_atomic(path, in);
  std::vector<std::string> cmd = argv;
  cmd.push_back(path);
  const dkc::Output o = dkc::run(cmd);
  if (!o.exit.ok()) throw std::runtime_error(argv[0] + " failed: " + o.err);
  return o.out;
}

TEST(Inflate, EachCompressionOfTheKernel) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  for (const std::vector<std::string>& tool : {std::vector<std::string>{"gzip", "-c"},
                                               {"xz", "-c"},
                                               {"xz", "-c", "--format=lzma"},
                                               {"zstd", "-qc"},
                                               {"lz4", "-lc"},
                                               {"bzip2", "-c"}}) {
    if (!dkc::have_program(tool[0])) continue;
    const std::string packed = through(tool, text);
    EXPECT_EQ(dkc::inflate(packed).value_or("(none)"), text) << tool[0];
    // Cut short, it does not inflate.
    EXPECT_FALSE(dkc::inflate(packed.substr(0, packed.size() / 2))) << tool[0];
  }
  EXPECT_FALSE(dkc::inflate(text));
  EXPECT_FALSE(dkc::inflate(""));
}

TEST(KernelRelease, InTheFileOrInAStreamItHolds) {
  const std::string banner = "Linux version 6.1.0-50-rpi (debian-kernel@lists.debian.org) #1\n";
  std::string junk(5000, 'x');
  EXPECT_EQ(dkc::kernel_release(junk + banner + junk).value_or(""), "6.1.0-50-rpi");
  EXPECT_FALSE(dkc::kernel_release(junk));
  // Behind the decompressor's code, which holds the magic numbers too.
  std::string body;
  for (int i = 0; i < 30000; ++i) body += "text " + std::to_string(i) + "\n";
  body += banner + body;
  for (const char* tool : {"xz", "gzip"}) {
    const std::string packed = through({tool, "-c"}, body);
    // The magic numbers alone first, as the decompressor's code has them.
    std::string zimage = junk;
    zimage += std::string(
        "\xfd"
        "7zXZ\0\x1f\x8b\x08",
        9);
    zimage += junk;
    zimage += packed;
    zimage += junk;
    EXPECT_EQ(dkc::kernel_release(zimage).value_or(""), "6.1.0-50-rpi") << tool;
  }
}

TEST(KernelRelease, OfDebiansRpiZimage) {
  const std::string rpi = cached_kernel("-rpi_");
  if (rpi.empty()) GTEST_SKIP() << "no rpi kernel in the cache";
  const auto release = dkc::kernel_release(dkc::read_whole(rpi));
  if (!release) FAIL() << "no release of the rpi kernel";
  EXPECT_EQ(*release, fs::path(rpi).filename().string().substr(8));
  const dkc::Machine* m = targets().machine_of_flavour(dkc::flavour_of_release(*release));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->name, "raspi0");
  // armhf's own kernel names no machine.
  const std::string armmp = cached_kernel("-armmp_");
  if (armmp.empty()) return;
  const auto own = dkc::kernel_release(dkc::read_whole(armmp));
  if (!own) FAIL() << "no release of the armmp kernel";
  EXPECT_EQ(targets().machine_of_flavour(dkc::flavour_of_release(*own)), nullptr);
}

TEST(KernelRelease, FlavourAfterTheAbi) {
  const std::pair<const char*, const char*> rows[] = {
      {"6.1.0-50-rpi", "rpi"},
      {"6.1.0-59-amd64", "amd64"},
      {"6.12.122+deb13-arm64-16k", "arm64-16k"},
      {"6.1.0-50-loongson-3", "loongson-3"},
      {"5.10.0-32-rt-amd64", "rt-amd64"},
      // A kernel built from a tree names its local version, or none.
      {"6.1.176-rpi+", "rpi"},
      {"6.1.176-rpi", "rpi"},
      {"6.1.176+", ""},
      {"6.1.176-dirty", ""},
      {"6.1.176", ""},
      {"", ""},
  };
  for (const auto& [release, flavour] : rows)
    EXPECT_EQ(dkc::flavour_of_release(release), flavour) << release;
}

// An object with one note, by the real assembler.
std::string object_with_note(const dkc::TempDir& tmp, const char* name, int type, bool wide) {
  const std::string s = tmp.path() + "/note.s";
  const std::string o = tmp.path() + "/note" + std::to_string(type) + (wide ? "" : "32") + ".o";
  std::ofstream(s) << ".section .note.Xen, \"a\", @note\n.balign 4\n.long 4, 4, " << type
                   << "\n.asciz \"" << name << "\"\n.long 0x1000000\n";
  std::vector<std::string> cmd = {"as", "-o", o, s};
  if (!wide) cmd.insert(cmd.begin() + 1, "--32");
  const dkc::Output out = dkc::run(cmd);
  if (!out.exit.ok()) throw std::runtime_error("as failed: " + out.err);
  return dkc::read_whole(o);
}

TEST(PvhNote, TheXenPhys32EntryOnly) {
  if (!dkc::have_program("as")) GTEST_SKIP() << "no assembler";
  const dkc::TempDir tmp;
  EXPECT_TRUE(dkc::has_pvh_note(object_with_note(tmp, "Xen", 18, true)));
  EXPECT_TRUE(dkc::has_pvh_note(object_with_note(tmp, "Xen", 18, false)));
  EXPECT_FALSE(dkc::has_pvh_note(object_with_note(tmp, "Xen", 17, true)));
  EXPECT_FALSE(dkc::has_pvh_note(object_with_note(tmp, "GNU", 18, true)));
  std::string cut = object_with_note(tmp, "Xen", 18, true);
  cut.resize(100);
  EXPECT_FALSE(dkc::has_pvh_note(cut));
  EXPECT_FALSE(dkc::has_pvh_note(fixture("bzimage-amd64-6.1")));
}

TEST(PvhKernel, InflatedIntoTheCacheOnce) {
  // The flavour amd64 itself (cloud-amd64's payload is lz4).
  const std::string kernel = cached_kernel("-amd64_6.1.", "cloud-amd64_");
  if (kernel.empty()) GTEST_SKIP() << "no 6.1 amd64 kernel in the cache";
  const std::string data = dkc::read_whole(kernel);
  const std::string sum = dkc::sha256_of(kernel);
  const dkc::TempDir cache, work;
  fs::create_directories(cache.path() + "/pvh");
  // A dead runner's piece goes, a live one's (pid 1) stays.
  const std::string dead = cache.path() + "/pvh/" + sum + ".elf.99999999";
  const std::string live = cache.path() + "/pvh/" + sum + ".elf.1";
  std::ofstream(dead) << "x";
  std::ofstream(live) << "x";
  const auto payload = dkc::bz_payload(data);
  if (!payload) FAIL() << "no payload";
  const dkc::PvhKernel first = dkc::pvh_kernel(data, sum, *payload, cache.path(), work.path());
  if (!first.elf) FAIL() << first.why;
  EXPECT_EQ(*first.elf, cache.path() + "/pvh/" + sum + ".elf");
  EXPECT_TRUE(dkc::has_pvh_note(dkc::read_whole(*first.elf)));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_EQ(dkc::pvh_kernel(data, sum, *payload, cache.path(), work.path()).elf, first.elf);
  // The payload cut short does not inflate; that is not remembered.
  dkc::BzPayload cut = *payload;
  cut.length /= 2;
  const dkc::PvhKernel spoilt = dkc::pvh_kernel(data, "spoilt", cut, cache.path(), work.path());
  EXPECT_FALSE(spoilt.elf);
  EXPECT_EQ(spoilt.why, "the payload did not inflate to an ELF of its stated size");
  EXPECT_FALSE(fs::exists(cache.path() + "/pvh/spoilt.none"));
  // A compression the kernel does not use is remembered.
  std::string odd = data;
  odd.replace(payload->offset, 4, "ABCD");
  EXPECT_EQ(dkc::pvh_kernel(odd, "odd", *payload, cache.path(), work.path()).why,
            "payload in an unknown compression");
  EXPECT_TRUE(fs::exists(cache.path() + "/pvh/odd.none"));
  EXPECT_EQ(dkc::pvh_kernel(odd, "odd", *payload, cache.path(), work.path()).why,
            "payload in an unknown compression");
}

}  // namespace
