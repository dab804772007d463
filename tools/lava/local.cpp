// SPDX-License-Identifier: GPL-2.0-or-later
#include "lava/local.hpp"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "base/sys.hpp"
#include "base/text.hpp"
#include "base/tool.hpp"
#include "lava/lava.hpp"

namespace fs = std::filesystem;

namespace dkc {

namespace {}  // namespace

namespace {

// Runs a LAVA job on this machine with lava-run, and renders the device dictionaries such a run
// needs. run_local checks the job, runs lava-run under a time limit and turns its log into a
// verdict; render_devices unpacks LAVA's templates and writes one dictionary per target with a
// LAVA part. load_job looks for the dictionary under the same name, so rendering has to come
// first. This flag is the shared state: the signal handler sets it and lava_run's wait loop acts
// on it. Failures leave as Fail.
volatile std::sig_atomic_t interrupted = 0;

// Storing a sig_atomic_t is about all a handler may do; stopping lava-run is left to the loop that
// polls it.
void on_signal(int sig) { interrupted = sig; }

// Python's repr of a scalar, as the old message had it.
std::string repr(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return "None";
  if (n.IsScalar()) return "'" + n.Scalar() + "'";
  YAML::Emitter e;
  e << YAML::Flow << n;
  return e.c_str();
}

// The job, checked for the device here: loaded, and its device's
// dictionary, for its context arch.
struct Job {
  YAML::Node yaml;
  std::string device;
};

Job load_job(const Targets& targets, const std::string& job_file) {
  if (!fs::is_regular_file(job_file) || ::access(job_file.c_str(), R_OK) != 0)
    throw Fail(job_file + ": no such readable file");
  Job j;
  try {
    j.yaml = YAML::LoadFile(job_file);
  } catch (const YAML::Exception& e) {
    throw Fail(job_file + ": not YAML: " + e.what());
  }
  const YAML::Node& job = j.yaml;
  if (!job.IsMap() || !job["actions"]) throw Fail(job_file + ": not a LAVA job (no actions)");
  const YAML::Node type = yaml_at(job, "device_type");
  if (!type.IsScalar() || type.Scalar() != "qemu")
    throw Fail(job_file + ": device_type " + repr(type) + ", but the device here is qemu");
  // A job without a context arch counts as amd64. An arch that is no scalar becomes "None", so it
  // ends in the error below rather than in this default.
  std::string arch = "amd64";
  const YAML::Node context = yaml_at(job, "context");
  if (context.IsMap() && context["arch"]) {
    const YAML::Node a = yaml_at(context, "arch");
    arch = a.IsScalar() ? a.Scalar() : "None";
  }
  // There is no break, so if several targets share a LAVA arch the last one gives the device. The
  // folder is a sibling of the targets' own: for a dir of src/targets it is src/lava/devices.
  for (const Target& t : targets.targets())
    if (t.lava && t.lava->arch == arch)
      j.device = (fs::path(targets.dir()).parent_path() / "lava" / "devices" /
                  ("qemu-" + t.name + ".yaml"))
                     .string();
  if (j.device.empty())
    throw Fail(job_file + ": its context arch '" + arch + "' is no target's LAVA arch");
  if (!fs::is_regular_file(j.device))
    throw Fail(j.device + ": no device dictionary (lava/devices/render makes it)");
  return j;
}

// lava-run's end, within limit minutes; interrupted, lava-run and its qemu
// go with us.
Exit lava_run(const Job& job, const std::string& job_file, const std::string& out, int limit) {
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // Installed before lava-run starts, so a signal cannot end this process and leave lava-run
  // behind. The handlers stay in place after the function returns.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  using clock = std::chrono::steady_clock;
  Spawn s;
  s.argv = {"lava-run",     "--job-id",   std::to_string(::getpid()),
            "--output-dir", out + "/run", "--device",
            job.device,     job_file};
  s.stdout_path = out + "/job.log";
  s.stderr_path = "=stdout";
  // A Ctrl-C at the terminal goes to the foreground group, so it reaches this process and not
  // lava-run, which is then ended by the loop below in its own order.
  s.new_process_group = true;
  Process run(s);
  const auto deadline = clock::now() + std::chrono::minutes(limit);
  std::optional<clock::time_point> termed;
  std::optional<Exit> exit;
  while (!(exit = run.poll())) {
    const auto now = clock::now();
    // SIGTERM goes out once, on an interrupt or at the deadline, and gives lava-run 10 s to clean
    // up. After that SIGKILL is repeated each turn until poll reports the end. With a limit of 15
    // minutes that is SIGTERM at 15:00 and SIGKILL from 15:10.
    if (!termed && (interrupted || now >= deadline)) {
      run.signal(SIGTERM);
      termed = now;
    } else if (termed && now >= *termed + std::chrono::seconds(10)) {
      run.signal(SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The order matters: a lava-run ended by our own SIGTERM may also show as signalled, so the
  // reasons on our side are told first. The status is 130 for any of the three signals. A plain
  // nonzero exit is no failure here; it is returned for read_lava_log to report.
  if (interrupted) throw Fail("interrupted", 130);
  if (termed) throw Fail("lava-run did not end within " + std::to_string(limit) + " minutes");
  if (exit->signalled) throw Fail("lava-run ended: " + exit->describe());
  return *exit;
}

}  // namespace

int run_local(const Targets& targets, const RunLocalOptions& o) {
  if (!have_program("lava-run"))
    throw Fail("lava-run not found (apt-get install --no-install-recommends lava-dispatcher)");
  // Checked before any folder is made or anything started, so a wrong job costs nothing.
  const Job job = load_job(targets, o.job);
  std::string out = o.output_dir;
  // Declared out here so that the temporary folder outlives the branch: job.log is read from it
  // after lava-run has ended.
  std::optional<TempDir> own;
  if (out.empty()) {
    own.emplace();
    out = own->path();
  } else {
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec || !fs::is_directory(out)) throw Fail("cannot make " + out);
  }
  const auto started = std::chrono::steady_clock::now();
  const Exit exit = lava_run(job, o.job, out, o.limit_minutes);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  // A log that cannot be read counts as empty, which has no job result and so gives status 2
  // instead of a false pass. The expected cases come from the job file itself, so the verdict fits
  // what was submitted.
  const LavaVerdict v =
      read_lava_log(read_file(out + "/job.log").value_or(""), exit.code, expected_cases(job.yaml));
  if (v.completed) {
    // Printed even when the verdict is 2, since the cases help to explain it; the flush puts them
    // out before the failure is thrown. 5007 ms is shown as 5.007 s, the %03 keeping the zeros.
    for (const LavaCase& c : v.cases) std::printf("%s: %s\n", c.name.c_str(), c.result.c_str());
    std::printf("# job took %lld.%03lld s\n", static_cast<long long>(took.count() / 1000),
                static_cast<long long>(took.count() % 1000));
    std::fflush(stdout);
  }
  if (v.status == 2) throw Fail(v.why);
  return v.status;
}

namespace {

// Jinja from Debian's python3-jinja2 renders LAVA's templates: there is no
// other engine of theirs.
const char* const render_py =
    "import sys, jinja2\n"
    "env = jinja2.Environment(loader=jinja2.FileSystemLoader(sys.argv[1]), trim_blocks=True,\n"
    "                         autoescape=False)\n"
    "sys.stdout.write(env.from_string(sys.stdin.read()).render())\n";

std::string render_device(const std::string& templates, const std::string& work,
                          const std::string& source) {
  const std::string in = work + "/device.jinja2";
  write_file_atomic(in, source);
  Spawn s;
  s.argv = {"python3", "-c", render_py, templates};
  s.stdin_path = in;
  s.stdout_path = work + "/device.yaml";
  s.stderr_path = work + "/render.err";
  if (!Process(s).wait().ok())
    throw Fail("rendering failed: " + last_line(read_file(s.stderr_path).value_or("")));
  // Jinja drops a template's final newline, so one is added back.
  return read_file(s.stdout_path).value_or("") + "\n";
}

}  // namespace

int render_devices(const Targets& targets) {
  for (const char* tool : {"apt-get", "dpkg-deb", "python3"})
    if (!have_program(tool)) throw Fail(std::string(tool) + " not found");
  if (!run({"python3", "-c", "import jinja2"}).exit.ok()) throw Fail("python3-jinja2 not found");
  const fs::path devices = fs::path(targets.dir()).parent_path() / "lava" / "devices";
  const TempDir tmp;
  Spawn download;
  // apt-get download puts the package into the current folder and installs nothing, so it runs in
  // the temporary one and needs no root.
  download.argv = {"apt-get", "download", "-q", "lava-server"};
  download.cwd = tmp.path();
  download.stdout_path = "/dev/null";
  download.stderr_path = tmp.path() + "/log";
  if (!Process(download).wait().ok()) {
    std::string why;
    for (const auto& line : split_lines(read_file(download.stderr_path).value_or("")))
      if (line.rfind("W:", 0) != 0) why = line;
    throw Fail("apt-get download lava-server failed: " + why);
  }
  std::string deb;
  // The version is part of the file name, so it is found by prefix; the underscore keeps out
  // packages whose names merely begin with lava-server.
  for (const auto& e : fs::directory_iterator(tmp.path()))
    if (e.path().filename().string().rfind("lava-server_", 0) == 0) deb = e.path().string();
  if (deb.empty() || !run({"dpkg-deb", "-x", deb, tmp.path() + "/root"}).exit.ok())
    throw Fail("cannot unpack lava-server");
  const std::string templates = tmp.path() + "/root/usr/share/lava-server/device-types";
  if (!fs::is_regular_file(templates + "/qemu.jinja2"))
    throw Fail("no qemu device type in lava-server");
  for (const Target& t : targets.targets()) {
    if (!t.lava) continue;
    // First rendered with the machine set through the template's own variables, then checked,
    // since a device type may ignore them for some arch.
    std::string text = render_device(templates, tmp.path(), device_template(t));
    try {
      // What the template does not give for this arch goes in as extra
      // options.
      const std::vector<std::string> missing = device_missing(t, text);
      if (!missing.empty()) {
        text = render_device(templates, tmp.path(), device_template(t, missing));
        // Checked again after the second rendering, so a dictionary that still lacks the target's
        // machine or cpu is not written.
        if (!device_missing(t, text).empty())
          throw std::runtime_error(t.name + ": the machine is not in the rendered command");
      }
      write_file_atomic((devices / ("qemu-" + t.name + ".yaml")).string(), text);
    } catch (const std::runtime_error& e) {
      throw Fail(e.what());
    }
    std::printf("rendered lava/devices/qemu-%s.yaml\n", t.name.c_str());
  }
  return 0;
}

}  // namespace dkc
