// SPDX-License-Identifier: GPL-2.0-or-later
#include "lava/lab.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "base/sys.hpp"
#include "base/text.hpp"
#include "base/tool.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace dkc::lab {

namespace {

// What lava-server's maintainer scripts and commands expect: Debian's own
// python3, whatever else is on PATH.
const char* const system_path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// JSON as lava-server's settings and its setup read it: one line, UTF-8
// kept, a broken byte replaced rather than failing the start.
std::string dump(const nlohmann::json& value) {
  // The indent of -1 keeps it on one line, which an environment variable's value needs here.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One string, quoted and escaped. JSON's strings are YAML too, so it also serves for the YAML
// settings and for dispatcher.yaml.
std::string json(const std::string& s) { return dump(nlohmann::json(s)); }

// Gives two characters a byte, so random_hex(4) is 8 characters long.
std::string random_hex(std::size_t bytes) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string out;
  static const char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes; i++) {
    // A failed read gives a meaningless byte here, but the stream stays failed and the one test
    // after the loop throws the text away.
    const auto c = static_cast<unsigned char>(in.get());
    // The high half goes first: 0xa7 becomes "a7".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  if (!in) throw std::runtime_error("cannot read /dev/urandom");
  return out;
}

// Runs a command that must succeed; its last line of output says why not.
std::string must(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                 std::chrono::milliseconds limit = 300s) {
  const Output o = run(argv, limit, env);
  if (!o.exit.ok()) {
    // Standard output is the fallback, for commands that report their errors there.
    std::string why = last_nonblank_line(o.err);
    if (why.empty()) why = last_nonblank_line(o.out);
    // Just the first two words of the command are named: further arguments can be long or, for
    // psql, hold the role's password.
    throw Fail(argv[0] + (argv.size() > 1 ? " " + argv[1] : "") + " failed (" + o.exit.describe() +
               ")" + (why.empty() ? "" : ": " + why));
  }
  return o.out;
}

// Falls back to the number where the user database has no entry for the id, so the services still
// get a --user value.
std::string user_name() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : std::to_string(::geteuid());
}

std::string group_name() {
  const group* gr = ::getgrgid(::getegid());
  return gr ? gr->gr_name : std::to_string(::getegid());
}

// A pid alone can be given to a new process later; together with this start time, in clock ticks
// since boot, it tells the recorded service from a successor.
std::optional<unsigned long long> start_time_of(pid_t pid) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The fields after the command's name, which may hold anything but ends
  // at the last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the ")" and the blank after it, so the first word read is the state.
  std::istringstream in(stat->substr(close + 2));
  // The loop reads and drops 19 words, fields 3 to 21, which leaves field 22 for t; a shorter line
  // fails the read below.
  std::string field;
  // State is field 3; start time is field 22.
  for (int i = 3; i < 22 && in >> field;) i++;
  unsigned long long t = 0;
  if (!(in >> t)) return std::nullopt;
  return t;
}

// The same parse as start_time_of, stopping at the second word after the name: the parent's pid is
// field 4.
std::optional<pid_t> parent_of(pid_t pid) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat->substr(close + 2));
  std::string state;
  pid_t ppid = 0;
  if (!(in >> state >> ppid)) return std::nullopt;
  return ppid;
}

// Whether the process works in the run folder and is this user's.
bool in_run_dir(pid_t pid, const std::string& run_dir) {
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat st = {};
  // Other users' processes are out before their cwd link is read, which would mostly be denied
  // anyway.
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  std::error_code ec;
  const std::string cwd = fs::read_symlink(proc + "/cwd", ec).string();
  if (ec) return false;
  // The "/" keeps a sibling such as "run2" from matching "run". The kernel adds " (deleted)" to
  // the link once the folder is removed, and a process left there still counts as the lab's.
  return cwd == run_dir || cwd.rfind(run_dir + "/", 0) == 0 || cwd == run_dir + " (deleted)";
}

// All three must hold: the pid exists, it started when the recorded one did, and it works in the
// run folder.
bool service_alive(const Service& s, const std::string& run_dir) {
  const auto t = start_time_of(s.pid);
  return t && *t == s.start_time && in_run_dir(s.pid, run_dir);
}

struct Cluster {
  std::string version, name;
  int port = 0;
  bool online = false;
};

// Takes the first line of pg_lsclusters that parses, so with several clusters the lab uses the
// first one listed.
std::optional<Cluster> find_cluster() {
  if (!have_program("pg_lsclusters")) return std::nullopt;
  const Output o = run({"pg_lsclusters", "-h"}, 30s);
  std::istringstream in(o.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    Cluster c;
    std::string status;
    if (words >> c.version >> c.name >> c.port >> status) {
      // A prefix test, because the status may carry more after a comma, as in "online,recovery".
      c.online = status.rfind("online", 0) == 0;
      return c;
    }
  }
  return std::nullopt;
}

// Builds the command without running it. Root goes through the postgres account; another user
// connects as itself and needs a role with the rights for the statement.
std::vector<std::string> psql(const State& st, const std::string& database,
                              const std::string& sql) {
  std::vector<std::string> argv;
  if (::geteuid() == 0) argv = {"runuser", "-u", "postgres", "--"};
  // -X skips the user's psqlrc and -q -A -t leave the bare value, so "SELECT 1" prints just "1".
  // ON_ERROR_STOP turns an SQL error into a failed exit, which must relies on.
  for (const char* a : {"psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1"})
    argv.emplace_back(a);
  argv.insert(argv.end(), {"-p", std::to_string(st.pg_port), "-d", database, "-c", sql});
  return argv;
}

// Can be run at each start: it looks before it creates, as PostgreSQL has no IF NOT EXISTS for
// roles or databases. Role and database share one name, which complete_state makes of lower-case
// letters, digits and an underscore, so it needs no quoting in SQL.
void ensure_database(const State& st) {
  const std::vector<std::string> env = {system_path};
  const std::string role = st.database;
  if (must(psql(st, "postgres", "SELECT 1 FROM pg_roles WHERE rolname = '" + role + "'"), env)
          .find('1') == std::string::npos)
    must(psql(st, "postgres", "CREATE ROLE " + role + " LOGIN"), env);
  // Set even where the role was there already, so that the role's password agrees with the one
  // server_env hands to Django.
  must(psql(st, "postgres", "ALTER ROLE " + role + " PASSWORD '" + st.db_password + "'"), env);
  if (must(psql(st, "postgres", "SELECT 1 FROM pg_database WHERE datname = '" + role + "'"), env)
          .find('1') == std::string::npos)
    must(psql(st, "postgres", "CREATE DATABASE " + role + " OWNER " + role), env);
}

// Whether a database other than the lab's has clients: then the cluster is
// not the lab's alone to stop.
bool cluster_shared(const State& st) {
  // The query leaves out its own connection, which would otherwise count as a client of the
  // postgres database.
  const Output o = run(psql(st, "postgres",
                            "SELECT count(*) FROM pg_stat_activity WHERE backend_type = "
                            "'client backend' AND pid <> pg_backend_pid() AND datname IS "
                            "DISTINCT FROM '" +
                                st.database + "'"),
                       30s, {system_path});
  // A failed query counts as shared, so in doubt the cluster is left running. "0" followed by a
  // newline holds no other character and means alone; "10" is caught by its 1.
  return !o.exit.ok() || o.out.find_first_not_of("0\n") != std::string::npos;
}

// Makes the users, workers, device types and devices the lab needs, in one
// Django process (each "lava-server manage" command costs a second or two).
const char* const setup_script = R"PY(
import json, os
from django.contrib.auth.models import User
from linaro_django_xmlrpc.models import AuthToken
from lava_scheduler_app.models import Device, DeviceType, Worker
lab = json.loads(os.environ["DKC_LAB_SETUP"])
user, _ = User.objects.get_or_create(username=lab["user"])
user.is_superuser = user.is_staff = True
user.save()
AuthToken.objects.get_or_create(user=user, secret=lab["token"])
for name, token in lab["workers"]:
    worker, _ = Worker.objects.get_or_create(hostname=name)
    worker.token = token
    worker.health = Worker.HEALTH_ACTIVE
    worker.save()
for name in lab["types"]:
    DeviceType.objects.get_or_create(name=name)
for name, kind, worker in lab["devices"]:
    Device.objects.get_or_create(hostname=name, defaults={
        "device_type": DeviceType.objects.get(name=kind),
        "worker_host": Worker.objects.get(hostname=worker),
        "state": Device.STATE_IDLE, "health": Device.HEALTH_GOOD})
)PY";

// Runs before start touches anything, so a missing package leaves no half-made lab. The second of
// each pair is the package named in the message.
void check_programs() {
  const std::pair<const char*, const char*> needed[] = {
      {"lava-server", "lava-server"},
      {"gunicorn3", "gunicorn"},
      {"lava-worker", "lava-dispatcher"},
      {"lava-run", "lava-dispatcher"},
      {"lavacli", "lavacli"},
      {"pg_lsclusters", "postgresql"},
      {"psql", "postgresql-client"},
  };
  for (const auto& [program, package] : needed)
    if (!have_program(program))
      throw Fail(std::string(program) + " not found (apt-get install --no-install-recommends " +
                 package + ")");
  if (::geteuid() == 0 && !have_program("runuser"))
    throw Fail("runuser not found (apt-get install util-linux)");
}

// A file only its owner reads, from its first byte on.
void write_secret(const std::string& path, const std::string& text) {
  // The mask belongs to the whole process, so the old one is put back on both ways out, the
  // exception's included.
  const mode_t old = ::umask(077);
  try {
    write_file_atomic(path, text);
  } catch (...) {
    ::umask(old);
    throw;
  }
  ::umask(old);
}

std::string state_path(const std::string& dir) { return dir + "/lab.toml"; }
std::string run_dir_of(const std::string& dir) { return dir + "/run"; }

// Makes the folder, then resolves its links: in_run_dir compares against /proc's cwd links, which
// are resolved, so an unresolved path would match none of the lab's processes.
std::string lab_dir(const Options& o) {
  std::error_code ec;
  fs::create_directories(o.dir, ec);
  if (ec) throw Fail("cannot make " + o.dir + ": " + ec.message());
  return fs::canonical(o.dir).string();
}

// Ends every process of the lab: TERM, then KILL to those left; gives the
// pids that outlived both. The grace is short: what the lab keeps is in
// PostgreSQL, and the publisher alone would take 5 s to close websockets
// whose workers are gone.
std::vector<pid_t> end_processes(const std::string& run_dir) {
  for (const int sig : {SIGTERM, SIGKILL}) {
    // The processes are looked up anew for each signal, so those that started or ended since TERM
    // are seen before KILL.
    for (const pid_t p : lab_processes(run_dir)) signal_lab_process(p, run_dir, sig);
    // TERM has 3 s to work and KILL 5 s; the loop below leaves sooner, once the list is empty.
    const auto until = std::chrono::steady_clock::now() + (sig == SIGTERM ? 3s : 5s);
    while (!lab_processes(run_dir).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100ms);
    if (lab_processes(run_dir).empty()) return {};
  }
  // Empty only if the last ones ended just now; callers take anything else as a failure.
  return lab_processes(run_dir);
}

// Empty where the package query fails, which prepare_server takes as a reason to migrate.
std::string lava_version() {
  const Output o = run({"dpkg-query", "-W", "-f=${Version}", "lava-server"}, 30s);
  return o.exit.ok() ? o.out : "";
}

std::string url_of(const State& st) {
  return "http://127.0.0.1:" + std::to_string(st.ports.http) + "/";
}

// Waits until the condition holds, failing at once where a service ended.
using Services = std::vector<std::pair<std::string, Process>>;

void wait_for(const std::string& what, const std::function<bool()>& ready, Services& services,
              const std::string& dir, std::chrono::seconds limit) {
  // The limit is looked at between two calls of ready, so a slow call can carry the wait somewhat
  // past it.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    for (auto& [name, p] : services)
      if (const auto e = p.poll()) {
        // A traceback goes to standard error (NAME.out); the rest to NAME.log.
        const fs::path log = fs::path(dir) / "log" / name;
        std::string why = last_nonblank_line(read_file(log.string() + ".out").value_or(""));
        if (why.empty()) why = last_nonblank_line(read_file(log.string() + ".log").value_or(""));
        std::string msg = name;
        msg += " ended (";
        msg += e->describe();
        msg += ") before ";
        msg += what;
        msg += ": ";
        msg += why;
        throw Fail(msg);
      }
    // Tested after the services, so one that has ended is reported with its own last line rather
    // than as a timeout.
    if (std::chrono::steady_clock::now() > until)
      throw Fail("no " + what + " within " + std::to_string(limit.count()) + " s");
    std::this_thread::sleep_for(250ms);
  }
}

}  // namespace

// Gives every worker one device of each target that has LAVA support: with 2 such targets and 3
// workers, 6 devices. Type and dictionary are shared by the copies; the name and the worker
// differ.
std::vector<Device> devices(const Targets& targets, const std::string& source_dir,
                            const std::vector<std::string>& workers) {
  std::vector<Device> out;
  for (const auto& t : targets.targets()) {
    if (!t.lava) continue;
    const std::string dict = "lava/devices/qemu-" + t.name + ".yaml";
    if (!fs::is_regular_file(fs::path(source_dir) / dict))
      throw Fail(dict + ": no device dictionary (lava/devices/render makes it)");
    // The lab's own database names them: w1, w2, ... after their worker.
    for (std::size_t i = 0; i < workers.size(); i++)
      out.push_back(
          {"qemu-" + t.name + "-w" + std::to_string(i + 1), "qemu-" + t.name, workers[i], dict});
  }
  return out;
}

std::string device_dictionary(const std::string& yaml, const std::string& from) {
  // Jinja would read "{{" or "{%" in the YAML; raw keeps it as it is (an
  // "endraw" in it would end that early, and no rendered YAML has one).
  if (yaml.find("endraw") != std::string::npos)
    throw Fail(from + ": holds \"endraw\", which the server's Jinja would read");
  // The text before the raw block is a Jinja comment, so it names the source without becoming part
  // of the YAML.
  return "{# " + from + ", as lava/devices/render made it #}\n{% raw %}" + yaml + "{% endraw %}\n";
}

// The default folder gets the plain name, any other a hash of its path, so the same folder gives
// the same identity at each start. weakly_canonical resolves links and also takes a path that does
// not exist yet.
std::string identity_of(const std::string& dir, const std::string& default_dir) {
  std::error_code ec;
  const std::string path = fs::weakly_canonical(dir, ec).string();
  if (path == fs::weakly_canonical(default_dir, ec).string()) return "dkc-lab";
  // FNV-1a: short, stable across runs and machines.
  std::uint32_t h = 2166136261U;
  // The xor comes before the multiplication, and the 32-bit unsigned product wraps by definition.
  // Changing either changes the identity of a lab whose state is made anew.
  for (const char c : path) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619U;
  }
  // Eight digits and the closing NUL take 9 of the 16 bytes.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", h);
  return std::string("dkc-lab-") + buf;
}

// Keeps the recorded ports where it can, so a lab's address survives a restart, and replaces just
// those that are taken. Asking through the two functions keeps the choice apart from real sockets.
Ports choose_ports(const Ports& recorded, const std::function<bool(int)>& is_free,
                   const std::function<int()>& any_free) {
  Ports out;
  // The probes hold no port open, so a port just chosen would still look free; this set keeps the
  // three different.
  std::set<int> taken;
  auto pick = [&](int want) {
    // A port of 0, as in a first start, is no wish and goes straight to the search.
    if (want > 0 && !taken.count(want) && is_free(want)) {
      taken.insert(want);
      return want;
    }
    // Bounded, because any_free may fail with -1 or repeat a port already taken.
    for (int tries = 0; tries < 100; tries++) {
      const int p = any_free();
      if (p > 0 && !taken.count(p)) {
        taken.insert(p);
        return p;
      }
    }
    throw Fail("no free port on 127.0.0.1");
  };
  // The order decides who keeps a port recorded twice: with 5001 for both http and publisher, http
  // gets 5001 and the publisher a new one.
  out.http = pick(recorded.http);
  out.publisher = pick(recorded.publisher);
  out.events = pick(recorded.events);
  return out;
}

namespace {
// Returns the port it could bind, or -1. Port 0 lets the kernel pick, and getsockname tells which.
// The socket closes on return, so the port is probed and not reserved.
int bind_loopback(int port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}
}  // namespace

// The range is tested first: the 16-bit cast in bind_loopback would turn 65537 into 1.
bool port_free(int port) { return port > 0 && port < 65536 && bind_loopback(port) == port; }
int free_port() { return bind_loopback(0); }

// The reverse of state_text. A missing key keeps its default or becomes empty or 0, which start
// fills in later; a missing identity, database, or worker's name or token is refused, as the rest
// of the code builds names and paths from them.
State read_state(const std::string& path) {
  State st;
  toml::table t;
  try {
    t = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    throw Fail(path + ": not the lab's state: " + std::string(e.description()));
  }
  st.identity = t["identity"].value_or(std::string());
  st.user = t["user"].value_or(st.user);
  st.token = t["token"].value_or(std::string());
  st.database = t["database"].value_or(std::string());
  st.db_password = t["db_password"].value_or(std::string());
  st.secret_key = t["secret_key"].value_or(std::string());
  st.pg_cluster = t["pg_cluster"].value_or(std::string());
  st.pg_port = t["pg_port"].value_or(0);
  st.lava_version = t["lava_version"].value_or(std::string());
  st.ports.http = t["ports"]["http"].value_or(0);
  st.ports.publisher = t["ports"]["publisher"].value_or(0);
  st.ports.events = t["ports"]["events"].value_or(0);
  // Names and tokens go into two lists kept in step: index i in both is the same worker.
  if (const auto* ws = t["workers"].as_array())
    for (const auto& w : *ws) {
      st.workers.push_back(w.at_path("name").value_or(std::string()));
      st.worker_tokens.push_back(w.at_path("token").value_or(std::string()));
    }
  if (const auto* ss = t["services"].as_array())
    for (const auto& s : *ss)
      st.services.push_back(
          {s.at_path("name").value_or(std::string()),
           static_cast<pid_t>(s.at_path("pid").value_or(0)),
           static_cast<unsigned long long>(s.at_path("start_time").value_or(0LL))});
  // An empty name must not pass: stop removes the dispatcher settings folder by worker name, and
  // with no name that path would be the parent of all of them.
  bool workers_whole = true;
  for (std::size_t i = 0; i < st.workers.size(); i++)
    workers_whole = workers_whole && !st.workers[i].empty() && !st.worker_tokens[i].empty();
  if (st.identity.empty() || st.database.empty() || !workers_whole)
    throw Fail(path + ": not the lab's state (no identity, database, or a worker's name or token)");
  return st;
}

// The keys must stay the ones read_state looks up. The text holds the password and the tokens, so
// callers write it with write_secret.
std::string state_text(const State& st) {
  toml::table t{{"identity", st.identity},
                {"user", st.user},
                {"token", st.token},
                {"database", st.database},
                {"db_password", st.db_password},
                {"secret_key", st.secret_key},
                {"pg_cluster", st.pg_cluster},
                {"pg_port", st.pg_port},
                {"lava_version", st.lava_version},
                {"ports", toml::table{{"http", st.ports.http},
                                      {"publisher", st.ports.publisher},
                                      {"events", st.ports.events}}}};
  toml::array ws, ss;
  for (std::size_t i = 0; i < st.workers.size(); i++)
    ws.push_back(toml::table{{"name", st.workers[i]}, {"token", st.worker_tokens[i]}});
  // TOML has signed 64-bit integers alone, hence the casts of pid and start time.
  for (const auto& s : st.services)
    ss.push_back(toml::table{{"name", s.name},
                             {"pid", static_cast<std::int64_t>(s.pid)},
                             {"start_time", static_cast<std::int64_t>(s.start_time)}});
  t.insert("workers", ws);
  t.insert("services", ss);
  std::ostringstream out;
  out << "# The lab's own state, written by tools/lava-lab: it holds secrets.\n" << t << "\n";
  return out.str();
}

// The whole configuration of lava-server travels in these variables, to the manage commands and to
// the services alike. It copies ports and secrets out of the state, so it must be built after both
// are settled.
std::vector<std::string> server_env(const State& st, const std::string& dir) {
  const nlohmann::json databases = {{"default",
                                     {{"ENGINE", "django.db.backends.postgresql"},
                                      {"NAME", st.database},
                                      {"USER", st.database},
                                      {"PASSWORD", st.db_password},
                                      {"HOST", "127.0.0.1"},
                                      {"PORT", st.pg_port}}}};
  // A setting is a variable with this prefix and a YAML value: MEDIA_ROOT becomes
  // LAVA_YAML_SETTINGS_MEDIA_ROOT.
  auto yaml = [](const std::string& key, const std::string& value) {
    return "LAVA_YAML_SETTINGS_" + key + "=" + value;
  };
  // Of the two device type folders the lab's comes first, with the templates of write_devices; the
  // packaged one is needed for the qemu.jinja2 that those extend.
  return {system_path,
          "SECRET_KEY=" + st.secret_key,
          yaml("DATABASES", dump(databases)),
          yaml("INSTANCE_NAME", json(st.identity)),
          yaml("MEDIA_ROOT", json(dir + "/media/")),
          yaml("DJANGO_LOGFILE", json(dir + "/log/django.log")),
          yaml("DEVICES_PATH", json(dir + "/devices")),
          yaml("DEVICE_TYPES_PATHS",
               dump(nlohmann::json::array(
                   {dir + "/device-types", "/usr/share/lava-server/device-types"}))),
          yaml("HEALTH_CHECKS_PATH", json(dir + "/health-checks")),
          yaml("DISPATCHER_CONFIG_PATH", json(dir + "/dispatcher.d")),
          yaml("EVENT_NOTIFICATION", "true"),
          yaml("EVENT_SOCKET", json("tcp://127.0.0.1:" + std::to_string(st.ports.events))),
          yaml("INTERNAL_EVENT_SOCKET", json("ipc://" + dir + "/events.sock"))};
}

// Finds processes by their working folder, not by the recorded pids, so the services' children and
// the jobs they run are found as well.
std::vector<pid_t> lab_processes(const std::string& run_dir) {
  std::set<pid_t> skip;
  // This process and its ancestors are left out: a stop typed in a shell that stands in the run
  // folder would otherwise end that shell. The climb ends at pid 1 or where a parent cannot be
  // read.
  for (pid_t p = ::getpid(); p > 1;) {
    skip.insert(p);
    const auto pp = parent_of(p);
    if (!pp) break;
    p = *pp;
  }
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only the numeric entries of /proc are processes; this also guards the conversion to a number
    // below.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (skip.count(pid) || !in_run_dir(pid, run_dir)) continue;
    // A zombie holds nothing; its parent reaps it.
    const auto stat = read_file("/proc/" + name + "/stat");
    // It ended between the listing and this read.
    if (!stat) continue;
    // The state letter is two characters past the last ")": in "12 (sh) Z 1" that is the Z.
    const auto close = stat->rfind(')');
    if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z')
      continue;
    out.push_back(pid);
  }
  return out;
}

// False where the process is gone, is no longer in the run folder, or cannot be signalled;
// end_processes ignores the result and looks at the list again instead.
bool signal_lab_process(pid_t pid, const std::string& run_dir, int sig) {
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) return false;
  // Checked after the pidfd is held: the pidfd names this process only.
  if (!in_run_dir(pid, run_dir)) return false;
  // Sent through the descriptor and not the pid, which may have passed to another process since
  // the listing.
  return ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0;
}

Postgres postgres_files() {
  // Every user's labs share the cluster: a folder all of them can write.
  const std::string dir = ::access("/run/lock", W_OK) == 0 ? "/run/lock" : "/tmp";
  // The first file is the mutex around starting and stopping the cluster. The second is held
  // shared by running labs, which shows whether any is left. The third exists while a cluster that
  // a lab started is up, so one that was running before is not stopped.
  return {dir + "/dkc-lab-postgres.lock", dir + "/dkc-lab-postgres.users",
          dir + "/dkc-lab-postgres.started"};
}

namespace {

// Whether the lab already runs whole; half a lab is ended first.
bool runs_already(State& st, const std::string& dir, const std::string& run_dir) {
  // After a clean stop the list is empty, and start goes on from the kept state.
  if (st.services.empty()) return false;
  bool all = true;
  for (const auto& s : st.services) all = all && service_alive(s, run_dir);
  if (all) {
    std::cout << "lab " << st.identity << " already runs at " << url_of(st) << "; lavacli identity "
              << st.identity << "\n";
    return true;
  }
  // Half a lab: what is left of it goes before the new one.
  if (const auto left = end_processes(run_dir); !left.empty())
    throw Fail("processes of the lab in " + dir + " outlived SIGKILL (" +
               std::to_string(left.size()) + ")");
  // start appends the new services to this list, so the dead ones must go first.
  st.services.clear();
  return false;
}

// The lab's names and secrets, made once and kept; the workers as asked.
void complete_state(State& st, const std::string& dir, int workers) {
  // The identity is the same in every user's default folder; the random part of the database name
  // keeps such labs apart in the shared cluster.
  if (st.identity.empty()) {
    st.identity = identity_of(dir, default_cache_dir() + "/lab");
    st.database = "dkclab_" + random_hex(4);
  }
  // Each secret is made only where it is empty, so a restart keeps the token and password that the
  // database and lavacli know.
  if (st.token.empty()) st.token = random_hex(32);
  if (st.db_password.empty()) st.db_password = random_hex(16);
  if (st.secret_key.empty()) st.secret_key = random_hex(32);
  // Adds just the missing workers: with 2 kept and 3 asked, only "-w3" is new and the first two
  // keep their tokens.
  while (static_cast<int>(st.workers.size()) < workers) {
    st.workers.push_back(st.identity + "-w" + std::to_string(st.workers.size() + 1));
    st.worker_tokens.push_back(random_hex(16));
  }
  // Where fewer are asked than kept, the last ones go; both lists are cut alike.
  st.workers.resize(static_cast<std::size_t>(workers));
  st.worker_tokens.resize(static_cast<std::size_t>(workers));
}

// PostgreSQL: Debian's cluster, started when down (and stopped by the last
// lab to stop); the lab's own role and database in it.
void start_database(State& st, const Postgres& pgf) {
  // Held to the end of the function, so that two labs cannot both find the cluster down and start
  // it, nor one stop it while the other makes its database.
  FileLock mutex(pgf.mutex);
  const auto cluster = find_cluster();
  if (!cluster) throw Fail("no PostgreSQL cluster (pg_createcluster makes one)");
  // stop splits this at the slash again to name the cluster to pg_ctlcluster.
  st.pg_cluster = cluster->version + "/" + cluster->name;
  st.pg_port = cluster->port;
  if (!cluster->online) {
    // Written before the start, so that a start cut short still leaves the cluster marked as one a
    // lab may stop.
    write_file_atomic(pgf.started, st.pg_cluster + "\n");
    must({"pg_ctlcluster", cluster->version, cluster->name, "start"}, {system_path}, 120s);
  }
  ensure_database(st);
}

// The server's folders, and its tables migrated for this lava-server.
void prepare_server(State& st, const std::string& dir, const std::vector<std::string>& env) {
  for (const char* sub :
       {"media", "log", "devices", "device-types", "health-checks", "dispatcher.d", "run"})
    fs::create_directories(dir + "/" + sub);
  const std::string version = lava_version();
  // A first start has no recorded version and so migrates; an unknown version migrates at each
  // start, as nothing shows that the tables fit.
  if (st.lava_version != version || version.empty()) {
    must({"lava-server", "manage", "migrate", "--noinput"}, env, 600s);
    // Recorded after the migration succeeded: when must throws, the next start tries again.
    st.lava_version = version;
    write_secret(state_path(dir), state_text(st));
  }
}

// The devices' dictionaries and their types' templates; gives the types.
std::set<std::string> write_devices(const std::vector<Device>& devs, const std::string& source_dir,
                                    const std::string& dir) {
  std::set<std::string> types;
  for (const auto& d : devs) {
    const std::string yaml = read_file(source_dir + "/" + d.dictionary).value_or("");
    write_file_atomic(dir + "/devices/" + d.name + ".jinja2",
                      device_dictionary(yaml, d.dictionary));
    // insert tells whether the type is new, so the copies of a device on several workers write one
    // template between them.
    if (types.insert(d.type).second)
      write_file_atomic(dir + "/device-types/" + d.type + ".jinja2",
                        "{% extends 'qemu.jinja2' %}\n");
  }
  return types;
}

// Each worker's folder and token, and its dispatcher settings.
void write_workers(const State& st, const std::string& run_dir) {
  for (std::size_t i = 0; i < st.workers.size(); i++) {
    // The same folder is given to lava-worker as --worker-dir in service_commands, so the two
    // paths must agree.
    const std::string wdir = run_dir + "/" + st.workers[i];
    fs::create_directories(wdir);
    write_secret(wdir + "/token", st.worker_tokens[i]);
    // The server reads a worker's dispatcher settings from this one place;
    // the prefix keeps the lab's download folders (named by job id) apart
    // from another lab's and from lava-run-local's.
    const std::string conf = "/etc/lava-server/dispatcher.d/" + st.workers[i];
    // Where the folder cannot be made, the worker runs without a prefix of its own and the start
    // goes on.
    std::error_code ec;
    fs::create_directories(conf, ec);
    if (!ec)
      write_file_atomic(conf + "/dispatcher.yaml", "prefix: " + json(st.workers[i] + "-") + "\n");
  }
}

// The user, workers, device types and devices, made in the database.
void register_lab(const State& st, const std::set<std::string>& types,
                  const std::vector<Device>& devs, const std::vector<std::string>& env) {
  // The tokens go in through the environment, where the script looks for DKC_LAB_SETUP, and not on
  // the command line.
  auto setup_env = env;
  setup_env.push_back("DKC_LAB_SETUP=" + setup_text(st, types, devs));
  must({"lava-server", "manage", "shell", "-c", setup_script}, setup_env, 300s);
}

// KEY=VALUE words of a systemd Environment= line or of an environment
// file's line, quotes taken off.
void assignments(const std::string& text, std::map<std::string, std::string>& into) {
  // Reads character by character and ends a word at a blank outside quotes: "A=b c" in quotes
  // followed by D=e gives A the value "b c" and D the value "e". A key set twice keeps the later
  // value.
  std::string word;
  char quote = 0;
  auto take = [&] {
    // Split at the first "=", so a value may hold more of them; a word without one or without a
    // name before it is dropped, as are the empty words between two blanks.
    const auto eq = word.find('=');
    if (eq != std::string::npos && eq > 0) into[word.substr(0, eq)] = word.substr(eq + 1);
    word.clear();
  };
  for (const char ch : text) {
    // Within quotes only the same character closes them, so the other kind is kept as text.
    if (quote != 0) {
      if (ch == quote)
        quote = 0;
      else
        word += ch;
    } else if (ch == '"' || ch == '\'') {
      quote = ch;
    } else if (ch == ' ' || ch == '\t') {
      take();
    } else {
      word += ch;
    }
  }
  // The last word has no blank after it to end it.
  take();
}

// The unit lava-server installs for its web service.
std::string gunicorn_unit() {
  for (const char* dir : {"/usr/lib/systemd/system", "/lib/systemd/system"}) {
    const std::string path = std::string(dir) + "/lava-server-gunicorn.service";
    if (auto text = read_file(path)) return *text;
  }
  throw Fail(
      "lava-server-gunicorn.service not found, which names gunicorn's worker class "
      "(apt-get install --reinstall lava-server)");
}

using Commands = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The web service, the scheduler, the publisher and a lava-worker a worker.
Commands service_commands(const State& st, const std::string& dir, const std::string& run_dir,
                          const std::string& worker_class) {
  // The web service, the publisher and the event socket are all reached on loopback alone, at the
  // ports choose_ports settled.
  const std::string http = "127.0.0.1:" + std::to_string(st.ports.http);
  const std::string pub = std::to_string(st.ports.publisher);
  const std::string log = dir + "/log/";
  // Each first word names the service in the state, in status and in its log files, where wait_for
  // looks for the reason of a failure.
  Commands commands = {
      {"gunicorn",
       // Its access log: what a client asks of the lab, request by request.
       {"gunicorn3", "lava_server.wsgi", "--log-level", "INFO", "--log-file", log + "gunicorn.log",
        "--access-logfile", log + "access.log", "--worker-class", worker_class, "--workers", "2",
        "--bind", http}},
      {"scheduler",
       // Woken by the publisher's events: otherwise it schedules every 20 s.
       {"lava-server", "manage", "lava-scheduler", "--level", "INFO", "--log-file",
        log + "scheduler.log", "--event-url", "tcp://127.0.0.1:" + std::to_string(st.ports.events),
        "--user", user_name(), "--group", group_name()}},
      {"publisher",
       {"lava-server", "manage", "lava-publisher", "--level", "INFO", "--log-file",
        log + "publisher.log", "--host", "127.0.0.1", "--port", pub, "--user", user_name(),
        "--group", group_name()}},
  };
  // Every worker is a process of its own with its folder under the run folder; it gets jobs over
  // http and hears of news from the publisher's websocket.
  for (const auto& w : st.workers)
    commands.push_back(
        {w,
         {"lava-worker", "--name", w, "--worker-dir", (fs::path(run_dir) / w).string(), "--url",
          "http://" + http + "/", "--ws-url", "http://127.0.0.1:" + pub + "/ws/", "--ping-interval",
          "2", "--level", "INFO", "--log-file", log + w + ".log"}});
  return commands;
}

Services spawn_services(const Commands& commands, const std::vector<std::string>& env,
                        const std::string& dir, const std::string& run_dir) {
  Services services;
  const std::string log = dir + "/log/";
  for (const auto& [name, argv] : commands) {
    Spawn s;
    s.argv = argv;
    s.env = env;
    // This is what marks a process as the lab's: children inherit the folder, and in_run_dir tests
    // for it. A service started elsewhere would not be seen by stop or status.
    s.cwd = run_dir;
    s.stdout_path = log + name + ".out";
    s.stderr_path = "=stdout";
    // A group of its own keeps the terminal's Ctrl-C from the services, and without
    // die_with_parent they outlive the start command.
    s.new_process_group = true;
    s.die_with_parent = false;
    services.emplace_back(name, Process(s));
  }
  return services;
}

// The lavacli identity of the lab, its web service answering, and every
// worker Online.
void wait_ready(const State& st, Services& services, const std::string& dir) {
  const std::string rpc = "http://127.0.0.1:" + std::to_string(st.ports.http) + "/RPC2";
  // Comes first, because the checks below all call lavacli by this identity.
  must({"lavacli", "identities", "add", "--uri", rpc, "--username", st.user, "--token", st.token,
        st.identity});
  // Both the exit status and the expected text count: a worker that is registered but offline is
  // shown with success too.
  const auto lavacli_ok = [&](const std::vector<std::string>& args, const std::string& want) {
    std::vector<std::string> argv = {"lavacli", "-i", st.identity};
    argv.insert(argv.end(), args.begin(), args.end());
    const Output out = run(argv, 30s);
    return out.exit.ok() && out.out.find(want) != std::string::npos;
  };
  // The version is not known beforehand; a dot in the output is enough to show that the server
  // answered with one.
  const auto web_up = [&] { return lavacli_ok({"system", "version"}, "."); };
  wait_for("the web service", web_up, services, dir, 180s);
  // One worker after another, each with its own 120 s; the services are watched all the while.
  for (const auto& w : st.workers) {
    const auto online = [&] { return lavacli_ok({"workers", "show", w}, "Online"); };
    wait_for(w + " online", online, services, dir, 120s);
  }
}

}  // namespace

// Works on the unit's text and a read function, so it needs no systemd. Gives "" where
// WORKER_CLASS is set nowhere, which start reports.
std::string gunicorn_worker_class(
    const std::string& unit,
    const std::function<std::optional<std::string>(const std::string&)>& read) {
  std::map<std::string, std::string> env;
  std::vector<std::string> files;
  for (const auto& line : split_lines(unit)) {
    // The number is the length of "Environment="; below, 16 is that of "EnvironmentFile=".
    if (line.rfind("Environment=", 0) == 0) assignments(line.substr(12), env);
    if (line.rfind("EnvironmentFile=", 0) == 0) {
      std::string path = line.substr(16);
      // In systemd a leading "-" marks a file that may be missing. It is no part of the path;
      // missing files are passed over below in either case.
      if (!path.empty() && path[0] == '-') path.erase(0, 1);
      files.push_back(path);
    }
  }
  // systemd reads the files after the unit's own lines, in their order.
  for (const auto& path : files) {
    const auto text = read(path);
    if (!text) continue;
    for (const auto& line : split_lines(*text)) {
      // Blank lines and comments are skipped, with or without an indent.
      const auto first = line.find_first_not_of(" \t");
      if (first != std::string::npos && line[first] != '#') assignments(line.substr(first), env);
    }
  }
  const auto it = env.find("WORKER_CLASS");
  return it == env.end() ? "" : it->second;
}

// The shape is what setup_script unpacks: pairs of name and token for workers, triples of name,
// type and worker for devices. A change here needs the same change there.
std::string setup_text(const State& st, const std::set<std::string>& types,
                       const std::vector<Device>& devices) {
  // Begun as arrays, so that an empty list is written as [] and not as null, which the script
  // could not loop over.
  nlohmann::json workers = nlohmann::json::array(), devs = nlohmann::json::array();
  for (std::size_t i = 0; i < st.workers.size(); i++)
    workers.push_back({st.workers[i], st.worker_tokens[i]});
  for (const auto& d : devices) devs.push_back({d.name, d.type, d.worker});
  const nlohmann::json setup = {{"user", st.user},
                                {"token", st.token},
                                {"workers", workers},
                                {"types", types},
                                {"devices", devs}};
  return dump(setup);
}

// Goes from checks to state, database, server files, registration and services, in that order:
// each step uses what the one before has made. Run again on a lab that is up, it reports this and
// returns 0.
int start(const Options& o) {
  check_programs();
  // The class lava-server's own service runs: the other may not be there.
  const std::string worker_class = gunicorn_worker_class(gunicorn_unit(), read_file);
  if (worker_class.empty())
    throw Fail("lava-server-gunicorn.service names no gunicorn worker class (WORKER_CLASS)");
  const auto began = std::chrono::steady_clock::now();
  const std::string dir = lab_dir(o);
  const std::string run_dir = run_dir_of(dir);
  // Held until the function returns, so that a start and a stop of the same folder do not mix.
  FileLock lock(dir + "/lock");
  State st;
  if (fs::exists(state_path(dir))) st = read_state(state_path(dir));
  if (runs_already(st, dir, run_dir)) return 0;
  const Targets targets = Targets::load(o.source_dir + "/targets");
  complete_state(st, dir, o.workers);
  // Worked out before the database is touched, so a missing device dictionary fails while nothing
  // runs yet.
  const auto devs = devices(targets, o.source_dir, st.workers);

  // The services hold the users' lock shared for as long as they run.
  const Postgres pgf = postgres_files();
  FileLock users(pgf.users, FileLock::Mode::shared);
  start_database(st, pgf);
  st.ports = choose_ports(st.ports, port_free, free_port);
  // Saved before the services start: if a later step fails, the database's name, its password and
  // the ports are still known to the next start or stop.
  write_secret(state_path(dir), state_text(st));

  const auto env = server_env(st, dir);
  prepare_server(st, dir, env);
  const std::set<std::string> types = write_devices(devs, o.source_dir, dir);
  write_workers(st, run_dir);
  register_lab(st, types, devs, env);

  // Must come before the services are spawned, which inherit the lock; it then stays held after
  // this command has ended.
  users.share_with_children();
  Services services =
      spawn_services(service_commands(st, dir, run_dir, worker_class), env, dir, run_dir);
  wait_ready(st, services, dir);

  // Recorded only now, when all of them answer; start time and pid together are what service_alive
  // compares later.
  for (auto& [name, p] : services)
    st.services.push_back({name, p.pid(), start_time_of(p.pid()).value_or(0)});
  write_secret(state_path(dir), state_text(st));
  // Let go last, after the state that names them is written, so that the services go on without
  // this process.
  for (auto& service : services) service.second.release();
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("lab %s: %zu devices (%zu device types) on %zu workers, ready in %.1f s\n",
              dir.c_str(), devs.size(), types.size(), st.workers.size(), took);
  std::printf("lab up at %s; lavacli identity %s\n", url_of(st).c_str(), st.identity.c_str());
  return 0;
}

// Ends the processes first, then undoes the lab's settings, and stops the cluster if no one else
// needs it. The state is kept for the next start unless a purge is asked for.
int stop(const Options& o) {
  const auto began = std::chrono::steady_clock::now();
  const std::string dir = lab_dir(o);
  const std::string run_dir = run_dir_of(dir);
  FileLock lock(dir + "/lock");
  if (!fs::exists(state_path(dir))) {
    std::printf("no lab in %s\n", dir.c_str());
    return 0;
  }
  State st = read_state(state_path(dir));
  // Counted before the signals, for the closing message.
  const std::size_t before = lab_processes(run_dir).size();
  const auto left = end_processes(run_dir);
  if (!left.empty()) {
    std::string pids;
    for (const pid_t p : left) pids += " " + std::to_string(p);
    throw Fail("processes of the lab outlived SIGKILL:" + pids, 1);
  }
  st.services.clear();
  // The identity and the workers' dispatcher settings name this lab's
  // ports and workers only; start writes them again.
  if (have_program("lavacli")) run({"lavacli", "identities", "delete", st.identity}, 30s);
  for (const auto& w : st.workers) {
    std::error_code ec;
    fs::remove_all("/etc/lava-server/dispatcher.d/" + w, ec);
  }
  {
    // The block bounds the mutex: it covers looking at the cluster, dropping the database and
    // stopping the server, and is free again before the files go.
    const Postgres pgf = postgres_files();
    FileLock mutex(pgf.mutex);
    const auto cluster = find_cluster();
    const auto slash = st.pg_cluster.find('/');
    const std::string version = st.pg_cluster.substr(0, slash),
                      name = st.pg_cluster.substr(slash + 1);
    if (o.purge) {
      // Dropping needs a running server, so one that is down is started, with the marker that lets
      // the code below stop it again.
      if (cluster && !cluster->online) {
        write_file_atomic(pgf.started, st.pg_cluster + "\n");
        must({"pg_ctlcluster", version, name, "start"}, {system_path}, 120s);
      }
      // The database goes first: PostgreSQL refuses to drop a role that still owns one.
      must(psql(st, "postgres", "DROP DATABASE IF EXISTS " + st.database), {system_path});
      must(psql(st, "postgres", "DROP ROLE IF EXISTS " + st.database), {system_path});
    }
    // The last lab stops the cluster that a lab started, unless another
    // client came meanwhile.
    if (fs::exists(pgf.started) && FileLock::try_lock(pgf.users) && !cluster_shared(st)) {
      // The users' lock could be taken just now, so no lab's services hold it shared; this lab's
      // own ended above.
      must({"pg_ctlcluster", version, name, "stop"}, {system_path}, 120s);
      // Removed after the stop succeeded; if must throws, the marker stays and a later stop can
      // try again.
      fs::remove(pgf.started);
    }
  }
  if (o.purge) {
    // Named one by one, so the folder itself, its lock file, held at this moment, and anything
    // else in it stay.
    for (const char* sub : {"media", "log", "devices", "device-types", "health-checks",
                            "dispatcher.d", "run", "events.sock", "lab.toml"}) {
      std::error_code ec;
      fs::remove_all(dir + "/" + sub, ec);
    }
  } else {
    // Saved with no services but with identity, secrets, workers and ports, so the next start
    // brings the same lab back.
    write_secret(state_path(dir), state_text(st));
  }
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("lab %s stopped: %zu processes ended in %.1f s\n", st.identity.c_str(), before, took);
  return 0;
}

// Takes no lock, so it can be asked while a start is under way. The result is 0 where every
// recorded service runs and 1 otherwise, also where there is no lab.
int status(const Options& o) {
  const std::string dir = lab_dir(o);
  const std::string run_dir = run_dir_of(dir);
  if (!fs::exists(state_path(dir))) {
    std::printf("no lab in %s\n", dir.c_str());
    return 1;
  }
  const State st = read_state(state_path(dir));
  std::size_t up = 0;
  std::set<pid_t> known;
  for (const auto& s : st.services) {
    const bool alive = service_alive(s, run_dir);
    up += alive;
    // Dead services are noted too; what matters below is that recorded pids are not counted again
    // as others.
    known.insert(s.pid);
    std::printf("%-12s %s\n", s.name.c_str(),
                alive ? ("runs, pid " + std::to_string(s.pid)).c_str() : "does not run");
  }
  std::size_t others = 0;
  // What is in the run folder without being recorded: the services' children and running jobs.
  for (const pid_t p : lab_processes(run_dir)) others += !known.count(p);
  // The test for an empty list is needed: after a stop, 0 of 0 services would otherwise pass as
  // running.
  const bool running = !st.services.empty() && up == st.services.size();
  if (running)
    std::printf(
        "lab %s runs at %s with %zu more processes (service workers, jobs); lavacli identity %s\n",
        st.identity.c_str(), url_of(st).c_str(), others, st.identity.c_str());
  else
    std::printf("lab %s does not run (%zu of %zu services, %zu other processes)\n",
                st.identity.c_str(), up, st.services.size(), others);
  return running ? 0 : 1;
}

}  // namespace dkc::lab
