// SPDX-License-Identifier: GPL-2.0-or-later
// tools/dkc targets: the targets as the shell drivers and a user see them.
#include "targets/targets.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/sys.hpp"
#include "base/text.hpp"
#include "base/tool.hpp"
#include "cli/command.hpp"
#include "targets/generate.hpp"

namespace fs = std::filesystem;

namespace dkc {

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One fact of a target, as a line of words ("" where it has none).
std::string field(const Target& t, const Machine* m, const std::string& key) {
  const Vm vm = vm_on_machine(t, m);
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
  if (key == "flavour") return t.debian ? t.debian->flavours.front() : "";
  if (key == "boot") return vm.pvh ? "pvh" : "";
  if (key == "name") return t.name;
  if (key == "file") return t.debian ? t.debian->file : "";
  if (key == "karch") return t.kbuild ? t.kbuild->arch : "";
  if (key == "kimage") return t.kbuild ? t.kbuild->image : "";
  if (key == "kskip") return t.kbuild ? t.kbuild->skip : "";
  // kskip@RELEASE: why not from that release's source, if anything.
  if (key.rfind("kskip@", 0) == 0) {
    if (!t.kbuild) return "";
    if (!t.kbuild->skip.empty()) return t.kbuild->skip;
    const auto it = t.kbuild->skip_release.find(key.substr(6));
    return it == t.kbuild->skip_release.end() ? "" : it->second;
  }
  if (key == "lava") return t.lava ? t.lava->arch : "";
  if (key == "lava_boot") return t.lava ? std::to_string(t.lava->boot_minutes) : "";
  throw Fail("no field " + key);
}

std::string machine_field(const Machine& m, const std::string& key) {
  if (key == "target") return m.target;
  if (key == "dtb") return m.dtb;
  if (key == "flavours") return join(m.flavours);
  if (key == "skip") return m.skip;
  throw Fail("no machine field " + key);
}

// The target's first flavour's Debian 6.1 kernel, or its 6.12 one where 6.1
// has none (riscv64), fetched into the cache by the matrix.
int fetch_kernel(const fs::path& top, const Target& t) {
  if (!t.debian) throw Fail("target " + t.name + " has no Debian kernels");
  const std::string matrix = (top / "tools" / "kernel-matrix").string();
  const std::string flavour = t.debian->flavours.front();
  for (const char* line : {"6.1", "6.12"}) {
    Spawn s;
    s.argv = {matrix, "--fetch-only", "--line", line, flavour};
    // The first try's complaint is no news when the second finds one.
    if (std::string(line) == "6.1") s.stderr_path = "/dev/null";
    if (Process(s).wait().ok()) return 0;
  }
  return 1;
}

struct CommandLine {
  cli::Command c{"tools/dkc targets",
                 "The targets and machines of targets/: load and check them, query them, and "
                 "generate the files that follow from them."};
  std::string dir = Targets::default_dir();
  bool check_generated = false;
  std::string with, name, key, machine;
  CLI::App *check, *gen, *names, *get, *mget, *fmachine, *kernel;
  CommandLine();
};

CommandLine::CommandLine() {
  CLI::App& app = c.app;
  app.add_option("--dir", dir, "the targets' folder")->type_name("DIR");
  app.require_subcommand(1);
  c.on_error = [](const CLI::ParseError& e) { return std::string(e.what()); };
  check = app.add_subcommand("check",
                             "load every file; with --generated, also fail "
                             "where a generated file is stale");
  check->add_flag("--generated", check_generated, "fail where a generated file is stale");
  gen = app.add_subcommand("generate", "write cmake/targets.cmake and CMakePresets.json");
  names = app.add_subcommand("names", "the targets' names, one a line");
  names->add_option("--with", with, "only those with this part: vm, debian, kbuild, lava, host")
      ->type_name("PART")
      ->check(CLI::IsMember({"vm", "debian", "kbuild", "lava", "host"}));
  get = app.add_subcommand("field", "one fact of a target, on one line");
  get->add_option("TARGET", name, "the target")->required()->type_name("TARGET");
  get->add_option("KEY", key, "the fact: toolchain, triplet, qemu, machine, abis, ...")
      ->required()
      ->type_name("KEY");
  get->add_option("--machine", machine, "with this machine laid over the target")
      ->type_name("MACHINE");
  mget = app.add_subcommand("machine", "one fact of a machine, on one line");
  mget->add_option("MACHINE", name, "the machine")->required()->type_name("MACHINE");
  mget->add_option("KEY", key, "the fact: target, dtb, flavours or skip")
      ->required()
      ->type_name("KEY");
  fmachine =
      app.add_subcommand("flavour-machine", "the machine a Debian flavour boots on, if it has one");
  fmachine->add_option("FLAVOUR", name, "the Debian flavour")->required()->type_name("FLAVOUR");
  kernel =
      app.add_subcommand("kernel",
                         "fetch the target's first flavour's 6.1 kernel (6.12 where 6.1 has none); "
                         "print its path");
  kernel->add_option("TARGET", name, "the target")->required()->type_name("TARGET");
}

// What the command line asked for.
int answer(const CommandLine& l) {
  const std::string& dir = l.dir;
  const bool check_generated = l.check_generated;
  const std::string &with = l.with, &name = l.name, &key = l.key, &machine = l.machine;
  const CLI::App &check = *l.check, &gen = *l.gen, &names = *l.names, &get = *l.get,
                 &mget = *l.mget, &fmachine = *l.fmachine, &kernel = *l.kernel;
  const Targets targets = Targets::load(dir);
  const fs::path top = fs::path(dir).parent_path();
  if (check) {
    if (check_generated)
      for (const Generated& g : generated(targets))
        if (read_file(top / g.path) != g.text)
          throw Fail(g.path + " is stale: run tools/dkc targets generate", 1);
    std::printf("%zu targets, %zu machines\n", targets.targets().size(), targets.machines().size());
  } else if (gen) {
    for (const Generated& g : generated(targets)) {
      const fs::path p = top / g.path;
      const fs::path tmp = p.string() + ".new";
      std::ofstream(tmp, std::ios::binary) << g.text;
      fs::rename(tmp, p);
    }
  } else if (names) {
    for (const Target& t : targets.targets()) {
      const bool has = with.empty() || (with == "vm" && t.vm) || (with == "debian" && t.debian) ||
                       (with == "kbuild" && t.kbuild) || (with == "lava" && t.lava) ||
                       (with == "host" && t.host);
      if (has) std::printf("%s\n", t.name.c_str());
    }
  } else if (get) {
    const Machine* m = nullptr;
    if (!machine.empty() && !(m = targets.find_machine(machine)))
      throw Fail("no machine " + machine + " (" + targets.machine_names() + ")");
    std::printf("%s\n", field(targets.at(name), m, key).c_str());
  } else if (mget) {
    const Machine* m = targets.find_machine(name);
    if (!m) throw Fail("no machine " + name + " (" + targets.machine_names() + ")");
    std::printf("%s\n", machine_field(*m, key).c_str());
  } else if (fmachine) {
    if (const Machine* m = targets.machine_of_flavour(name)) std::printf("%s\n", m->name.c_str());
  } else if (kernel) {
    std::fflush(stdout);
    return fetch_kernel(top, targets.at(name));
  }
  return 0;
}

}  // namespace

int targets_main(const Args& args) {
  CommandLine line;
  if (!line.c.parse(args)) return 0;
  return answer(line);
}

std::string targets_page(const char* name, const char* summary) {
  return CommandLine().c.manual(name, summary);
}

}  // namespace dkc
