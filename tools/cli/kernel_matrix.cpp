// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/kernel_matrix.hpp"

#include <algorithm>
#include <map>
#include <thread>

#include "base/text.hpp"
#include "cli/command.hpp"
#include "debian/cache.hpp"
#include "lava/run_matrix.hpp"
#include "targets/targets.hpp"

namespace dkc {

namespace {

bool package_name(const std::string& s) {
  if (s.empty() || s[0] == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == ':' ||
           c == '-';
  });
}

const char* const line_help = "kernel lines: 5.10, 6.1, 6.12, newest (default 6.1)";
const char* const cache_help =
    "where package lists and kernels are kept (default: "
    "${XDG_CACHE_HOME:-$HOME/.cache}/detach-kill-check)";

const char* const qemu_help =
    "boot on qemu Q, as tools/run-on-kernel's --qemu takes it: system (the default), a version "
    "the cache holds (10, 10.0.2: what the qemu command fetched) or the folder it printed; "
    "without it each run takes run-on-kernel's default (DKC_QEMU, else system)";

// The words that make a run of kernels, as the messages name them.
const char* const run_words[] = {"--ktap",
                                 "--html",
                                 "--line",
                                 "--flavour",
                                 "-j",
                                 "--lab",
                                 "--lab-token",
                                 "--lab-device-type",
                                 "--lab-serve",
                                 "--lab-files",
                                 "--lab-dir",
                                 "--fetch-only",
                                 "--no-kill-detach",
                                 "--qemu",
                                 "FLAVOUR"};

struct CommandLine {
  MatrixOptions o;
  std::vector<std::string> lines, wanted, positional, packages;
  std::string lab;
  cli::Command c{"tools/kernel-matrix",
                 "Fetches Debian's packaged kernels of every target into the cache and boots "
                 "each through tools/run-on-kernel, several VMs at a time: the table and the "
                 "combined KTAP on standard output, progress on standard error.  Without a "
                 "command it runs the kernels here, as run does."};
  CLI::App *run = nullptr, *on_lab = nullptr, *prune = nullptr, *unpack = nullptr,
           *source = nullptr, *fetch = nullptr, *qemu = nullptr, *toolchain = nullptr;
  CommandLine(const std::vector<std::string>& flavours, int cores);
  void add_cache(CLI::App& a) { a.add_option("--cache", o.cache, cache_help)->type_name("DIR"); }
  void add_line(CLI::App& a) { a.add_option("--line", lines, line_help)->type_name("L[,L...]"); }
  void add_pairs(CLI::App& a, const std::string& flavours);
  void add_run(CLI::App& a, const std::string& flavours);
  void add_lab(CLI::App& a);
  void add_commands(const std::string& names);
  // The mode's old flags, which scripts use: not shown.
  void add_old_flags(CLI::App& a);
  // The last word given of those that make a run, for the messages.
  std::string other() const;
  void check() const;
  void take(const std::vector<std::string>& flavours);
};

void CommandLine::add_pairs(CLI::App& a, const std::string& flavours) {
  add_line(a);
  a.add_option("--flavour", wanted,
               "a flavour of the targets file: " + flavours +
                   " (default: amd64 686 rt-amd64 with no --line, else every flavour the lines "
                   "ship); FLAVOUR... is the same")
      ->type_name("F[,F...]");
  a.add_flag("--all", o.all, "every flavour of every line, on every target");
  add_cache(a);
}

void CommandLine::add_run(CLI::App& a, const std::string& flavours) {
  add_pairs(a, flavours);
  cli::positive(
      a.add_option("-j", o.jobs, "VMs at once (default: one a core; a VM keeps about one busy)")
          ->type_name("N"),
      "needs a number above 0");
  a.add_option("--ktap", o.ktap, "also write the combined KTAP to FILE")->type_name("FILE");
  a.add_option("--html", o.html,
               "also write the matrix as a page to FILE (kernels down, ABIs across), each "
               "pair's logs beside it in FILE's stem + -logs/")
      ->type_name("FILE");
  a.add_flag("--no-kill-detach", o.no_kill_detach,
             "run the checks with detaches that name SIGKILL turned into no-ops, to see every "
             "ABI fail");
  a.add_option("--qemu", o.qemu, qemu_help)->type_name("Q");
}

void CommandLine::add_lab(CLI::App& a) {
  a.add_option("--lab-token", o.lab_token, "the token of a LAB URL that has none")
      ->type_name("TOKEN");
  a.add_option("--lab-device-type", o.lab_device_type,
               "the lab's device type of a target's qemu ({target}: the target's name; default "
               "qemu-{target}, as tools/lava-lab has)")
      ->type_name("T");
  a.add_option("--lab-serve", o.lab_serve,
               "serve the jobs' kernels and ramdisks over HTTP on ADDR (an IPv4 address the "
               "workers reach; default 127.0.0.1)")
      ->type_name("ADDR");
  a.add_option("--lab-files", o.lab_files,
               "serve nothing: the jobs fetch their files from URL, where something else serves "
               "--lab-dir DIR (each run writes its files under a folder of its own in DIR)")
      ->type_name("URL");
  a.add_option("--lab-dir", o.lab_dir, "the folder served at --lab-files URL")->type_name("DIR");
  cli::positive(a.add_option("--lab-copies", o.lab_copies,
                             "submit each pair's job N times, each copy a row of its own, to "
                             "load a lab (default 1)")
                    ->type_name("N"),
                "needs a number above 0");
}

void CommandLine::add_old_flags(CLI::App& a) {
  a.add_flag("--fetch-only", o.fetch_only)->group(cli::hidden);
  a.add_flag("--prune", o.prune)->group(cli::hidden);
  a.add_option("--unpack", o.unpack)->group(cli::hidden);
  a.add_flag("--source", o.source)->group(cli::hidden);
  a.add_option("--lab", o.lab)->group(cli::hidden);
  add_lab(a);
  for (const char* name : {"--lab-token", "--lab-device-type", "--lab-serve", "--lab-files",
                           "--lab-dir", "--lab-copies"})
    a.get_option(name)->group(cli::hidden);
}

CommandLine::CommandLine(const std::vector<std::string>& flavours, int cores) {
  o.jobs = cores >= 1 ? cores : 1;
  const std::string names = join(flavours, ", ");
  CLI::App& a = c.app;
  c.shared_options = false;
  a.allow_extras();
  add_run(a, names);
  a.add_option("FLAVOUR", positional)->type_name("[FLAVOUR...]");
  add_old_flags(a);
  // Every option takes one word: a second is a flavour.
  for (CLI::Option* opt : a.get_options())
    if (!opt->get_positional()) opt->allow_extra_args(false);

  add_commands(names);
  c.on_error = [this](const CLI::ParseError& e) -> std::string {
    std::string what = e.what();
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e))
      return what.substr(0, what.find(':')) + " needs a value";
    for (const CLI::App* sub : c.app.get_subcommands())
      if (!sub->remaining().empty())
        return sub->get_name() + " takes no '" + sub->remaining().front() + "' (" +
               c.usage(sub).substr(7) + ")";
    return c.own_words(e);
  };
  c.sections = {
      {"EXIT STATUS",
       "0 all passed, 1 a check failed, 2 a kernel gave no verdict (and none failed), 130 "
       "interrupted."},
      {"FLAGS OF OLD",
       "The commands other than run are also the flags that named them: --lab LAB (with "
       "--lab-token, --lab-device-type, --lab-serve, --lab-files and --lab-dir), --prune, "
       "--unpack P (once a package), --source and --fetch-only, each with the options of its "
       "command."},
      {"NOTES",
       "Runs may share a cache: one that needs what another is updating or fetching waits for "
       "it, and a killed run's locks die with it.\n\n"
       "apt runs with a configuration of its own under the cache, from the archive the system's "
       "apt already uses; the system's sources are never touched."}};
}

void CommandLine::add_commands(const std::string& names) {
  CLI::App& a = c.app;
  run = a.add_subcommand("run", "boot each pair's kernel here (what no command does)");
  add_run(*run, names);
  run->add_option("FLAVOUR", positional, "the same as --flavour")->type_name("[FLAVOUR...]");
  on_lab = a.add_subcommand("lab", "run each pair as a job on a LAVA lab");
  on_lab
      ->add_option("LAB", lab,
                   "an identity of lavacli's configuration (tools/lava-lab start prints one), or "
                   "a URL https://USER:TOKEN@HOST/ (or USER@ and --lab-token)")
      ->required()
      ->type_name("LAB");
  add_run(*on_lab, names);
  add_lab(*on_lab);
  on_lab->add_option("FLAVOUR", positional, "the same as --flavour")->type_name("[FLAVOUR...]");
  fetch =
      a.add_subcommand("fetch", "download and unpack, print each kernel image's path, run nothing");
  add_pairs(*fetch, names);
  fetch->add_option("FLAVOUR", positional, "the same as --flavour")->type_name("[FLAVOUR...]");
  prune = a.add_subcommand(
      "prune",
      "remove what no pair of the cached package lists boots: the images of older builds, "
      "inflated kernels of no image kept, apt's downloaded packages, what killed runs left");
  prune->add_flag("--all", o.all, "the package lists too");
  add_cache(*prune);
  unpack = a.add_subcommand("unpack",
                            "unpack each Debian package of the first line (default 6.1) whose "
                            "lists have it into the cache, and print its folder; nothing is "
                            "installed");
  unpack->add_option("PACKAGE", packages, "NAME or NAME:ARCH")->required()->type_name("PACKAGE...");
  add_line(*unpack);
  add_cache(*unpack);
  source = a.add_subcommand(
      "source",
      "the kernel source of each line (its newest linux-source-X.Y, default 6.1), unpacked once "
      "into the cache as a git repository whose branch main is the source as shipped: print its "
      "folder, a tree for tools/build-kernel");
  add_line(*source);
  add_cache(*source);
  qemu = a.add_subcommand(
      "qemu",
      "fetch the qemu of Debian 12's backports (the system emulators the targets name, with "
      "their modules and firmware) and unpack it once into the cache beside the system's, "
      "nothing installed: print its folder, for --qemu");
  add_cache(*qemu);
  toolchain = a.add_subcommand(
      "toolchain",
      "fetch each target's cross compiler of another Debian suite (its [build.compiler]), with "
      "its libc, and unpack it once into the cache, nothing installed: print its folder, which "
      "the target's builds and kernels use");
  toolchain->add_option("TARGET", o.toolchains, "a target with a [build.compiler]")
      ->required()
      ->type_name("TARGET...");
  add_cache(*toolchain);
  for (CLI::App* sub : {run, on_lab, fetch, prune, unpack, source, qemu, toolchain}) {
    sub->allow_extras(false);
    for (CLI::Option* opt : sub->get_options())
      if (!opt->get_positional()) opt->allow_extra_args(false);
  }
}

std::string CommandLine::other() const {
  std::string last;
  for (const CLI::App* a :
       {&c.app, static_cast<const CLI::App*>(run), static_cast<const CLI::App*>(on_lab),
        static_cast<const CLI::App*>(fetch)}) {
    std::map<const CLI::Option*, std::size_t> seen;
    for (const CLI::Option* opt : a->parse_order()) {
      const std::string name = opt->get_name();
      const std::size_t n = seen[opt]++;
      if (std::find(std::begin(run_words), std::end(run_words), name) == std::end(run_words))
        continue;
      last = name == "FLAVOUR" ? opt->results().at(n) : name;
    }
  }
  if (last.empty() && *fetch) last = "--fetch-only";
  return last;
}

void CommandLine::check() const {
  for (const auto& r : c.app.remaining())
    if (!r.empty() && r[0] == '-') throw Fail("unknown option '" + r + "'");
  for (const auto& p : o.unpack)
    if (!package_name(p)) throw Fail("--unpack takes a Debian package name, NAME or NAME:ARCH");
  const bool lab_given = c.app.count("--lab") > 0 || *on_lab;
  for (const char* opt : {"--lab-token", "--lab-device-type", "--lab-serve", "--lab-files",
                          "--lab-dir", "--lab-copies"})
    if (c.app.count(opt) && !lab_given) throw Fail(std::string(opt) + " goes with --lab");
  if (!o.qemu.empty() && lab_given)
    throw Fail("--qemu goes with a run here: a lab's workers boot on their own qemu");
  if (c.app.count("--lab") && o.lab.empty()) throw Fail("--lab needs a lavacli identity or a URL");
  if (!o.lab_files.empty() && o.lab_dir.empty())
    throw Fail("--lab-files URL needs --lab-dir DIR, the folder served at URL");
  if (!o.lab_dir.empty() && o.lab_files.empty())
    throw Fail("--lab-dir DIR needs --lab-files URL, where DIR is served");
  if (o.lab_serve == "0.0.0.0" || o.lab_serve.empty())
    throw Fail("--lab-serve takes the IPv4 address the workers reach, which the jobs' URLs name");
  if (!o.lab_files.empty() && (c.app.count("--lab-serve") || on_lab->count("--lab-serve")))
    throw Fail("--lab-files and --lab-serve exclude each other");
  if (!o.lab_files.empty() && o.lab_files.rfind("http://", 0) != 0 &&
      o.lab_files.rfind("https://", 0) != 0)
    throw Fail("--lab-files takes an http:// or https:// URL");
  if (o.lab_device_type.empty() ||
      o.lab_device_type.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-{}") !=
          std::string::npos)
    throw Fail("--lab-device-type takes a LAVA device type name, {target} standing for the target");
  const std::string last = other();
  if (o.prune && (!last.empty() || !o.unpack.empty() || o.source)) {
    std::string other_word = "--unpack";
    if (!last.empty())
      other_word = last;
    else if (o.source)
      other_word = "--source";
    throw Fail("--prune takes only --all and --cache, not '" + other_word + "'");
  }
  if (o.fetch_only && !o.html.empty()) throw Fail("--fetch-only boots nothing: it takes no --html");
  if (o.fetch_only && !o.qemu.empty()) throw Fail("--fetch-only boots nothing: it takes no --qemu");
  if (!o.unpack.empty() || o.source) {
    const std::string what = o.source ? "--source" : "--unpack";
    if (o.source && !o.unpack.empty())
      throw Fail("--source takes only --line and --cache, not '--unpack'");
    if (!last.empty() && last != "--line")
      throw Fail(what + " takes only --line and --cache, not '" + last + "'");
    if (o.all) throw Fail(what + " takes only --line and --cache, not '--all'");
  }
}

// The mode's command word is its flag of old; then the lines and flavours.
void CommandLine::take(const std::vector<std::string>& flavours) {
  if (*on_lab) o.lab = lab;
  if (*prune) o.prune = true;
  if (*unpack) o.unpack.insert(o.unpack.end(), packages.begin(), packages.end());
  if (*source) o.source = true;
  if (*fetch) o.fetch_only = true;
  if (*qemu) o.fetch_qemu = true;
  check();
  std::vector<std::string> names;
  for (const Line& l : dkc::lines()) names.push_back(l.name);
  for (const auto& l : lines)
    for (const auto& w : split(l, ','))
      if (!find_line(w))
        throw Fail("unknown line '" + w + "' (lines: " + join(names) + ")");
      else
        o.lines.push_back(w);
  for (const auto& f : wanted)
    for (const auto& w : split(f, ',')) o.flavours.push_back(w);
  o.flavours.insert(o.flavours.end(), positional.begin(), positional.end());
  for (const auto& f : o.flavours)
    if (std::find(flavours.begin(), flavours.end(), f) == flavours.end())
      throw Fail("unknown flavour '" + f + "' (flavours: " + join(flavours) + ")");
  if (o.prune || o.fetch_qemu || !o.toolchains.empty()) {
  } else if (!o.unpack.empty() || o.source) {
    if (o.lines.empty()) o.lines = {"6.1"};
  } else if (o.all) {
    if (!o.lines.empty() || !o.flavours.empty()) throw Fail("--all takes no --line or --flavour");
    o.lines = names;
  } else if (o.lines.empty()) {
    o.lines = {"6.1"};
    if (o.flavours.empty()) o.flavours = {"amd64", "686", "rt-amd64"};
  }
}

std::vector<std::string> flavours_of(const Targets& targets) {
  std::vector<std::string> flavours;
  for (const Target& t : targets.targets())
    if (t.debian)
      for (const auto& f : t.debian->flavours) flavours.push_back(f);
  return flavours;
}

}  // namespace

std::optional<MatrixOptions> parse_matrix_args(const Args& args,
                                               const std::vector<std::string>& flavours,
                                               int cores) {
  CommandLine line(flavours, cores);
  if (!line.c.parse(args)) return std::nullopt;
  line.take(flavours);
  return line.o;
}

int kernel_matrix_main(const Args& args) {
  Progress progress("kernel-matrix");
  try {
    const Targets targets = Targets::load(Targets::default_dir());
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    const auto o = parse_matrix_args(args, flavours_of(targets), cores);
    if (!o) return 0;
    return run_matrix(*o, targets, progress);
  } catch (const Fail& e) {
    progress.say(e.what());
    return e.status;
  } catch (const TargetError& e) {
    progress.say(e.what());
    return 2;
  }
}

std::string kernel_matrix_page(const char* name, const char* summary) {
  const Targets targets = Targets::load(Targets::default_dir());
  return CommandLine(flavours_of(targets), 1).c.manual(name, summary);
}

}  // namespace dkc
