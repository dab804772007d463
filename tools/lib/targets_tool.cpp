// SPDX-License-Identifier: GPL-2.0-or-later
// tools/dkc targets: the targets as the shell drivers and a user see them.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "generate.hpp"
#include "targets.hpp"
#include "tool.hpp"

namespace fs = std::filesystem;

namespace dkc {

namespace {

// Answers command-line questions about the targets and writes the files generated from them. The
// command line is parsed first, then the targets are loaded from the chosen folder, and the one
// subcommand given works on that loaded set. Generated files are found relative to the folder's
// parent, both when they are compared and when they are written.
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One fact of a target, as a line of words ("" where it has none).
std::string field(const Target& t, const std::string& key) {
  // A target without a vm part gets a default Vm, so the keys below can read it without a test.
  // smp still tests t.vm, as a number would otherwise be printed where the fact is missing.
  const Vm vm = t.vm.value_or(Vm{});
  if (key == "toolchain") return t.toolchain;
  if (key == "triplet") return t.triplet;
  if (key == "compiler_package") return t.compiler_package;
  if (key == "deb") return t.deb;
  if (key == "link") return t.link;
  if (key == "host") return t.host ? "yes" : "";
  if (key == "qemu") return vm.qemu;
  if (key == "qemu_package") return vm.package;
  if (key == "machine") return join(vm.machine);
  if (key == "console") return vm.console;
  if (key == "cmdline") return join(vm.cmdline);
  if (key == "smp") return t.vm ? std::to_string(vm.smp) : "";
  if (key == "abis") return join(vm.abis);
  if (key == "flavours") return t.debian ? join(t.debian->flavours) : "";
  if (key == "file") return t.debian ? t.debian->file : "";
  if (key == "karch") return t.kbuild ? t.kbuild->arch : "";
  if (key == "kimage") return t.kbuild ? t.kbuild->image : "";
  if (key == "lava") return t.lava ? t.lava->arch : "";
  if (key == "lava_boot") return t.lava ? std::to_string(t.lava->boot_minutes) : "";
  // An unknown key is an error, unlike a known key without a value, which gives "".
  throw Fail("no field " + key);
}

}  // namespace

int targets_main(const Args& args) {
  CLI::App app{
      "The targets and machines of targets/: load and check them, query them, and "
      "generate the files that follow from them."};
  app.name("tools/dkc targets");
  std::string dir = Targets::default_dir();
  app.add_option("--dir", dir, "the targets' folder");
  app.require_subcommand(1);
  auto* check = app.add_subcommand("check",
                                   "load every file; with --generated, also fail "
                                   "where a generated file is stale");
  bool check_generated = false;
  check->add_flag("--generated", check_generated);
  auto* gen = app.add_subcommand("generate", "write cmake/targets.cmake and CMakePresets.json");
  auto* names = app.add_subcommand("names", "the targets' names, one a line");
  std::string with;
  names->add_option("--with", with, "only those with this part: vm, debian, kbuild, lava, host")
      ->check(CLI::IsMember({"vm", "debian", "kbuild", "lava", "host"}));
  auto* get = app.add_subcommand("field", "one fact of a target, on one line");
  std::string name, key;
  get->add_option("target", name)->required();
  get->add_option("key", key)->required();

  // CLI11 takes a vector of arguments in reverse order, and rend() - 1 leaves out the first one,
  // the tool's name. So {targets, field, T, deb} becomes {deb, T, field}. args must not be empty.
  std::vector<std::string> argv(args.rbegin(), args.rend() - 1);
  try {
    app.parse(argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    throw Fail(e.what());
  }

  const Targets targets = Targets::load(dir);
  const fs::path top = fs::path(dir).parent_path();
  if (*check) {
    if (check_generated)
      for (const Generated& g : generated(targets))
        if (read_file(top / g.path) != g.text)
          throw Fail(g.path + " is stale: run tools/dkc targets generate", 1);
    std::printf("%zu targets, %zu machines\n", targets.targets().size(), targets.machines().size());
  } else if (*gen) {
    for (const Generated& g : generated(targets)) {
      const fs::path p = top / g.path;
      const fs::path tmp = p.string() + ".new";
      // The stream is a temporary, closed at the end of this statement, so its text is flushed
      // before the rename. The new file lies beside the old one, which keeps the rename within one
      // folder.
      std::ofstream(tmp, std::ios::binary) << g.text;
      fs::rename(tmp, p);
    }
  } else if (*names) {
    for (const Target& t : targets.targets()) {
      // An empty --with selects every target.
      const bool has = with.empty() || (with == "vm" && t.vm) || (with == "debian" && t.debian) ||
                       (with == "kbuild" && t.kbuild) || (with == "lava" && t.lava) ||
                       (with == "host" && t.host);
      if (has) std::printf("%s\n", t.name.c_str());
    }
  } else if (*get) {
    std::printf("%s\n", field(targets.at(name), key).c_str());
  }
  return 0;
}

}  // namespace dkc
