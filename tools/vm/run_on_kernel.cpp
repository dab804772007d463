// SPDX-License-Identifier: GPL-2.0-or-later
// tools/run-on-kernel: boots a kernel image in qemu with a small initramfs
// that runs the check in every ABI of the kernel's target and prints a KTAP
// report. The run is a sequence of stages: the plan, the programs and the
// initramfs, the boot, the diagnosis of what the boot left.
#include "vm/run_on_kernel.hpp"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <iostream>

#include "base/layout.hpp"
#include "base/sys.hpp"
#include "base/text.hpp"
#include "base/tool.hpp"
#include "vm/boot.hpp"
#include "vm/builds.hpp"
#include "vm/diagnosis.hpp"
#include "vm/initramfs.hpp"
#include "vm/outcome_file.hpp"
#include "vm/plan.hpp"
#include "vm/qemu.hpp"

namespace fs = std::filesystem;

namespace dkc {

namespace {

volatile std::sig_atomic_t interrupted = 0;
void on_signal(int) { interrupted = 1; }

// The run was interrupted: it has no outcome.
struct Stopped {};

// Copies the work folder's logs to --keep DIR whatever way the run ends.
struct KeepLogs {
  std::string work;
  std::string keep;
  ~KeepLogs() {
    if (keep.empty() || work.empty()) return;
    std::error_code ec;
    fs::create_directories(keep, ec);
    for (const auto& e : fs::directory_iterator(work, ec))
      if (e.path().extension() == ".log")
        fs::copy_file(e.path(), fs::path(keep) / e.path().filename(),
                      fs::copy_options::overwrite_existing, ec);
  }
};

// --build: the image tools/build-kernel makes of the tree; Fail where it
// makes none.
std::string built_kernel(const RunOptions& o, int fail_status) {
  if (!o.kernel.empty())
    throw Fail(std::string("--build takes the tree, not an image: ") + run_on_kernel_usage,
               fail_status);
  std::vector<std::string> cmd = layout().command("build-kernel");
  if (o.bisect) cmd.emplace_back("--bisect");
  cmd.insert(cmd.end(), {"--cache", o.cache});
  if (!o.target.empty()) cmd.insert(cmd.end(), {"--target", o.target});
  if (!o.config.empty()) cmd.insert(cmd.end(), {"--config", o.config});
  if (!o.jobs.empty()) cmd.insert(cmd.end(), {"-j", o.jobs});
  cmd.push_back(o.src);
  // Its progress on standard error; the image is its last line.
  const TempDir tmp;
  Spawn s;
  s.argv = cmd;
  s.stdout_path = tmp.path() + "/image";
  Process build(s);
  const Exit e = build.wait();
  if (interrupted) throw Stopped();
  std::string kernel = last_line(read_file(s.stdout_path).value_or(""));
  // build-kernel has said why.
  if (!e.ok() || kernel.empty()) throw Fail("", fail_status);
  return kernel;
}

// The image the run boots: the one given, or --build's.
std::string image_of(const RunOptions& o, int fail_status) {
  if (!o.src.empty()) return built_kernel(o, fail_status);
  if (!o.target.empty() || !o.config.empty() || !o.jobs.empty())
    throw Fail("--target, --config and -j go with --build", fail_status);
  if (o.kernel.empty()) throw Fail(run_on_kernel_usage, fail_status);
  return o.kernel;
}

// The target's firmware file, from its package, which tools/kernel-matrix
// unpacks into the cache once; "" where the VM boots on qemu's own.
std::string firmware_of(const Vm& vm, const Layout& here, const std::string& cache,
                        int fail_status) {
  if (!vm.firmware) return "";
  const Firmware& f = *vm.firmware;
  const TempDir tmp;
  Spawn s;
  s.argv = here.command("kernel-matrix");
  s.argv.insert(s.argv.end(),
                {"unpack", "--line", join(f.lines, ","), "--cache", cache, f.package});
  s.stdout_path = tmp.path() + "/folder";
  s.stderr_path = tmp.path() + "/errors";
  Process unpack(s);
  const Exit e = unpack.wait();
  if (interrupted) throw Stopped();
  const std::string folder = last_line(read_file(s.stdout_path).value_or(""));
  if (!e.ok() || folder.empty())
    throw Fail(
        "cannot unpack " + f.package + ", the VM's firmware: " +
            without_prefix(last_line(read_file(s.stderr_path).value_or("")), "kernel-matrix: "),
        fail_status);
  std::string file = folder + "/" + f.file;
  if (!fs::is_regular_file(file))
    throw Fail(f.package + " has no " + f.file + ", the VM's firmware", fail_status);
  return file;
}

RunFacts facts_of(const Plan& p, const RunOptions& o, long took_ms) {
  RunFacts f;
  f.abis = p.abis;
  f.target = p.target->name;
  f.how = p.how;
  f.smp = p.smp;
  f.machine = p.machine ? p.machine->name : "";
  f.qemu = p.qemu.version;
  f.took_ms = took_ms;
  f.fault = o.fault;
  f.repeat = p.repeat;
  f.emulator_faults = p.vm.emulator_faults;
  return f;
}

// The stages, from the options to what the boot came to; print_boot ends
// after the plan with an empty diagnosis.
Diagnosis run_stages(const RunOptions& o, int fail_status) {
  const Targets targets = Targets::load(Targets::default_dir());
  const Layout& here = layout();
  const std::string kernel = image_of(o, fail_status);
  std::optional<TempDir> work_dir;
  try {
    work_dir.emplace();
  } catch (const std::exception&) {
    throw Fail("cannot make a work folder", fail_status);
  }
  const std::string work = work_dir->path();
  const KeepLogs keep{work, o.keep};
  Plan plan = make_plan(o, kernel, targets, work, fail_status);
  if (o.print_boot) {
    std::cout << plan.boot << "\n";
    return Diagnosis{Outcome::pass, "", RunVerdict{}};
  }
  // The firmware's unpack, a no-op once cached, while the programs build
  // (the future waits for it however the build ends).
  auto firmware = std::async(std::launch::async, firmware_of, std::cref(plan.vm), std::cref(here),
                             std::cref(o.cache), fail_status);
  build_programs(here, targets, plan, o.fault, fail_status);
  plan.firmware = firmware.get();
  if (interrupted) throw Stopped();
  const std::string nonce = new_nonce();
  if (nonce.size() != 24) throw Fail("cannot read /dev/urandom", fail_status);
  const std::string cpio = pack_initramfs(here, targets, plan, o.fault, nonce);
  try {
    write_file_atomic(work + "/initramfs.cpio", cpio);
  } catch (const std::exception&) {
    throw Fail("cannot pack the initramfs", fail_status);
  }
  BootRun b;
  try {
    b = boot_plan(plan, o.kvm, work, nonce, [] { return interrupted != 0; });
  } catch (const Interrupted&) {
    throw Stopped();
  }
  return diagnose(b.end, facts_of(plan, o, b.took_ms));
}

// --outcome FILE: where the run leaves its outcome for the program that
// started it; standard output and the status stay the report's.
void leave_outcome(const RunOptions& o, Outcome outcome, const std::string& reason) {
  if (o.outcome.empty()) return;
  try {
    write_file_atomic(o.outcome, outcome_file(outcome, reason));
  } catch (const std::exception&) {
    std::cerr << "run-on-kernel: cannot write " << o.outcome << "\n";
  }
}

}  // namespace

int run_on_kernel(const RunOptions& o) {
  const int fail_status = o.bisect ? 125 : 2;
  // An earlier run's file never speaks for this one (interrupted, or
  // --boot-image, which boots nothing).
  if (!o.outcome.empty()) ::unlink(o.outcome.c_str());
  Diagnosis d;
  try {
    d = run_stages(o, fail_status);
  } catch (const Stopped&) {
    return 130;
  } catch (const Fail& e) {
    // Before a boot: no kernel's doing.
    leave_outcome(o, Outcome::infra_no_verdict, e.what());
    if (e.what()[0] == '\0') return e.status;
    throw;
  } catch (const std::exception& e) {
    leave_outcome(o, Outcome::infra_no_verdict, e.what());
    throw;
  }
  if (o.print_boot) return 0;
  leave_outcome(o, d.outcome, d.reason);
  if (!d.reason.empty()) throw Fail(d.reason, fail_status);
  std::cout << d.verdict.ktap << std::flush;
  return d.verdict.status;
}

std::string boot_image(const std::string& kernel, const Targets& targets,
                       const std::string& cache) {
  RunOptions o;
  o.kernel = kernel;
  o.print_boot = true;
  o.cache = cache;
  const TempDir work;
  return make_plan(o, kernel, targets, work.path(), 2).boot;
}

void stop_on_signals() {
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace dkc
