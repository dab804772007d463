// SPDX-License-Identifier: GPL-2.0-or-later
#include "matrix/matrix.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include "base/text.hpp"
#include "debian/cache.hpp"

namespace dkc {

const char* const matrix_usage =
    "usage: tools/kernel-matrix [--line L[,L...]] [--flavour F[,F...]] [--all]\n"
    "                           [-j N] [--cache DIR] [--ktap FILE] [--html FILE]\n"
    "                           [--fetch-only] [--no-kill-detach] [FLAVOUR...]\n"
    "       tools/kernel-matrix --lab LAB [--lab-token TOKEN] [--lab-device-type T]\n"
    "                           [--lab-serve ADDR | --lab-files URL --lab-dir DIR] ...\n"
    "       tools/kernel-matrix --prune [--all] [--cache DIR]\n"
    "       tools/kernel-matrix --unpack PACKAGE[:ARCH] [--line L[,L...]] [--cache DIR]\n"
    "       tools/kernel-matrix --source [--line L[,L...]] [--cache DIR]\n"
    "  --line L       kernel lines: 5.10, 6.1, 6.12, newest (default 6.1)\n"
    "  --flavour F    a flavour of the targets file: amd64, 686, arm64, armmp,\n"
    "                 riscv64, powerpc64le, s390x, ... (default: amd64 686\n"
    "                 rt-amd64 with no --line, else every flavour the lines\n"
    "                 ship); FLAVOUR... is the same\n"
    "  --all          every flavour of every line, on every target\n"
    "  -j N           VMs at once (default: one a core; a VM keeps about one busy)\n"
    "  --cache DIR    where package lists and kernels are kept\n"
    "                 (default: ${XDG_CACHE_HOME:-$HOME/.cache}/detach-kill-check)\n"
    "  --ktap FILE    also write the combined KTAP to FILE\n"
    "  --html FILE    also write the matrix as a page to FILE (kernels down, ABIs\n"
    "                 across), each pair's logs beside it in FILE's stem + -logs/\n"
    "  --fetch-only   download and unpack, print each kernel image's path, run nothing\n"
    "  --no-kill-detach  run the checks with detaches that name SIGKILL turned into\n"
    "                 no-ops, to see every ABI fail\n"
    "  --lab LAB      run each pair as a job on a LAVA lab: LAB is an identity of\n"
    "                 lavacli's configuration (tools/lava-lab start prints one), or\n"
    "                 a URL https://USER:TOKEN@HOST/ (or USER@ and --lab-token)\n"
    "  --lab-token T  the token of a --lab URL that has none\n"
    "  --lab-device-type T  the lab's device type of a target's qemu ({target}: the\n"
    "                 target's name; default qemu-{target}, as tools/lava-lab has)\n"
    "  --lab-serve ADDR  serve the jobs' kernels and ramdisks over HTTP on ADDR (an\n"
    "                 IPv4 address the workers reach; default 127.0.0.1)\n"
    "  --lab-files URL   serve nothing: the jobs fetch their files from URL, where\n"
    "                 something else serves --lab-dir DIR (each run writes its\n"
    "                 files under a folder of its own in DIR)\n"
    "  --prune        remove what no pair of the cached package lists boots: the\n"
    "                 images of older builds, inflated kernels of no image kept,\n"
    "                 apt's downloaded packages, what killed runs left; with\n"
    "                 --all, the package lists too\n"
    "  --unpack P     unpack the Debian package P (NAME or NAME:ARCH) of the first\n"
    "                 line (default 6.1) whose lists have it into the cache, and\n"
    "                 print its folder; nothing is installed\n"
    "  --source       the kernel source of each line (its newest linux-source-X.Y,\n"
    "                 default 6.1), unpacked once into the cache as a git\n"
    "                 repository whose branch main is the source as shipped:\n"
    "                 print its folder, a tree for tools/build-kernel\n"
    "Runs may share a cache: one that needs what another is updating or\n"
    "fetching waits for it, and a killed run's locks die with it.\n"
    "apt runs with a configuration of its own under the cache, from the archive\n"
    "the system's apt already uses; the system's sources are never touched.\n";

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// A row of the table.
std::string row(const std::vector<std::string>& cells) {
  std::string out = "|";
  for (const auto& c : cells) out.append(" ").append(c).append(" |");
  return out + "\n";
}

bool package_name(const std::string& s) {
  if (s.empty() || s[0] == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == ':' ||
           c == '-';
  });
}

}  // namespace

std::optional<MatrixOptions> parse_matrix_args(const Args& args,
                                               const std::vector<std::string>& flavours,
                                               int cores) {
  MatrixOptions o;
  o.jobs = cores >= 1 ? cores : 1;
  CLI::App app("kernel-matrix");
  app.set_help_flag();
  app.allow_extras();
  bool help = false;
  std::string jobs;
  std::vector<std::string> lines, wanted, positional;
  app.add_flag("-h,--help", help);
  app.add_option("--cache", o.cache)->allow_extra_args(false);
  app.add_option("--ktap", o.ktap)->allow_extra_args(false);
  app.add_option("--html", o.html)->allow_extra_args(false);
  app.add_option("--line", lines)->allow_extra_args(false);
  app.add_option("--flavour", wanted)->allow_extra_args(false);
  app.add_option("-j", jobs)->allow_extra_args(false);
  app.add_option("--unpack", o.unpack)->allow_extra_args(false);
  app.add_flag("--all", o.all);
  app.add_flag("--fetch-only", o.fetch_only);
  app.add_flag("--prune", o.prune);
  app.add_flag("--no-kill-detach", o.no_kill_detach);
  app.add_option("--lab", o.lab)->allow_extra_args(false);
  app.add_option("--lab-token", o.lab_token)->allow_extra_args(false);
  app.add_option("--lab-device-type", o.lab_device_type)->allow_extra_args(false);
  app.add_option("--lab-serve", o.lab_serve)->allow_extra_args(false);
  app.add_option("--lab-files", o.lab_files)->allow_extra_args(false);
  app.add_option("--lab-dir", o.lab_dir)->allow_extra_args(false);
  app.add_flag("--source", o.source);
  app.add_option("FLAVOUR", positional);
  std::vector<std::string> argv(args.rbegin(), args.rend() - 1);
  try {
    app.parse(argv);
  } catch (const CLI::ParseError& e) {
    const std::string what = e.what();
    throw Fail(what.substr(0, what.find(':')) + " needs a value");
  }
  if (help) {
    std::fputs(matrix_usage, stdout);
    return std::nullopt;
  }
  for (const auto& r : app.remaining())
    if (!r.empty() && r[0] == '-') throw Fail("unknown option '" + r + "'");
  for (const auto& p : o.unpack)
    if (!package_name(p)) throw Fail("--unpack takes a Debian package name, NAME or NAME:ARCH");
  if (!jobs.empty() || app.count("-j")) {
    if (jobs.empty() || jobs.find_first_not_of("0123456789") != std::string::npos ||
        jobs.find_first_not_of('0') == std::string::npos)
      throw Fail("-j needs a number above 0");
    o.jobs = std::stoi(jobs);
  }
  for (const char* opt :
       {"--lab-token", "--lab-device-type", "--lab-serve", "--lab-files", "--lab-dir"})
    if (app.count(opt) && o.lab.empty()) throw Fail(std::string(opt) + " goes with --lab");
  if (app.count("--lab") && o.lab.empty()) throw Fail("--lab needs a lavacli identity or a URL");
  if (!o.lab_files.empty() && o.lab_dir.empty())
    throw Fail("--lab-files URL needs --lab-dir DIR, the folder served at URL");
  if (!o.lab_dir.empty() && o.lab_files.empty())
    throw Fail("--lab-dir DIR needs --lab-files URL, where DIR is served");
  if (o.lab_serve == "0.0.0.0" || o.lab_serve.empty())
    throw Fail("--lab-serve takes the IPv4 address the workers reach, which the jobs' URLs name");
  if (!o.lab_files.empty() && app.count("--lab-serve"))
    throw Fail("--lab-files and --lab-serve exclude each other");
  if (!o.lab_files.empty() && o.lab_files.rfind("http://", 0) != 0 &&
      o.lab_files.rfind("https://", 0) != 0)
    throw Fail("--lab-files takes an http:// or https:// URL");
  if (o.lab_device_type.empty() ||
      o.lab_device_type.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-{}") !=
          std::string::npos)
    throw Fail("--lab-device-type takes a LAVA device type name, {target} standing for the target");
  // The last of the options that make a run of kernels, for the messages.
  std::string other;
  for (std::size_t i = 1; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--cache" || a == "--unpack") {
      i++;
    } else if (a == "--ktap" || a == "--html" || a == "--line" || a == "--flavour" || a == "-j" ||
               a == "--lab" || a == "--lab-token" || a == "--lab-device-type" ||
               a == "--lab-serve" || a == "--lab-files" || a == "--lab-dir") {
      other = a;
      i++;
    } else if (a == "--fetch-only" || a == "--no-kill-detach" || (!a.empty() && a[0] != '-')) {
      other = a;
    }
  }
  if (o.prune && !(other.empty() && o.unpack.empty() && !o.source))
    throw Fail("--prune takes only --all and --cache, not '" +
               (!other.empty() ? other
                : o.source     ? "--source"
                               : "--unpack") +
               "'");
  if (o.fetch_only && !o.html.empty()) throw Fail("--fetch-only boots nothing: it takes no --html");
  if (!o.unpack.empty() || o.source) {
    const std::string what = o.source ? "--source" : "--unpack";
    if (o.source && !o.unpack.empty())
      throw Fail("--source takes only --line and --cache, not '--unpack'");
    if (!other.empty() && other != "--line")
      throw Fail(what + " takes only --line and --cache, not '" + other + "'");
    if (o.all) throw Fail(what + " takes only --line and --cache, not '--all'");
  }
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
  if (o.prune) {
  } else if (!o.unpack.empty() || o.source) {
    if (o.lines.empty()) o.lines = {"6.1"};
  } else if (o.all) {
    if (!o.lines.empty() || !o.flavours.empty()) throw Fail("--all takes no --line or --flavour");
    o.lines = names;
  } else if (o.lines.empty()) {
    o.lines = {"6.1"};
    if (o.flavours.empty()) o.flavours = {"amd64", "686", "rt-amd64"};
  }
  return o;
}

std::vector<std::size_t> boot_order(const std::vector<Pair>& pairs, const std::string& times) {
  std::map<std::string, double> t;
  for (const auto& l : lines_of(times)) {
    std::istringstream w(l);
    std::string name;
    double s = 0;
    if (w >> name >> s) t[name] = s;
  }
  std::vector<std::pair<double, std::size_t>> keyed;
  for (std::size_t i = 0; i < pairs.size(); i++) {
    const auto it = t.find(pairs[i].name());
    keyed.emplace_back(it == t.end() ? 1e9 : it->second, i);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::size_t> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(k.second);
  return out;
}

std::string merge_times(const std::vector<std::pair<std::string, std::string>>& now,
                        const std::string& before) {
  std::string out;
  std::set<std::string> seen;
  for (const auto& [pair, secs] : now) {
    out.append(pair).append(" ").append(secs).append("\n");
    seen.insert(pair);
  }
  for (const auto& l : lines_of(before)) {
    std::istringstream w(l);
    std::string name;
    w >> name;
    if (!seen.count(name)) out += l + "\n";
  }
  return out;
}

namespace {

std::string after(const std::string& line, const std::string& head) {
  return line.rfind(head, 0) == 0 ? line.substr(head.size()) : "";
}

}  // namespace

BootReport read_boot_report(const std::string& ktap) {
  BootReport r;
  std::string said;  // the last "# ABI: ..." line, which a failure ends with
  for (const auto& l : lines_of(ktap)) {
    std::string v;
    if (!(v = after(l, "# kernel release: ")).empty()) {
      // RELEASE (ARCH)
      const auto sp = v.find(" (");
      if (sp != std::string::npos && v.back() == ')' && v.find(' ') == sp) {
        r.release = v.substr(0, sp);
        r.arch = v.substr(sp + 2, v.size() - sp - 3);
      }
    } else if (!(v = after(l, "# boot to verdict: ")).empty()) {
      if (v.size() > 2 && v.compare(v.size() - 2, 2, " s") == 0)
        r.seconds = v.substr(0, v.size() - 2);
    } else if (!(v = after(l, "# boot: ")).empty()) {
      // The first word of how it booted, and the machine where it has one
      // of its own.
      const std::string first = v.substr(0, v.find_first_of(" ,"));
      const auto m = v.rfind(", machine ");
      r.boot = m == std::string::npos ? first : first + " on " + v.substr(m + 10);
    } else if (l.rfind("# ", 0) == 0) {
      said = l.substr(2);
    } else {
      const bool ok = l.rfind("ok ", 0) == 0, bad = l.rfind("not ok ", 0) == 0;
      if (!ok && !bad) continue;
      std::istringstream w(l.substr(ok ? 3 : 7));
      std::string num, name, abi, rest;
      if (!(w >> num >> name >> abi) || name != "detach-kill-check" ||
          num.find_first_not_of("0123456789") != std::string::npos)
        continue;
      std::getline(w, rest);
      if (ok && rest.rfind(" # SKIP", 0) == 0) {
        r.abis.emplace_back(abi, "skip");
        if (rest.size() > 8) r.notes[abi] = rest.substr(8);
      } else if (rest.empty()) {
        r.abis.emplace_back(abi, ok ? "ok" : "not ok");
        if (bad && said.rfind(abi + ": ", 0) == 0) r.notes[abi] = said.substr(abi.size() + 2);
      }
    }
  }
  return r;
}

std::string shown_release(const PairResult& result, const BootReport& report) {
  if (!report.release.empty()) return report.release;
  std::string release = result.image.substr(result.image.rfind('/') + 1);
  if (release.rfind("vmlinux-", 0) == 0 || release.rfind("vmlinuz-", 0) == 0) release.erase(0, 8);
  return release;
}

std::string last_error(const PairResult& result) {
  const auto err = lines_of(result.err);
  return err.empty() ? "" : err.back();
}

std::string no_verdict_label(const PairResult& result) {
  const bool said = result.outcome && (*result.outcome == Outcome::kernel_no_verdict ||
                                       *result.outcome == Outcome::infra_no_verdict);
  return said ? outcome_name(*result.outcome) : "no verdict";
}

MatrixReport make_report(const std::vector<PairResult>& results, bool on_lab) {
  MatrixReport rep;
  // A lab's run has the job of each pair beside it.
  bool lab = on_lab;
  for (const PairResult& p : results) lab = lab || !p.job_url.empty();
  std::string table =
      lab ? "| line | flavour | kernel release | kernel arch | boot | ABI | verdict | seconds | "
            "job |\n"
            "|---|---|---|---|---|---|---|---|---|\n"
          : "| line | flavour | kernel release | kernel arch | boot | ABI | verdict | seconds |\n"
            "|---|---|---|---|---|---|---|---|\n";
  std::string ktap = "KTAP version 1\n1.." + std::to_string(results.size()) + "\n";
  int n = 0;
  for (const PairResult& p : results) {
    n++;
    const std::string num = std::to_string(n);
    const BootReport b = read_boot_report(p.ktap);
    const std::string release = shown_release(p, b);
    const std::string last = last_error(p);
    std::string result;
    const std::string& l = p.pair.line;
    const std::string& f = p.pair.flavour;
    auto row = [&](std::vector<std::string> cells) {
      if (lab) cells.push_back(p.job_url.empty() ? "-" : p.job_url);
      return dkc::row(cells);
    };
    if (!p.skip.empty()) {
      table += row({l, f, "-", p.arch, "-", "-", "skip: " + p.skip, "-"});
      result.append("ok ").append(num).append(" ").append(f).append(" # SKIP ").append(p.skip);
    } else {
      if (p.status <= 1) {
        for (const auto& [abi, verdict] : b.abis)
          table += row({l, f, release, b.arch, b.boot, abi, verdict, b.seconds});
      } else {
        std::string shown = last;
        if (shown.rfind("run-on-kernel: ", 0) == 0) shown.erase(0, 15);
        table += row({l, f, release, "?", "-", "-", no_verdict_label(p) + ": " + shown, "-"});
      }
      result.append(p.status == 0 ? "ok " : "not ok ").append(num).append(" ").append(release);
      if (p.status == 1) {
        rep.status = 1;
      } else if (p.status > 1) {
        result.append(" # no verdict: ").append(last);
        if (rep.status != 1) rep.status = 2;
      }
    }
    for (const auto& k : lines_of(p.ktap)) ktap += "    " + k + "\n";
    // A diagnostic of its own: the result line keeps KTAP's grammar.
    if (p.skip.empty() && p.outcome)
      ktap += std::string("# outcome: ") + outcome_name(*p.outcome) + "\n";
    ktap += result + "\n";
  }
  rep.ktap = ktap;
  rep.out = table + "\n" + ktap;
  return rep;
}

}  // namespace dkc
