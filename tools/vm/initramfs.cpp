// SPDX-License-Identifier: GPL-2.0-or-later
#include "vm/initramfs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <iostream>

#include "base/cpio.hpp"
#include "base/sys.hpp"
#include "base/tool.hpp"
#include "vm/builds.hpp"

namespace dkc {

namespace {

// The ABI whose init and fault view run in the VM: the kernel's own, or
// for a kernel target with no check of its own (parisc64) its VM's first.
const std::string& init_abi(const Plan& plan) {
  return plan.target->check ? plan.target->name : plan.vm.abis.front();
}

// What each build gives the initramfs: the check of each ABI of the plan,
// the init and the fault view of the VM's own ABI (its filter knows the
// compat ABIs too).
std::vector<std::pair<std::string, std::vector<std::string>>> wanted(const Plan& plan, bool fault) {
  const std::string& own = init_abi(plan);
  std::vector<std::string> builds = {own};
  for (const auto& a : plan.abis)
    if (std::find(builds.begin(), builds.end(), a) == builds.end()) builds.push_back(a);
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& abi : builds) {
    std::vector<std::string> want;
    if (std::find(plan.abis.begin(), plan.abis.end(), abi) != plan.abis.end())
      want.emplace_back("detach-kill-check");
    if (abi == own) want.emplace_back("vm-init");
    if (abi == own && fault) want.emplace_back("no-kill-detach");
    out.emplace_back(abi, want);
  }
  return out;
}

// The program as the initramfs takes it: prebuilt ones are stripped
// already, and nothing is written beside them.
std::string program(const Layout& layout, const std::string& abi, const std::string& name,
                    const std::string& strip) {
  const std::string path = layout.guests + "/" + abi + "/" + name;
  if (!layout.installed) return stripped_program(path, strip);
  auto data = read_file(path);
  if (!data) throw std::runtime_error("cannot read " + path);
  return *data;
}

}  // namespace

void build_programs(const Layout& layout, const Targets& targets, const Plan& plan, bool fault,
                    int fail_status) {
  if (layout.installed) {
    for (const auto& w : wanted(plan, fault))
      for (const auto& name : w.second)
        if (::access((layout.guests + "/" + w.first + "/" + name).c_str(), R_OK) != 0)
          throw Fail("no " + w.first + " " + name + " in " + layout.guests +
                         " (apt-get install detach-kill-check-guests)",
                     fail_status);
    return;
  }
  const std::string& root = layout.data;
  // Each in its own folder under its own lock, so all at once: the no-op
  // builds are what each run pays.
  std::vector<std::string> builds;
  std::vector<std::future<std::string>> results;
  for (const auto& w : wanted(plan, fault)) {
    const std::string& abi = w.first;
    const std::vector<std::string>& want = w.second;
    builds.push_back(abi);
    results.push_back(std::async(std::launch::async, [&root, &targets, abi, want] {
      try {
        build_abi(root, targets, abi, want);
        return std::string();
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    }));
  }
  std::vector<std::string> failures;
  failures.reserve(results.size());
  for (auto& r : results) failures.push_back(r.get());
  for (std::size_t i = 0; i < builds.size(); ++i) {
    if (failures[i].empty()) continue;
    std::cerr << "build-abi: " << failures[i] << "\n";
    throw Fail("cannot build the " + builds[i] + " programs", fail_status);
  }
}

std::string pack_initramfs(const Layout& layout, const Targets& targets, const Plan& plan,
                           bool fault, const std::string& nonce) {
  const std::string& own = init_abi(plan);
  Cpio initramfs;
  initramfs.dir("bin");
  initramfs.dir("dev");
  const std::string own_strip = strip_of(targets.at(own));
  initramfs.file("init", program(layout, own, "vm-init", own_strip), 0755);
  if (fault)
    initramfs.file("bin/no-kill-detach", program(layout, own, "no-kill-detach", own_strip), 0755);
  std::string checks;
  for (const auto& abi : plan.abis) {
    initramfs.file("bin/detach-kill-check-" + abi,
                   program(layout, abi, "detach-kill-check", strip_of(targets.at(abi))), 0755);
    checks += abi + " " + std::to_string(plan.repeat);
    if (fault) checks += " /bin/no-kill-detach";
    checks += " /bin/detach-kill-check-" + abi + "\n";
  }
  initramfs.file("checks", checks);
  // The run's secret: only report frames that carry it count, and the
  // kernel never sees it.
  initramfs.file("nonce", nonce + "\n");
  return initramfs.finish();
}

std::string new_nonce() {
  Fd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  unsigned char b[12];
  if (!fd || ::read(fd.get(), b, sizeof b) != static_cast<ssize_t>(sizeof b)) return "";
  std::string out;
  char hex[3];
  for (const unsigned char c : b) {
    std::snprintf(hex, sizeof hex, "%02x", c);
    out += hex;
  }
  return out;
}

}  // namespace dkc
