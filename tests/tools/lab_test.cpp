// SPDX-License-Identifier: GPL-2.0-or-later
// The lab's parts that need no server: its devices from the targets, the
// dictionaries the server's Jinja reads, its identity, ports, state and
// settings, and which processes it counts as its own.
#include "lava/lab.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "base/sys.hpp"
#include "base/tool.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string source = DKC_SOURCE_DIR;

TEST(LabDevices, OneOfEveryLavaTargetOnEveryWorker) {
  const dkc::Targets targets = dkc::Targets::load(source + "/targets");
  const auto devs = dkc::lab::devices(targets, source, {"lab-w1", "lab-w2"});
  std::size_t lava = 0;
  for (const auto& t : targets.targets()) lava += t.lava.has_value();
  ASSERT_EQ(devs.size(), 2 * lava);
  std::map<std::string, int> names;
  for (const auto& d : devs) {
    names[d.name]++;
    const std::string target = d.type.substr(std::string("qemu-").size());
    ASSERT_NE(targets.find(target), nullptr) << d.type;
    EXPECT_TRUE(targets.find(target)->lava) << target;
    EXPECT_EQ(d.dictionary, "lava/devices/qemu-" + target + ".yaml");
    EXPECT_EQ(d.name, d.type + (d.worker == "lab-w1" ? "-w1" : "-w2"));
  }
  for (const auto& [name, n] : names) EXPECT_EQ(n, 1) << name;
  // Targets without a LAVA device get none.
  for (const auto& d : devs) EXPECT_EQ(d.type.find("x32"), std::string::npos);
}

TEST(LabDevices, AMissingDictionaryIsOneLine) {
  const dkc::Targets targets = dkc::Targets::load(source + "/targets");
  const dkc::TempDir tree;
  try {
    dkc::lab::devices(targets, tree.path(), {"w"});
    FAIL() << "no dictionaries, yet devices";
  } catch (const dkc::Fail& e) {
    EXPECT_EQ(std::string(e.what()),
              "lava/devices/qemu-arm64.yaml: no device dictionary (lava/devices/render makes it)");
  }
}

// The server renders a device's dictionary with Jinja and the job's
// context: what comes out must be the rendered YAML, byte for byte.
class Dictionary : public ::testing::TestWithParam<std::string> {};

TEST_P(Dictionary, TheServersJinjaGivesTheYamlBack) {
  if (!dkc::have_program("/usr/bin/python3") ||
      !dkc::run({"/usr/bin/python3", "-c", "import jinja2"}, 30s).exit.ok())
    GTEST_SKIP() << "no python3-jinja2";
  const dkc::TempDir tmp;
  std::string yaml;
  if (GetParam().rfind("lava/", 0) == 0) {
    yaml = dkc::read_file(source + "/" + GetParam()).value_or("");
    ASSERT_FALSE(yaml.empty()) << GetParam();
  } else {
    yaml = GetParam();
  }
  dkc::write_file_atomic(tmp.path() + "/d.jinja2", dkc::lab::device_dictionary(yaml, "d.yaml"));
  // As lava_scheduler_app's environment has it: trim_blocks, a context.
  const auto out = dkc::run(
      {"/usr/bin/python3", "-c",
       "import sys, jinja2\n"
       "e = jinja2.Environment(loader=jinja2.FileSystemLoader(sys.argv[1]), trim_blocks=True, "
       "autoescape=False)\n"
       "sys.stdout.write(e.get_template('d.jinja2').render(arch='arm64', no_kvm=True))\n",
       tmp.path()},
      30s);
  ASSERT_TRUE(out.exit.ok()) << out.err;
  EXPECT_EQ(out.out, yaml);
}

INSTANTIATE_TEST_SUITE_P(
    Lab, Dictionary,
    ::testing::Values("lava/devices/qemu-x86_64.yaml", "lava/devices/qemu-arm64.yaml",
                      "lava/devices/qemu-s390x.yaml",
                      "a: '{{ arch }}'\nb: {% if no_kvm %}x{% endif %}\n{# c #}\n"));

TEST(LabDictionary, EndrawIsRefused) {
  EXPECT_THROW(dkc::lab::device_dictionary("a: '{% endraw %}{{ x }}'\n", "d.yaml"), dkc::Fail);
}

TEST(LabIdentity, TheDefaultFolderIsDkcLabOthersHashed) {
  const dkc::TempDir tmp;
  const std::string def = tmp.path() + "/cache/lab";
  EXPECT_EQ(dkc::lab::identity_of(def, def), "dkc-lab");
  EXPECT_EQ(dkc::lab::identity_of(tmp.path() + "/cache/./lab", def), "dkc-lab");
  const std::string a = dkc::lab::identity_of(tmp.path() + "/a", def);
  const std::string b = dkc::lab::identity_of(tmp.path() + "/b", def);
  EXPECT_EQ(a.size(), std::string("dkc-lab-").size() + 8);
  EXPECT_EQ(a.rfind("dkc-lab-", 0), 0U);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, dkc::lab::identity_of(tmp.path() + "/a", def)) << "not stable";
}

struct PortCase {
  const char* what;
  dkc::lab::Ports recorded;
  std::vector<int> taken;      // not free
  std::vector<int> new_ports;  // what any_free gives, in turn
  dkc::lab::Ports want;
};

class Ports : public ::testing::TestWithParam<PortCase> {};

TEST_P(Ports, RecordedWhileFreeNewOtherwiseNeverTwice) {
  const PortCase& c = GetParam();
  std::size_t next = 0;
  const auto is_free = [&](int p) {
    return std::find(c.taken.begin(), c.taken.end(), p) == c.taken.end();
  };
  const auto any_free = [&] { return next < c.new_ports.size() ? c.new_ports[next++] : -1; };
  const auto got = dkc::lab::choose_ports(c.recorded, is_free, any_free);
  EXPECT_EQ(got.http, c.want.http) << c.what;
  EXPECT_EQ(got.publisher, c.want.publisher) << c.what;
  EXPECT_EQ(got.events, c.want.events) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Lab, Ports,
    ::testing::Values(
        PortCase{"a first start", {}, {}, {4001, 4002, 4003}, {4001, 4002, 4003}},
        PortCase{"a rerun keeps them", {5001, 5002, 5003}, {}, {4001}, {5001, 5002, 5003}},
        PortCase{"one taken meanwhile", {5001, 5002, 5003}, {5002}, {4001}, {5001, 4001, 5003}},
        PortCase{"a recorded twice", {5001, 5001, 5003}, {}, {4001}, {5001, 4001, 5003}},
        PortCase{"the kernel gives one already chosen",
                 {},
                 {},
                 {4001, 4001, 4002, 4003},
                 {4001, 4002, 4003}}));

TEST(LabPorts, NoneFreeIsOneLine) {
  const auto never = [](int) { return false; };
  const auto none = [] { return -1; };
  EXPECT_THROW(dkc::lab::choose_ports({}, never, none), dkc::Fail);
}

TEST(LabPorts, AFreePortIsFreeUntilBound) {
  const int p = dkc::lab::free_port();
  ASSERT_GT(p, 0);
  EXPECT_TRUE(dkc::lab::port_free(p));
  // A listener of our own on it: then it is taken.
  dkc::Spawn listen;
  listen.argv = {"python3", "-c",
                 "import socket, sys, time\n"
                 "s = socket.socket(); s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen()\n"
                 "time.sleep(30)\n",
                 std::to_string(p)};
  dkc::Process listener(listen);
  for (int i = 0; i < 100 && dkc::lab::port_free(p); i++) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(dkc::lab::port_free(p));
  EXPECT_FALSE(dkc::lab::port_free(0));
  EXPECT_FALSE(dkc::lab::port_free(70000));
}

dkc::lab::State sample_state() {
  dkc::lab::State st;
  st.identity = "dkc-lab-0123abcd";
  st.token = "t0k";
  st.database = "dkclab_12345678";
  st.db_password = "pw\"'";
  st.secret_key = "s3";
  st.pg_cluster = "15/main";
  st.pg_port = 5432;
  st.lava_version = "2023.01-2";
  st.ports = {4001, 4002, 4003};
  st.workers = {"dkc-lab-0123abcd-w1", "dkc-lab-0123abcd-w2"};
  st.worker_tokens = {"a", "b"};
  st.services = {{"gunicorn", 1234, 987654321ULL}, {"dkc-lab-0123abcd-w1", 1240, 5}};
  return st;
}

TEST(LabState, ReadsBackWhatItWrote) {
  const dkc::TempDir tmp;
  const auto st = sample_state();
  dkc::write_file_atomic(tmp.path() + "/lab.toml", dkc::lab::state_text(st));
  const auto got = dkc::lab::read_state(tmp.path() + "/lab.toml");
  EXPECT_EQ(dkc::lab::state_text(got), dkc::lab::state_text(st));
  EXPECT_EQ(got.db_password, st.db_password);
  ASSERT_EQ(got.services.size(), 2U);
  EXPECT_EQ(got.services[0].pid, 1234);
  EXPECT_EQ(got.services[0].start_time, 987654321ULL);
  EXPECT_EQ(got.workers, st.workers);
  EXPECT_EQ(got.ports.events, 4003);
}

TEST(LabState, ABrokenFileIsRefused) {
  const dkc::TempDir tmp;
  for (const char* text : {"identity = \n", "token = \"x\"\n",
                           "identity = \"i\"\ndatabase = \"d\"\n"
                           "workers = [{name = \"w\"}, {token = \"t\"}]\n"}) {
    dkc::write_file_atomic(tmp.path() + "/lab.toml", text);
    EXPECT_THROW(dkc::lab::read_state(tmp.path() + "/lab.toml"), dkc::Fail) << text;
  }
}

TEST(LabSettings, EveryPathIsTheLabsAndEverySocketLoopback) {
  const auto st = sample_state();
  const std::string dir = "/srv/some lab";
  std::map<std::string, YAML::Node> settings;
  std::string path, secret;
  for (const auto& e : dkc::lab::server_env(st, dir)) {
    const auto eq = e.find('=');
    const std::string name = e.substr(0, eq), value = e.substr(eq + 1);
    if (name.rfind("LAVA_YAML_SETTINGS_", 0) == 0)
      settings[name.substr(19)] = YAML::Load(value);
    else if (name == "PATH")
      path = value;
    else if (name == "SECRET_KEY")
      secret = value;
  }
  EXPECT_EQ(path, "/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_EQ(secret, "s3");
  const auto db = settings.at("DATABASES")["default"];
  EXPECT_EQ(db["NAME"].as<std::string>(), "dkclab_12345678");
  EXPECT_EQ(db["USER"].as<std::string>(), "dkclab_12345678");
  EXPECT_EQ(db["PASSWORD"].as<std::string>(), "pw\"'");
  EXPECT_EQ(db["HOST"].as<std::string>(), "127.0.0.1");
  EXPECT_EQ(db["PORT"].as<int>(), 5432);
  for (const char* key : {"MEDIA_ROOT", "DJANGO_LOGFILE", "DEVICES_PATH", "HEALTH_CHECKS_PATH",
                          "DISPATCHER_CONFIG_PATH"})
    EXPECT_EQ(settings.at(key).as<std::string>().rfind(dir + "/", 0), 0U) << key;
  EXPECT_EQ(settings.at("DEVICE_TYPES_PATHS")[0].as<std::string>(), dir + "/device-types");
  EXPECT_EQ(settings.at("EVENT_SOCKET").as<std::string>(), "tcp://127.0.0.1:4003");
  EXPECT_EQ(settings.at("INTERNAL_EVENT_SOCKET").as<std::string>(),
            "ipc://" + dir + "/events.sock");
  EXPECT_TRUE(settings.at("EVENT_NOTIFICATION").as<bool>());
}

// The setup as the lab's Django shell reads it (Python's json), names with
// quotes, backslashes and control characters kept whole.
TEST(LabSetup, PythonReadsEveryNameBack) {
  auto st = sample_state();
  st.user = "u\"s\\er";
  st.worker_tokens = {"a\nb", "\x01"};
  const std::vector<dkc::lab::Device> devs = {{"qemu-x86_64-w1", "qemu-x86_64", st.workers[0], ""},
                                              {"qemu-\"q\"-w2", "qemu-\"q\"", st.workers[1], ""}};
  const std::string text = dkc::lab::setup_text(st, {"qemu-x86_64", "qemu-\"q\""}, devs);
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  const dkc::Output o = dkc::run({"python3", "-c",
                                  "import json, os\n"
                                  "d = json.loads(os.environ['SETUP'])\n"
                                  "print(repr((d['user'], d['token'], d['workers'], "
                                  "d['types'], d['devices'])))"},
                                 std::chrono::seconds(30), {"SETUP=" + text});
  ASSERT_TRUE(o.exit.ok()) << o.err;
  EXPECT_EQ(o.out,
            "('u\"s\\\\er', 't0k', [['dkc-lab-0123abcd-w1', 'a\\nb'], "
            "['dkc-lab-0123abcd-w2', '\\x01']], ['qemu-\"q\"', 'qemu-x86_64'], "
            "[['qemu-x86_64-w1', 'qemu-x86_64', 'dkc-lab-0123abcd-w1'], "
            "['qemu-\"q\"-w2', 'qemu-\"q\"', 'dkc-lab-0123abcd-w2']])\n");
}

// A child that works in the run folder is the lab's; one elsewhere is not,
// and is never signalled.
TEST(LabProcesses, ThoseInTheRunFolderOnly) {
  const dkc::TempDir tmp;
  const std::string run = tmp.path() + "/run";
  fs::create_directories(run + "/w1");
  fs::create_directories(tmp.path() + "/running");  // a name that starts like it
  dkc::Spawn in, beside;
  in.argv = beside.argv = {"sleep", "60"};
  in.cwd = run + "/w1";
  beside.cwd = tmp.path() + "/running";
  dkc::Process p(in), q(beside);
  const pid_t pid = p.pid();
  std::vector<pid_t> found;
  for (int i = 0; i < 100; i++) {
    found = dkc::lab::lab_processes(run);
    if (!found.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(found, std::vector<pid_t>{pid});
  EXPECT_FALSE(dkc::lab::signal_lab_process(q.pid(), run, SIGKILL));
  EXPECT_FALSE(q.poll());
  EXPECT_TRUE(dkc::lab::signal_lab_process(pid, run, SIGKILL));
  const auto e = p.wait(10s);
  EXPECT_TRUE(e.signalled);
  EXPECT_EQ(e.code, SIGKILL);
  EXPECT_FALSE(q.poll());
  // Reaped, its pid is no process of the lab.
  EXPECT_FALSE(dkc::lab::signal_lab_process(pid, run, SIGKILL));
  EXPECT_TRUE(dkc::lab::lab_processes(run).empty());
}

// gunicorn's worker class as lava-server's own unit gives it, and as its
// environment files set it over the unit.
struct WorkerClassCase {
  std::string unit;                          // a fixture of lab/
  std::map<std::string, std::string> files;  // the environment files there are
  std::string expected;
};

class WorkerClass : public ::testing::TestWithParam<WorkerClassCase> {};

TEST_P(WorkerClass, TheUnitsThenItsFilesLast) {
  const std::string unit = dkc::read_whole(source + "/tests/tools/fixtures/lab/" + GetParam().unit);
  std::vector<std::string> asked;
  const auto read = [&](const std::string& path) -> std::optional<std::string> {
    asked.push_back(path);
    const auto it = GetParam().files.find(path);
    if (it == GetParam().files.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(dkc::lab::gunicorn_worker_class(unit, read), GetParam().expected);
  // Both of Debian's files, in the unit's order.
  EXPECT_EQ(asked, (std::vector<std::string>{"/etc/default/lava-server-gunicorn",
                                             "/etc/lava-server/lava-server-gunicorn"}));
}

const std::string stock_file =
    "# Worker class\n"
    "# Default to eventlet which is more appropriate when downloading large job logs\n"
    "# WORKER_CLASS=\"eventlet\"\n"
    "# WORKERS=4\n";

INSTANTIATE_TEST_SUITE_P(
    Lab, WorkerClass,
    ::testing::Values(WorkerClassCase{"gunicorn-2023.01.service", {}, "eventlet"},
                      WorkerClassCase{"gunicorn-2026.10.service", {}, "gthread"},
                      WorkerClassCase{"gunicorn-2026.10.service",
                                      {{"/etc/lava-server/lava-server-gunicorn", stock_file}},
                                      "gthread"},
                      WorkerClassCase{"gunicorn-2023.01.service",
                                      {{"/etc/lava-server/lava-server-gunicorn", stock_file}},
                                      "eventlet"},
                      WorkerClassCase{"gunicorn-2023.01.service",
                                      {{"/etc/default/lava-server-gunicorn", "WORKER_CLASS=sync\n"},
                                       {"/etc/lava-server/lava-server-gunicorn",
                                        stock_file + "  WORKER_CLASS=\"gevent\"\n"}},
                                      "gevent"},
                      WorkerClassCase{
                          "gunicorn-2023.01.service",
                          {{"/etc/default/lava-server-gunicorn", "WORKER_CLASS='gthread'\n"}},
                          "gthread"}));

TEST(LabWorkerClass, AUnitThatNamesNoneGivesNone) {
  const auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(dkc::lab::gunicorn_worker_class("[Service]\nEnvironment=WORKERS=4\n", none), "");
  EXPECT_EQ(dkc::lab::gunicorn_worker_class(
                "[Service]\nEnvironment=\"WORKER_CLASS=gthread\" LOGLEVEL=INFO\n", none),
            "gthread");
}

// Bad input and a missing package: one line, exit 2, and no lab.
struct BadCase {
  std::vector<std::string> args;
  bool empty_path;
  std::string line;
};

class BadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadInput, OneLineExit2) {
  const dkc::TempDir tmp;
  std::vector<std::string> argv = {DKC_TOOLS, "lava-lab", "--dir", tmp.path() + "/lab"};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  const auto out = dkc::run(argv, 60s,
                            GetParam().empty_path ? std::vector<std::string>{"PATH=" + tmp.path()}
                                                  : std::vector<std::string>{});
  EXPECT_EQ(out.exit.code, 2);
  EXPECT_FALSE(out.exit.signalled);
  EXPECT_EQ(out.err, "lava-lab: " + GetParam().line + "\n");
  EXPECT_EQ(out.out, "");
  EXPECT_FALSE(fs::exists(tmp.path() + "/lab/lab.toml"));
}

INSTANTIATE_TEST_SUITE_P(
    Lab, BadInput,
    ::testing::Values(
        BadCase{{}, false, "no command given (start, stop or status)"},
        BadCase{{"restart"}, false, "no command restart (start, stop or status)"},
        BadCase{
            {"start", "--workers", "0"}, false, "--workers takes a number from 1 to 16, not '0'"},
        BadCase{
            {"start", "--workers", "17"}, false, "--workers takes a number from 1 to 16, not '17'"},
        BadCase{
            {"start", "--workers", "2x"}, false, "--workers takes a number from 1 to 16, not '2x'"},
        BadCase{{"stop", "--now"}, false, "stop takes no '--now'"},
        BadCase{{"start"},
                true,
                "lava-server not found (apt-get install --no-install-recommends lava-server)"}));

}  // namespace
