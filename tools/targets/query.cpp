// SPDX-License-Identifier: GPL-2.0-or-later
#include "targets/query.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/sys.hpp"
#include "base/text.hpp"
#include "base/tool.hpp"
#include "targets/generate.hpp"
#include "targets/targets.hpp"

namespace fs = std::filesystem;

namespace dkc {

namespace {

// Answers one question about the targets and prints the result on standard output. answer() reads
// the targets' folder afresh, which also validates it, and hands the loaded set to the helper for
// that question: one looks up a fact, others compare or rewrite the generated files, and one runs
// the kernel matrix to fetch a kernel. Lookups give pointers and references into the loaded set,
// so it has to outlive the helper's work. A field asked of an unknown target or by an unknown key
// is thrown as an error, while a fact the target lacks comes out as an empty line.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One fact of a target, as a line of words ("" where it has none).
std::string field(const Target& t, const Machine* m, const std::string& key) {
  // A merged copy, so a machine's own settings show through in the facts read from it. With no
  // machine it is the target's VM, and for a target with no VM a default one.
  const Vm vm = vm_on_machine(t, m);
  if (key == "toolchain") return t.toolchain;
  if (key == "triplet") return t.triplet;
  if (key == "compiler_package") return t.compiler_package;
  if (key == "compiler_suite") return t.compiler ? t.compiler->suite : "";
  if (key == "compiler_version") return t.compiler ? t.compiler->version : "";
  if (key == "deb") return t.deb;
  if (key == "link") return t.link;
  if (key == "host") return t.host ? "yes" : "";
  if (key == "qemu") return vm.qemu;
  if (key == "qemu_package") return vm.package;
  if (key == "machine") return join(vm.machine);
  // machine@VERSION: the machine options on qemu of that version.
  if (key.rfind("machine@", 0) == 0) return join(machine_of_qemu(vm, key.substr(8)));
  if (key == "console") return vm.console;
  if (key == "cmdline") return join(vm.cmdline);
  // A number has no empty form, so the target itself is asked whether it has a VM.
  if (key == "smp") return t.vm ? std::to_string(vm.smp) : "";
  if (key == "abis") return join(vm.abis);
  if (key == "flavours") return t.debian ? join(t.debian->flavours) : "";
  // front() relies on the loader, which refuses an empty debian.flavours.
  if (key == "flavour") return t.debian ? t.debian->flavours.front() : "";
  if (key == "boot") return vm.pvh ? "pvh" : "";
  if (key == "name") return t.name;
  if (key == "file") return t.debian ? t.debian->file : "";
  if (key == "karch") return t.kbuild ? t.kbuild->arch : "";
  if (key == "kimage") return t.kbuild ? t.kbuild->image : "";
  // kskip@[RELEASE][@QEMU]: why not (from that release's source, on a qemu
  // of that version), if anything; kskip: on any qemu.
  if (key == "kskip") return t.kbuild ? kernel_skip(*t.kbuild, "", "") : "";
  if (key.rfind("kskip@", 0) == 0) {
    if (!t.kbuild) return "";
    const std::string rest = key.substr(6);
    const auto at = rest.find('@');
    return kernel_skip(*t.kbuild, rest.substr(0, at),
                       at == std::string::npos ? "" : rest.substr(at + 1));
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
  // The loop ends at the first line that can be fetched, so 6.12 is asked for just where 6.1
  // failed; status 1 means that both did.
  for (const char* line : {"6.1", "6.12"}) {
    Spawn s;
    s.argv = {matrix, "--fetch-only", "--line", line, flavour};
    // The first try's complaint is no news when the second finds one.
    if (std::string(line) == "6.1") s.stderr_path = "/dev/null";
    if (Process(s).wait().ok()) return 0;
  }
  return 1;
}

int check(const Targets& targets, const fs::path& top, bool check_generated) {
  if (check_generated)
    for (const Generated& g : generated(targets))
      if (read_file(top / g.path) != g.text)
        throw Fail(g.path + " is stale: run tools/dkc targets generate", 1);
  std::printf("%zu targets, %zu machines\n", targets.targets().size(), targets.machines().size());
  return 0;
}

int generate(const Targets& targets, const fs::path& top) {
  for (const Generated& g : generated(targets)) {
    const fs::path p = top / g.path;
    // The text goes to a file beside the target and is then renamed over it. The unnamed stream
    // closes at the end of its statement, so its buffer is written out before the rename.
    const fs::path tmp = p.string() + ".new";
    std::ofstream(tmp, std::ios::binary) << g.text;
    fs::rename(tmp, p);
  }
  return 0;
}

int names(const Targets& targets, const std::string& with) {
  for (const Target& t : targets.targets()) {
    // A new part needs its own clause here: a word that is not listed selects no target.
    const bool has = with.empty() || (with == "vm" && t.vm) || (with == "debian" && t.debian) ||
                     (with == "kbuild" && t.kbuild) || (with == "lava" && t.lava) ||
                     (with == "host" && t.host) || (with == "check" && t.check);
    if (has) std::printf("%s\n", t.name.c_str());
  }
  return 0;
}

const Machine& machine_named(const Targets& targets, const std::string& name) {
  const Machine* m = targets.find_machine(name);
  if (!m) throw Fail("no machine " + name + " (" + targets.machine_names() + ")");
  return *m;
}

}  // namespace

int answer(const TargetsQuery& q) {
  const Targets targets = Targets::load(q.dir);
  // "top/targets" gives "top", from which both the generated files and tools/kernel-matrix are
  // reached.
  const fs::path top = fs::path(q.dir).parent_path();
  switch (q.ask) {
    case TargetsQuery::Ask::check:
      return check(targets, top, q.check_generated);
    case TargetsQuery::Ask::generate:
      return generate(targets, top);
    case TargetsQuery::Ask::names:
      return names(targets, q.with);
    case TargetsQuery::Ask::field: {
      const Machine* m = q.machine.empty() ? nullptr : &machine_named(targets, q.machine);
      std::printf("%s\n", field(targets.at(q.name), m, q.key).c_str());
      return 0;
    }
    case TargetsQuery::Ask::machine:
      std::printf("%s\n", machine_field(machine_named(targets, q.name), q.key).c_str());
      return 0;
    case TargetsQuery::Ask::flavour_machine:
      // A flavour with no machine prints nothing at all, not even an empty line, and is no error.
      if (const Machine* m = targets.machine_of_flavour(q.name))
        std::printf("%s\n", m->name.c_str());
      return 0;
    case TargetsQuery::Ask::kernel:
      // Text still buffered here could otherwise come out after what the child process writes.
      std::fflush(stdout);
      return fetch_kernel(top, targets.at(q.name));
  }
  return 0;
}

}  // namespace dkc
