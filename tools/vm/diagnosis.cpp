// SPDX-License-Identifier: GPL-2.0-or-later
#include "vm/diagnosis.hpp"

#include <algorithm>
#include <sstream>
#include <vector>

#include "base/text.hpp"
#include "guest/report_frame.hpp"
#include "vm/report.hpp"

namespace dkc {

namespace {

// The report as the runner read it while the VM ran: up to its end, or
// to the first spoilt frame.
struct Read {
  std::vector<std::string> report;
  std::string damage;
  bool reached = false;
};

Read read_console(const std::string& console, const std::string& nonce) {
  ReportReader reader(nonce);
  for (std::size_t at = 0; at < console.size() && reader.state() == ReportReader::State::more;) {
    const std::size_t nl = console.find('\n', at);
    const std::size_t end = nl == std::string::npos ? console.size() : nl + 1;
    reader.feed(console.data() + at, end - at);
    at = end;
  }
  reader.finish();
  Read r;
  r.report = reader.lines();
  if (reader.state() == ReportReader::State::damaged) r.damage = reader.error();
  r.reached = reader.reached_init();
  return r;
}

// qemu ended by a signal: something on the host killed it (the OOM
// killer, a user), not the guest.
bool qemu_killed(int status) { return status > 128; }

Diagnosis none(Outcome o, std::string reason) {
  Diagnosis d;
  d.outcome = o;
  d.reason = std::move(reason);
  return d;
}

// The limit ended a VM that the host kept from a CPU for over a quarter of
// it: the guest was starved, and its kernel is not to blame; "" else.
std::string starved(const BootEnd& e) {
  if (e.status != 124 || e.waited_s * 4 <= e.limit_s) return "";
  return ": the host starved qemu (a thread of it waited " + std::to_string(e.waited_s) +
         " s for a CPU)";
}

// A boot that never got to the init.
Diagnosis before_init(const BootEnd& e, const std::string& panic) {
  const std::string lim = std::to_string(e.limit_s);
  if (!panic.empty())
    return none(Outcome::kernel_no_verdict, "the kernel panicked before the init ran: " + panic);
  if (e.silent)
    return none(Outcome::infra_no_verdict, "the VM never reached the init: no console output in " +
                                               std::to_string(e.silence_s) +
                                               " s of qemu's CPU time (a kernel for another "
                                               "machine? give --machine)");
  if (e.status >= 124 && e.kvm)
    return none(Outcome::infra_no_verdict, "the VM never reached the init within " + lim +
                                               " s (does KVM work here? try without --kvm)");
  if (const std::string why = starved(e); !why.empty())
    return none(Outcome::infra_no_verdict,
                "the VM never reached the init within " + lim + " s" + why);
  if (e.status >= 124)
    return none(qemu_killed(e.status) ? Outcome::infra_no_verdict : Outcome::kernel_no_verdict,
                "the VM never reached the init within " + lim + " s");
  if (e.status != 0)
    return none(Outcome::infra_no_verdict,
                "qemu failed (status " + std::to_string(e.status) + "): " + last_line(e.qemu_log));
  // qemu ended cleanly: the guest powered off or reset before its init.
  return none(Outcome::kernel_no_verdict, "the VM never reached the init");
}

// A boot whose init ran, yet whose report has no end.
Diagnosis unfinished(const BootEnd& e) {
  if (const std::string why = starved(e); !why.empty())
    return none(Outcome::infra_no_verdict,
                "the VM hung: no verdict within " + std::to_string(e.limit_s) + " s" + why);
  if (e.status >= 124)
    return none(qemu_killed(e.status) ? Outcome::infra_no_verdict : Outcome::kernel_no_verdict,
                "the VM hung: no verdict within " + std::to_string(e.limit_s) + " s");
  return none(e.status == 0 ? Outcome::kernel_no_verdict : Outcome::infra_no_verdict,
              "the VM stopped before the checks finished");
}

// The panic line of a console whose report r is: a panic after the
// report's end is the init's own exit where the kernel cannot power off
// (raspi0), and the verdict stands.
std::string panic_before_end(const std::string& console, const std::string& nonce, const Read& r) {
  std::string text = console;
  if (!r.report.empty() && r.report.back() == "done") {
    const std::size_t end = text.find(report_frame::frame(nonce, r.report.size() - 1, "done"));
    if (end != std::string::npos) text.resize(end);
  }
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    if (line.find("Kernel panic") != std::string::npos) {
      const std::size_t cut = line.find("] ");
      return cut == std::string::npos ? line : line.substr(cut + 2);
    }
  }
  return "";
}

// The console of one ABI's run, from its "begin" frame to the next ABI's
// (a kernel line may come out after the run's end); "" where it never began.
std::string run_console(const std::string& console, const std::string& nonce, const Read& r,
                        const std::string& abi) {
  std::size_t from = std::string::npos;
  for (std::size_t i = 0; i < r.report.size(); i++) {
    if (r.report[i].rfind("begin ", 0) != 0) continue;
    const std::size_t at = console.find(report_frame::frame(nonce, i, r.report[i]));
    if (at == std::string::npos) continue;
    if (from != std::string::npos) return console.substr(from, at - from);
    if (r.report[i] == "begin " + abi) from = at;
  }
  return from == std::string::npos ? "" : console.substr(from);
}

// Why the failed checks are the emulator's doing: each failed in a run
// whose console shows a fault the target names as its emulator's; "" where
// one did not, which is then the kernel's fail.
std::string emulator_fault(const BootEnd& e, const RunFacts& facts, const Read& r,
                           const std::vector<std::string>& failed) {
  std::string why;
  for (const auto& abi : failed) {
    const std::string run = run_console(e.console, e.nonce, r, abi);
    const auto hit = std::find_if(facts.emulator_faults.begin(), facts.emulator_faults.end(),
                                  [&](const EmulatorFault& f) {
                                    return emulator_fault_holds(f, abi, facts.qemu) &&
                                           run.find(f.console) != std::string::npos;
                                  });
    if (hit == facts.emulator_faults.end()) return "";
    if (why.empty())
      why = "the " + abi + " check failed on a fault of qemu" +
            (facts.qemu.empty() ? "" : " " + facts.qemu) + ", not of the kernel: \"" +
            hit->console + "\" (" + hit->why + ")";
  }
  return why;
}

}  // namespace

std::string panic_line(const std::string& console, const std::string& nonce) {
  return panic_before_end(console, nonce, read_console(console, nonce));
}

Diagnosis diagnose(const BootEnd& e, const RunFacts& facts) {
  if (e.console.empty() && e.status != 0 && e.status < 124)
    return none(Outcome::infra_no_verdict, "qemu did not start: " + last_line(e.qemu_log));
  const Read r = read_console(e.console, e.nonce);
  if (!r.damage.empty())
    return none(Outcome::infra_no_verdict,
                "the report was damaged on the console, no verdict: " + r.damage);
  const std::string panic = panic_before_end(e.console, e.nonce, r);
  if (!r.reached) return before_init(e, panic);
  if (!panic.empty()) return none(Outcome::kernel_no_verdict, "the kernel panicked: " + panic);
  if (std::find(r.report.begin(), r.report.end(), "done") == r.report.end()) return unfinished(e);
  Diagnosis d;
  d.verdict = verdict(r.report, facts);
  if (!d.verdict.error.empty()) return none(Outcome::kernel_no_verdict, d.verdict.error);
  const std::string fault = emulator_fault(e, facts, r, d.verdict.failed);
  if (!fault.empty()) return none(Outcome::infra_no_verdict, fault);
  d.outcome = d.verdict.status == 0 ? Outcome::pass : Outcome::fail;
  return d;
}

}  // namespace dkc
