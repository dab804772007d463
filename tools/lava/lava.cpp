// SPDX-License-Identifier: GPL-2.0-or-later
#include "lava/lava.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "base/sys.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;

namespace dkc {

namespace {

// Turns a target and a request into a LAVA job, renders the job as YAML, and later judges the log
// that lava-run leaves. make_job fills a typed LavaJob and write_job emits it through the emit_
// helpers; expected_cases reads that YAML back for the case names read_lava_log must find.
// device_template and device_missing work as a pair on the device dictionary: what the second
// reports goes back to the first as extra options. pack_ramdisk stages a root folder and packs it
// reproducibly, with an init whose prompt the job's boot action waits for. The functions share no
// mutable state.
std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A scalar's text as the log's reader wants it; what is not there is
// "None", as the cases' names were printed before.
std::string text_of(const YAML::Node& node) {
  // yaml_at gives a null node for a missing entry, so lookups that lead nowhere come out as "None"
  // here, and callers compare against plain strings without testing first.
  if (!node.IsDefined() || node.IsNull()) return "None";
  if (node.IsScalar()) return node.Scalar();
  YAML::Emitter e;
  e << YAML::Flow << node;
  return e.c_str();
}

void emit_minutes(YAML::Emitter& e, const char* key, int minutes) {
  e << YAML::Key << key << YAML::Value << YAML::BeginMap << YAML::Key << "minutes" << YAML::Value
    << minutes << YAML::EndMap;
}

// A node of the test definition as it was written: a many-line step stays
// a literal block (its lines are what the shell runs, and what a reader
// greps), a quoted scalar stays a string.
void emit_node(YAML::Emitter& e, const YAML::Node& node) {
  // Recurses through maps and sequences, with each map key written as a scalar. The literal style
  // for many-line steps needs block context, so callers must not open a flow collection around
  // this.
  switch (node.Type()) {
    case YAML::NodeType::Map:
      e << YAML::BeginMap;
      for (const auto& kv : node) {
        e << YAML::Key << kv.first.Scalar() << YAML::Value;
        emit_node(e, kv.second);
      }
      e << YAML::EndMap;
      break;
    case YAML::NodeType::Sequence:
      e << YAML::BeginSeq;
      for (const auto& item : node) emit_node(e, item);
      e << YAML::EndSeq;
      break;
    case YAML::NodeType::Scalar:
      // The newline test comes before the tag test, so a quoted scalar with several lines becomes
      // a literal block too. yaml-cpp gives a quoted scalar the tag "!", and without the quotes a
      // string such as "1" or "true" would be read back as another type.
      if (node.Scalar().find('\n') != std::string::npos)
        e << YAML::Literal << node.Scalar();
      else if (node.Tag() == "!")
        e << YAML::DoubleQuoted << node.Scalar();
      else
        e << node.Scalar();
      break;
    default:
      e << YAML::Null;
  }
}

void make_dir(const fs::path& p) {
  // mkdir's mode is cut by the umask, so chmod sets 0755 exactly; otherwise the packed modes would
  // depend on who builds. A folder that already exists makes mkdir fail, which is why the work
  // folder has to start empty.
  if (::mkdir(p.c_str(), 0755) != 0 || ::chmod(p.c_str(), 0755) != 0)
    throw std::runtime_error("cannot make " + p.string() + ": " + std::strerror(errno));
}

// Sets access and modification time to the epoch. AT_SYMLINK_NOFOLLOW makes it act on a link
// itself: bin/sh gets its own time set rather than busybox's again.
void set_time_zero(const fs::path& p) {
  const struct timespec times[2] = {{0, 0}, {0, 0}};
  if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("cannot set the time of " + p.string() + ": " + std::strerror(errno));
}

// The "#!" must be the first bytes of the file, so the text starts right after the parenthesis.
// /bin/sh has to exist before the first line runs, which is why pack_ramdisk links it ahead of the
// applet install. PS1 must stay equal to ramdisk_prompt, or the boot action waits for a prompt
// that does not come. The final exec keeps the shell as process 1.
const char* const init_script = R"(#!/bin/sh
/bin/busybox --install -s
mount -t devtmpfs devtmpfs /dev
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
export PATH=/usr/bin:/bin HOME=/root PS1='dkc:/# '
cd /
exec /bin/sh
)";

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. An empty value
// gives '', still a valid assignment.
std::string shell_quoted(const std::string& value) {
  std::string out = "'";
  for (char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A lab's submit check refuses parameters beside an inline definition, and
// params in it: they are set by the definition's first step instead, as
// lava-run sets parameters, one NAME='VALUE' line each.
YAML::Node with_parameters(const YAML::Node& body,
                           const std::vector<std::pair<std::string, std::string>>& parameters) {
  // YAML::Node copies share their data, so without the Clone the assignment to run.steps below
  // would change the caller's definition, and a second write_job of the same job would add the
  // parameter step twice.
  YAML::Node out = YAML::Clone(body);
  std::string set;
  // One many-line string makes one step, which emit_node writes as a literal block. expected_cases
  // depends on this form: it looks for the ABIS=' line in the first step.
  for (const auto& [key, value] : parameters) set += key + "=" + shell_quoted(value) + "\n";
  YAML::Node steps(YAML::NodeType::Sequence);
  steps.push_back(set);
  for (const YAML::Node& step : yaml_at(yaml_at(body, "run"), "steps")) steps.push_back(step);
  out["run"]["steps"] = steps;
  return out;
}

}  // namespace

// yaml-cpp throws on the type of a missing entry.
YAML::Node yaml_at(const YAML::Node& node, const char* key) {
  // Anything but a map, a null node included, gives a null node, so calls can be nested along a
  // path and a break anywhere in it ends in null instead of an exception.
  if (!node.IsMap()) return YAML::Node();
  const YAML::Node child = node[key];
  return child.IsDefined() ? child : YAML::Node();
}

// Walks the words once and pairs an option with the next word unless that word starts with "-".
// {"-M", "virt", "-cpu", "max", "-nographic", "-smp", "2"} gives machine virt, cpu max and extra
// {"-nographic", "-smp 2"}. A repeated -M or -cpu keeps the last value.
LavaMachine lava_machine(const std::vector<std::string>& options) {
  LavaMachine m;
  for (std::size_t i = 0; i < options.size(); i++) {
    const std::string& opt = options[i];
    std::string value;
    // The bound test lets an option stand last without a value. Consuming the value advances i, so
    // the loop does not see it again as an option of its own.
    if (i + 1 < options.size() && options[i + 1].rfind('-', 0) != 0) value = options[++i];
    if (opt == "-M" || opt == "-machine") {
      m.machine = value;
    } else if (opt == "-cpu") {
      m.cpu = value;
    } else {
      std::string extra = opt;
      if (!value.empty()) extra.append(" ").append(value);
      m.extra.push_back(extra);
    }
  }
  return m;
}

// Request values win where they are set; empty strings, an empty ABI list and minutes of 0 or less
// fall back to the target or to a computed value. The timeouts build on each other, so boot has to
// be settled before action and job, and test before job.
LavaJob make_job(const Target& target, const JobRequest& request, const std::string& release,
                 const std::string& boot, const std::string& ramdisk,
                 const YAML::Node& definition) {
  if (!target.vm || !target.lava)
    throw std::logic_error("target " + target.name + " has no LAVA device");
  const Vm& vm = *target.vm;
  const std::vector<std::string>& abis = request.abis.empty() ? vm.abis : request.abis;
  LavaJob job;
  job.name = request.name.empty() ? "detach-kill-check on " + release : request.name;
  // The timeouts follow the target and the runs: an emulated boot takes 1
  // to 5 s, a run of a check well under 2 s, one that fails about a second.
  job.boot_minutes = request.boot_minutes > 0 ? request.boot_minutes : target.lava->boot_minutes;
  job.action_minutes = job.boot_minutes;
  // Widened before multiplying, so a large repeat does not overflow int.
  const long long runs = static_cast<long long>(abis.size()) * request.repeat;
  // Two seconds a run, in whole minutes, plus one minute. 2 ABIs repeated 45 times are 90 runs,
  // 180 s, so 1 + 3 = 4 minutes; 2 runs give 4 / 60 = 0 and leave the one minute.
  job.test_minutes =
      request.test_minutes > 0 ? request.test_minutes : static_cast<int>(1 + (runs * 2 / 60));
  // The 3 minutes on top leave room for the deploy action, whose own timeout is 2 by default. With
  // boot 2 and test 4 the job gets 9.
  job.job_minutes =
      request.job_minutes > 0 ? request.job_minutes : job.boot_minutes + job.test_minutes + 3;
  job.arch = target.lava->arch;
  job.machine = lava_machine(vm.machine);
  std::string cmdline = "console=" + (request.console.empty() ? vm.console : request.console) +
                        " panic=-1 loglevel=4 cryptomgr.notests";
  if (!vm.cmdline.empty()) cmdline += " " + join(vm.cmdline);
  // {kernel} stays in the text as a placeholder that LAVA replaces with the path of the deployed
  // file. The inner quotes keep the command line, which has spaces, one argument of -append.
  job.kernel_arg = "-kernel {kernel} -append \"" + cmdline + "\"";
  job.kernel_url = "file://" + boot;
  job.ramdisk_url = "file://" + ramdisk;
  job.prompt = ramdisk_prompt;
  LavaDefinition d;
  d.name = "detach-kill-check";
  // The names are the variables the test definition's steps use, and ABIS is also what
  // expected_cases reads back. The ABIs go into one value that words_of splits again at white
  // space. WRAP is set even when empty, so the variable exists either way.
  d.parameters = {{"ABIS", join(abis)},
                  {"BIN", "/usr/bin"},
                  {"REPEAT", std::to_string(request.repeat)},
                  {"WRAP", request.no_kill_detach ? "/usr/bin/no-kill-detach" : ""}};
  // Exactly one of body and repository is filled, and emit_definition chooses its form by whether
  // repository is empty.
  if (request.git.empty()) {
    d.path = "inline/detach-kill-check.yaml";
    d.body = definition;
  } else {
    d.repository = request.git;
    d.path = "lava/detach-kill-check.yaml";
  }
  job.definitions.push_back(d);
  return job;
}

namespace {

void emit_head(YAML::Emitter& e, const LavaJob& job) {
  e << YAML::Key << "device_type" << YAML::Value << job.device_type;
  // Any name is safe double-quoted.
  e << YAML::Key << "job_name" << YAML::Value << YAML::DoubleQuoted << job.name;
  e << YAML::Key << "timeouts" << YAML::Value << YAML::BeginMap;
  emit_minutes(e, "job", job.job_minutes);
  emit_minutes(e, "action", job.action_minutes);
  emit_minutes(e, "connection", job.connection_minutes);
  e << YAML::EndMap;
  e << YAML::Key << "priority" << YAML::Value << "medium";
  e << YAML::Key << "visibility" << YAML::Value << "public";
}

// The context a lab's own qemu device takes the target's machine from.
void emit_context(YAML::Emitter& e, const LavaJob& job) {
  e << YAML::Key << "context" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "arch" << YAML::Value << job.arch;
  e << YAML::Key << "no_kvm" << YAML::Value << true;
  // An empty machine or cpu is left out rather than written as an empty string, which would count
  // as a value given.
  if (!job.machine.machine.empty())
    e << YAML::Key << "machine" << YAML::Value << YAML::SingleQuoted << job.machine.machine;
  if (!job.machine.cpu.empty())
    e << YAML::Key << "cpu" << YAML::Value << YAML::SingleQuoted << job.machine.cpu;
  if (!job.machine.extra.empty()) {
    e << YAML::Key << "extra_options" << YAML::Value << YAML::Flow << YAML::BeginSeq;
    for (const auto& o : job.machine.extra) e << YAML::SingleQuoted << o;
    e << YAML::EndSeq;
  }
  e << YAML::EndMap;
}

void emit_deploy(YAML::Emitter& e, const LavaJob& job) {
  // Each action is a list item holding a map with a single key, the action's name. Every emit_
  // function for an action opens and closes that outer map itself, so write_job can simply call
  // them in a row.
  e << YAML::BeginMap << YAML::Key << "deploy" << YAML::Value << YAML::BeginMap;
  emit_minutes(e, "timeout", job.deploy_minutes);
  e << YAML::Key << "to" << YAML::Value << "tmpfs";
  e << YAML::Key << "images" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "kernel" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "image_arg" << YAML::Value << YAML::DoubleQuoted << job.kernel_arg;
  e << YAML::Key << "url" << YAML::Value << YAML::DoubleQuoted << job.kernel_url;
  e << YAML::EndMap;
  e << YAML::Key << "ramdisk" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "image_arg" << YAML::Value << YAML::DoubleQuoted << "-initrd {ramdisk}";
  e << YAML::Key << "url" << YAML::Value << YAML::DoubleQuoted << job.ramdisk_url;
  e << YAML::Key << "format" << YAML::Value << "cpio.newc";
  e << YAML::Key << "overlays" << YAML::Value << YAML::BeginMap << YAML::Key << "lava"
    << YAML::Value << true << YAML::EndMap;
  // Closes, from the inside out, the ramdisk, images, the deploy map and the list item.
  e << YAML::EndMap << YAML::EndMap << YAML::EndMap << YAML::EndMap;
}

// The kernel says little (loglevel=4, as the runner has it), its banner
// included: the shell's prompt is what is waited for.
void emit_boot(YAML::Emitter& e, const LavaJob& job) {
  e << YAML::BeginMap << YAML::Key << "boot" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "method" << YAML::Value << "qemu";
  e << YAML::Key << "media" << YAML::Value << "tmpfs";
  emit_minutes(e, "timeout", job.boot_minutes);
  e << YAML::Key << "parameters" << YAML::Value << YAML::BeginMap << YAML::Key
    << "kernel-start-message" << YAML::Value << YAML::DoubleQuoted << "" << YAML::EndMap;
  e << YAML::Key << "prompts" << YAML::Value << YAML::BeginSeq << YAML::DoubleQuoted << job.prompt
    << YAML::EndSeq;
  e << YAML::EndMap << YAML::EndMap;
}

void emit_definition(YAML::Emitter& e, const LavaDefinition& d) {
  e << YAML::BeginMap;
  e << YAML::Key << "name" << YAML::Value << d.name;
  // Inline, the definition itself stands under repository and the parameters become its first
  // step. From git, repository is a URL and the parameters are a map of their own, double-quoted
  // so that a REPEAT of 1 stays a string.
  if (d.repository.empty()) {
    e << YAML::Key << "from" << YAML::Value << "inline";
    e << YAML::Key << "path" << YAML::Value << d.path;
    e << YAML::Key << "repository" << YAML::Value;
    emit_node(e, with_parameters(d.body, d.parameters));
  } else {
    e << YAML::Key << "parameters" << YAML::Value << YAML::BeginMap;
    for (const auto& [key, value] : d.parameters)
      e << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << value;
    e << YAML::EndMap;
    e << YAML::Key << "from" << YAML::Value << "git";
    e << YAML::Key << "repository" << YAML::Value << YAML::DoubleQuoted << d.repository;
    e << YAML::Key << "path" << YAML::Value << d.path;
  }
  e << YAML::EndMap;
}

void emit_test(YAML::Emitter& e, const LavaJob& job) {
  e << YAML::BeginMap << YAML::Key << "test" << YAML::Value << YAML::BeginMap;
  emit_minutes(e, "timeout", job.test_minutes);
  e << YAML::Key << "definitions" << YAML::Value << YAML::BeginSeq;
  for (const LavaDefinition& d : job.definitions) emit_definition(e, d);
  e << YAML::EndSeq << YAML::EndMap << YAML::EndMap;
}

}  // namespace

// The actions run in list order, so deploy must come before boot and boot before test.
std::string write_job(const LavaJob& job) {
  YAML::Emitter e;
  e << YAML::BeginMap;
  emit_head(e, job);
  emit_context(e, job);
  e << YAML::Key << "actions" << YAML::Value << YAML::BeginSeq;
  emit_deploy(e, job);
  emit_boot(e, job);
  emit_test(e, job);
  e << YAML::EndSeq << YAML::EndMap;
  // The emitter records a mistake such as an unbalanced map and ignores later output instead of
  // throwing, so one check at the end covers all the emit_ calls. Without it a truncated job could
  // be returned.
  if (!e.good()) throw std::logic_error("the job's YAML: " + e.GetLastError());
  return std::string(e.c_str()) + "\n";
}

YAML::Node inline_definition(const std::string& path) {
  YAML::Node file;
  try {
    // A file that cannot be opened raises a YAML::Exception as well, so both that and bad syntax
    // are reported with the path in front.
    file = YAML::LoadFile(path);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
  if (!file.IsMap() || !file["metadata"] || !file["run"])
    throw std::runtime_error(path + ": not a test definition (no metadata and run)");
  YAML::Node body(YAML::NodeType::Map);
  // Copies by a fixed list, so any other top-level key, params among them, is dropped. install and
  // parse may be absent and are then not written.
  for (const char* key : {"metadata", "install", "run", "parse"})
    if (file[key]) body[key] = file[key];
  return body;
}

namespace {

// A Jinja string literal, as Python's repr writes one.
std::string jinja_string(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Only the backslash and the quote need escaping: a\b'c becomes 'a\\b\'c'.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::string device_template(const Target& target, const std::vector<std::string>& extra) {
  if (!target.vm || !target.lava)
    throw std::logic_error("target " + target.name + " has no LAVA device");
  const LavaMachine m = lava_machine(target.vm->machine);
  std::string t = "{# The device dictionary of " + target.name +
                  " on this machine's qemu for lava-run: no KVM. #}\n"
                  "{% extends 'qemu.jinja2' %}\n"
                  "{% set arch = " +
                  jinja_string(target.lava->arch) +
                  " %}\n"
                  "{% set no_kvm = True %}\n"
                  "{% set netdevice = 'user' %}\n"
                  "{% set memory = 1024 %}\n";
  if (!m.machine.empty()) t += "{% set machine = " + jinja_string(m.machine) + " %}\n";
  if (!m.cpu.empty()) t += "{% set cpu = " + jinja_string(m.cpu) + " %}\n";
  // The caller's extras come first, then the machine's own, each as one Jinja string: {"-machine
  // virt"} and {"-smp 2"} give ['-machine virt', '-smp 2']. With neither, the variable is not set
  // at all.
  std::vector<std::string> all = extra;
  all.insert(all.end(), m.extra.begin(), m.extra.end());
  if (!all.empty()) {
    t += "{% set extra_options = [";
    for (std::size_t i = 0; i < all.size(); i++) t += (i ? ", " : "") + jinja_string(all[i]);
    t += "] %}\n";
  }
  return t;
}

std::vector<std::string> device_missing(const Target& target, const std::string& rendered) {
  if (!target.vm || !target.lava)
    throw std::logic_error("target " + target.name + " has no LAVA device");
  YAML::Node device;
  try {
    device = YAML::Load(rendered);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(target.name + ": the rendered dictionary is not YAML: " + e.what());
  }
  // Any missing level makes the whole chain null, which the IsMap test below turns into one error.
  const YAML::Node params =
      yaml_at(yaml_at(yaml_at(yaml_at(yaml_at(device, "actions"), "boot"), "methods"), "qemu"),
              "parameters");
  if (!params.IsMap())
    throw std::runtime_error(target.name + ": the rendered dictionary has no qemu boot method");
  const std::string command = text_of(yaml_at(params, "command"));
  // The arch picks the emulator in LAVA's template, so this catches a target whose LAVA arch and
  // qemu disagree before a job boots on the wrong one.
  if (command != target.vm->qemu)
    throw std::runtime_error(target.name + ": LAVA's arch " + target.lava->arch + " runs " +
                             command + ", but the target's qemu is " + target.vm->qemu);
  std::vector<std::string> words;
  for (const char* key : {"options", "extra"}) {
    const YAML::Node list = yaml_at(params, key);
    if (!list.IsSequence()) continue;
    for (const YAML::Node& o : list)
      for (const std::string& w : words_of(text_of(o))) words.push_back(w);
  }
  // Looks for an option directly followed by the exact value, so "virt" does not match
  // "virt,highmem=off". Writing the bound as i + 1 keeps an empty list from wrapping size() - 1
  // around.
  auto given = [&](std::initializer_list<const char*> options, const std::string& value) {
    for (std::size_t i = 0; i + 1 < words.size(); i++)
      for (const char* o : options)
        if (words[i] == o && words[i + 1] == value) return true;
    return false;
  };
  const LavaMachine m = lava_machine(target.vm->machine);
  std::vector<std::string> missing;
  // -M and -machine are the same option to qemu, so either counts. The strings returned have the
  // form of LavaMachine's extras and can be passed to device_template as they are.
  if (!m.machine.empty() && !given({"-machine", "-M"}, m.machine))
    missing.push_back("-machine " + m.machine);
  if (!m.cpu.empty() && !given({"-cpu"}, m.cpu)) missing.push_back("-cpu " + m.cpu);
  return missing;
}

std::vector<std::string> expected_cases(const YAML::Node& job) {
  std::vector<std::string> out;
  const YAML::Node actions = yaml_at(job, "actions");
  // A job without an action list, or without this definition, gives an empty list, and
  // cases_not_passed then has no missing case to report.
  if (!actions.IsSequence()) return out;
  for (const YAML::Node& action : actions) {
    const YAML::Node definitions = yaml_at(yaml_at(action, "test"), "definitions");
    if (!definitions.IsSequence()) continue;
    for (const YAML::Node& d : definitions) {
      if (text_of(yaml_at(d, "name")) != "detach-kill-check") continue;
      std::string abis;
      const YAML::Node given = yaml_at(yaml_at(d, "parameters"), "ABIS");
      if (given.IsScalar()) abis = given.Scalar();
      // Inline, the first step sets them.
      const YAML::Node steps = yaml_at(yaml_at(yaml_at(d, "repository"), "run"), "steps");
      if (steps.IsSequence() && steps.size() > 0 && steps[0].IsScalar()) {
        std::istringstream in(steps[0].Scalar());
        for (std::string line; std::getline(in, line);)
          if (line.rfind("ABIS='", 0) == 0 && line.size() >= 7 && line.back() == '\'')
            abis = line.substr(6, line.size() - 7);
      }
      for (const std::string& abi : words_of(abis)) out.push_back("detach-kill-check-" + abi);
    }
  }
  return out;
}

namespace {

// What a lava-run log says, from its result and error entries.
struct LogResults {
  std::vector<LavaCase> cases;
  std::vector<std::string> errors;
  std::vector<std::string> unfinished;  // lava's own steps that failed
  // Empty until the log shows lava's own "job" result; job_not_done takes that as lava-run having
  // ended without one.
  std::optional<YAML::Node> job;
};

// Sorts one log entry. Errors are kept by their text; results split by definition: those of "lava"
// are the job's outcome or the dispatcher's own steps, of which failures alone are kept, and all
// others are test cases.
void take_entry(LogResults& r, const YAML::Node& entry) {
  const std::string level = text_of(yaml_at(entry, "lvl"));
  const YAML::Node msg = yaml_at(entry, "msg");
  if (level == "error") r.errors.push_back(text_of(msg));
  if (level != "results" || !msg.IsMap()) return;
  if (text_of(yaml_at(msg, "definition")) == "lava") {
    if (text_of(yaml_at(msg, "case")) == "job")
      r.job = msg;
    else if (text_of(yaml_at(msg, "result")) == "fail")
      r.unfinished.push_back(text_of(yaml_at(msg, "case")));
  } else {
    r.cases.push_back({text_of(yaml_at(msg, "case")), text_of(yaml_at(msg, "result"))});
  }
}

LogResults read_results(const std::string& log) {
  LogResults r;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find_first_not_of(" \t\r");
    // The entries are flow maps, one a line.
    if (first == std::string::npos || line[first] != '{') continue;
    YAML::Node entry;
    try {
      entry = YAML::Load(line);
    } catch (const YAML::Exception&) {
      continue;
    }
    if (entry.IsMap()) take_entry(r, entry);
  }
  return r;
}

// Why the job gave no results to judge, or "" where it completed.
std::string job_not_done(const LogResults& r, int status) {
  // With no job result the last error is the one nearest to where lava-run stopped; for a job that
  // did report, the first error is added below instead.
  if (!r.job)
    return "lava-run gave no job result (status " + std::to_string(status) +
           "): " + (r.errors.empty() ? "see its log" : r.errors.back());
  if (text_of(yaml_at(*r.job, "result")) == "pass") return "";
  const YAML::Node type = yaml_at(*r.job, "error_type"), msg = yaml_at(*r.job, "error_msg");
  std::string why = (type.IsNull() ? "unknown" : text_of(type)) +
                    " error: " + (msg.IsNull() ? "no reason logged" : text_of(msg));
  if (!r.errors.empty()) why += " (" + r.errors.front() + ")";
  return "the job did not complete: " + why;
}

// Why cases none of which failed are no pass, or "" where they are one.
std::string cases_not_passed(const LogResults& r, const std::vector<std::string>& expected) {
  // Expects that the caller has ruled out failed cases. The checks go from broad to narrow: a
  // failed lava step explains missing cases, and missing cases matter more than what the others
  // say.
  const std::string last_error = r.errors.empty() ? "" : ": " + r.errors.back();
  if (!r.unfinished.empty()) return join(r.unfinished, ", ") + " did not finish" + last_error;
  std::vector<std::string> missing;
  for (const std::string& name : expected) {
    bool seen = false;
    for (const LavaCase& c : r.cases) seen = seen || c.name == name;
    if (!seen) missing.push_back(name);
  }
  if (!missing.empty()) return "no result for " + join(missing, ", ") + last_error;
  bool passed = false;
  // One pass is enough once nothing is missing: {pass, skip} returns "", while {skip, skip}
  // returns "no test case passed or failed (skip, skip)".
  for (const LavaCase& c : r.cases) passed = passed || c.result == "pass";
  if (passed) return "";
  std::vector<std::string> results;
  results.reserve(r.cases.size());
  for (const LavaCase& c : r.cases) results.push_back(c.result);
  return "no test case passed or failed (" +
         (results.empty() ? std::string("none ran") : join(results, ", ")) + ")" + last_error;
}

}  // namespace

LavaVerdict read_lava_log(const std::string& log, int status,
                          const std::vector<std::string>& expected) {
  const LogResults r = read_results(log);
  LavaVerdict v;
  // The order decides the verdict. A job that did not complete gives 2 and no cases. After that
  // any "fail" gives 1 with why left empty, even if other expected cases are missing. The
  // remaining doubts give 2, now with completed and the cases set.
  v.why = job_not_done(r, status);
  if (!v.why.empty()) {
    v.status = 2;
    return v;
  }
  v.completed = true;
  v.cases = r.cases;
  for (const LavaCase& c : v.cases)
    if (c.result == "fail") {
      v.status = 1;
      return v;
    }
  v.why = cases_not_passed(r, expected);
  v.status = v.why.empty() ? 0 : 2;
  return v;
}

void pack_ramdisk(const std::string& work, const std::string& busybox,
                  const std::vector<std::pair<std::string, std::string>>& programs,
                  const std::string& out) {
  const fs::path root = fs::path(work) / "root";
  make_dir(root);
  // Parents stand before their children, since mkdir does not make missing parents.
  for (const char* d :
       {"bin", "sbin", "usr", "usr/bin", "usr/sbin", "dev", "proc", "sys", "tmp", "root"})
    make_dir(root / d);
  std::error_code ec;
  fs::copy_file(busybox, root / "bin/busybox", ec);
  if (ec) throw std::runtime_error("cannot copy " + busybox + ": " + ec.message());
  // A foreign busybox does not run here to list its applets: the init links
  // them at boot.
  fs::create_symlink("busybox", root / "bin/sh");
  // A strip that knows every target's ELF is binutils' own; copies stay
  // whole where it does not.  The strips run side by side.
  std::vector<Process> strips;
  strips.reserve(programs.size());
  // The second of each pair must be a relative path: joining an absolute one to root would drop
  // root and write outside the staging folder. strip -o writes a new file, so the built program
  // stays as it was.
  for (const auto& [from, to] : programs) {
    Spawn s;
    s.argv = {"strip", "-o", (root / to).string(), from};
    s.stderr_path = "/dev/null";
    strips.emplace_back(s);
  }
  for (std::size_t i = 0; i < programs.size(); i++) {
    const fs::path to = root / programs[i].second;
    // Waited for in the order they were started, so strips[i] belongs to programs[i]. A failed
    // strip may leave partial output, and copy_file refuses an existing target, hence the remove
    // first.
    if (!strips[i].wait().ok()) {
      fs::remove(to, ec);
      fs::copy_file(programs[i].first, to, ec);
      if (ec) throw std::runtime_error("cannot copy " + programs[i].first + ": " + ec.message());
    }
  }
  try {
    write_file_atomic((root / "init").string(), init_script);
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
  std::vector<std::string> list = {"."};
  for (const auto& e : fs::recursive_directory_iterator(root))
    list.push_back("./" + e.path().lexically_relative(root).string());
  // Directory iteration has no fixed order, so sorting is what makes the archive repeatable. It
  // also puts a folder before its contents, "./usr" before "./usr/bin", as unpacking needs.
  std::sort(list.begin(), list.end());
  std::string names;
  for (const auto& n : list) {
    const fs::path p = root / n;
    // Both the file test and chmod follow links, so links are passed over first. This gives init
    // its execute bit, without which the kernel cannot start it.
    if (!fs::is_symlink(p) && fs::is_regular_file(p) && ::chmod(p.c_str(), 0755) != 0)
      throw std::runtime_error("cannot set the mode of " + p.string());
    names += n + "\n";
  }
  // Has to come after everything is staged, because adding a file updates its folder's time. The
  // list written next lies beside root, not in it, and disturbs nothing.
  for (const auto& n : list) set_time_zero(root / n);
  const std::string list_file = work + "/list";
  write_file_atomic(list_file, names);
  Spawn cpio;
  // newc is the format the kernel unpacks as an initramfs. --reproducible keeps inode and device
  // numbers from varying, and -R 0:0 records root as owner without needing root here.
  cpio.argv = {"cpio", "-o", "-H", "newc", "--reproducible", "-R", "0:0", "--quiet"};
  cpio.cwd = root.string();
  cpio.stdin_path = list_file;
  // Packed under a temporary name in the same folder and renamed when cpio succeeded, so a failure
  // leaves an earlier ramdisk at out untouched. Errors are collected in why so that one place
  // removes the partial file and throws.
  cpio.stdout_path = out + ".new";
  std::string why;
  try {
    const Exit e = Process(cpio).wait();
    if (!e.ok()) why = "cpio: " + e.describe();
  } catch (const std::runtime_error& e) {
    why = e.what();
  }
  if (why.empty() && std::rename(cpio.stdout_path.c_str(), out.c_str()) != 0)
    why = out + ": " + std::strerror(errno);
  if (!why.empty()) {
    fs::remove(cpio.stdout_path, ec);
    throw std::runtime_error("cannot pack the ramdisk: " + why);
  }
}

}  // namespace dkc
