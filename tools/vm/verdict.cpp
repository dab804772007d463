// SPDX-License-Identifier: GPL-2.0-or-later
#include "vm/verdict.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>

namespace dkc {

namespace {

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// The value after "KEY " on the report's first line that has it.
std::optional<std::string> value_of(const std::vector<std::string>& report,
                                    const std::string& key) {
  for (const auto& l : report)
    if (starts_with(l, key)) return l.substr(key.size());
  return std::nullopt;
}

// The report's "line" texts of one build, between its begin and its end.
std::vector<std::string> lines_of(const std::vector<std::string>& report, const std::string& abi) {
  std::vector<std::string> out;
  bool in = false;
  for (const auto& l : report) {
    if (!in) {
      in = l == "begin " + abi;
      continue;
    }
    if (starts_with(l, "line ")) out.push_back(l.substr(5));
    if (starts_with(l, "end " + abi + " ")) in = false;
  }
  return out;
}

// The fault view's own word for why it cannot start (a kernel without
// seccomp filters), from the lines of the builds given.
std::string fault_view_says(const std::vector<std::string>& report,
                            const std::vector<std::string>& abis) {
  for (const auto& abi : abis)
    for (const auto& l : lines_of(report, abi))
      if (starts_with(l, "no-kill-detach: ")) return l.substr(16);
  return "";
}

// Why the report is no verdict; "" where it is one. Every ABI needs a
// verdict, or the reason it could not run on this kernel (an x86_64 kernel
// built without IA32 emulation runs no i386 program).
std::string no_verdict(const std::vector<std::string>& report, const RunFacts& f) {
  int ran = 0;
  for (const auto& abi : f.abis) {
    const std::string end = value_of(report, "end " + abi + " ").value_or("");
    if (end == "exit 125") {
      if (!f.fault) ++ran;
    } else if (starts_with(end, "exit") || starts_with(end, "signal")) {
      ++ran;
    } else if (!starts_with(end, "noexec")) {
      return "the " + abi + " check gave no verdict within the init's limit";
    }
  }
  if (ran > 0) return "";
  std::string why;
  for (const auto& l : report)
    if (starts_with(l, "end ") && l.find(" noexec ") != std::string::npos) {
      why = l.substr(l.find(" noexec ") + 8);
      break;
    }
  if (why.empty()) why = fault_view_says(report, f.abis);
  return "this kernel could run none of the checks: " + why;
}

// The header: the kernel, how it booted, how long it took.
std::string ktap_head(const std::vector<std::string>& report, const RunFacts& f) {
  std::string release;
  if (auto r = value_of(report, "release ")) release = r->substr(0, r->find(' '));
  std::ostringstream k;
  k << "KTAP version 1\n1.." << f.abis.size() << "\n";
  k << "# kernel release: " << release << " (" << f.target << ")\n";
  k << "# boot: " << f.how << ", " << f.smp << " CPUs" << (f.qemu.empty() ? "" : ", qemu " + f.qemu)
    << (f.machine.empty() ? "" : ", machine " + f.machine) << "\n";
  char took[32];
  std::snprintf(took, sizeof took, "%ld.%03ld", f.took_ms / 1000, f.took_ms % 1000);
  k << "# boot to verdict: " << took << " s\n";
  if (f.fault) k << "# simulated: detaches that name SIGKILL are no-ops (no-kill-detach)\n";
  return k.str();
}

// One ABI's lines and its result line; failed is set where it failed.
std::string ktap_abi(const std::vector<std::string>& report, const RunFacts& f, int n,
                     const std::string& abi, bool& failed) {
  std::ostringstream k;
  for (const auto& l : lines_of(report, abi)) k << "# " << abi << ": " << l << "\n";
  const std::string end = value_of(report, "end " + abi + " ").value_or("");
  const std::string passed = value_of(report, "passed " + abi + " ").value_or("");
  const std::string test = std::to_string(n) + " detach-kill-check " + abi;
  if (end == "exit 0") {
    if (f.repeat != 1) k << "# " << abi << ": " << passed << " passed\n";
    k << "ok " << test << "\n";
  } else if (starts_with(end, "noexec")) {
    k << "ok " << test << " # SKIP this kernel cannot run it: " << end.substr(7) << "\n";
  } else if (end == "exit 125" && f.fault) {
    // The fault view's word for a program this kernel cannot start (the
    // check itself exits 0 or 1).
    k << "ok " << test << " # SKIP this kernel cannot run it: " << fault_view_says(report, {abi})
      << "\n";
  } else {
    if (f.repeat != 1 && end != "exit 125")
      k << "# " << abi << ": " << passed << " passed, run "
        << std::strtol(passed.substr(0, passed.find('/')).c_str(), nullptr, 10) + 1 << " failed\n";
    k << "# " << abi << ": " << end << "\n";
    k << "not ok " << test << "\n";
    failed = true;
  }
  return k.str();
}

}  // namespace

RunVerdict verdict(const std::vector<std::string>& report, const RunFacts& f) {
  RunVerdict v;
  v.error = no_verdict(report, f);
  if (!v.error.empty()) return v;
  std::string k = ktap_head(report, f);
  int n = 0;
  for (const auto& abi : f.abis) {
    bool failed = false;
    k += ktap_abi(report, f, ++n, abi, failed);
    if (!failed) continue;
    v.status = 1;
    v.failed.push_back(abi);
  }
  v.ktap = k;
  return v;
}

}  // namespace dkc
