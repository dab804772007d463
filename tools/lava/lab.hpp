// SPDX-License-Identifier: GPL-2.0-or-later
// A LAVA lab on this machine, started by the project: PostgreSQL's database,
// lava-server's web service, scheduler and publisher, and workers with a
// device for every target that has a LAVA device, each service a process of
// its own, in a folder of the lab's own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "targets/targets.hpp"

namespace dkc::lab {

// A device of the lab: one per target with a LAVA device, on each worker.
struct Device {
  std::string name;        // qemu-TARGET-WORKER
  std::string type;        // qemu-TARGET
  std::string worker;      // the worker's name
  std::string dictionary;  // lava/devices/qemu-TARGET.yaml, in the tree
};

// The devices of the targets with a [lava] section, in the targets' order;
// throws Fail where a target's dictionary has not been rendered.
std::vector<Device> devices(const Targets& targets, const std::string& source_dir,
                            const std::vector<std::string>& workers);

// The device dictionary as the server reads it: the rendered YAML, kept
// from Jinja, so that the server runs the very device lava-run-local does.
std::string device_dictionary(const std::string& yaml, const std::string& from);

// The lavacli identity (and prefix of the worker names) of a lab folder:
// dkc-lab for the default one, with a short hash of the folder otherwise.
std::string identity_of(const std::string& dir, const std::string& default_dir);

// The ports of a lab, all on 127.0.0.1.
struct Ports {
  int http = 0;       // gunicorn
  int publisher = 0;  // lava-publisher's websocket
  int events = 0;     // lava-publisher's event socket
};

// The recorded ports where each is still free (and unlike the others),
// new free ones otherwise.
Ports choose_ports(const Ports& recorded, const std::function<bool(int)>& is_free,
                   const std::function<int()>& any_free);
// Whether 127.0.0.1:PORT can be bound now.
bool port_free(int port);
// A port the kernel gives as free on 127.0.0.1.
int free_port();

// A running service of the lab.
struct Service {
  std::string name;
  pid_t pid = 0;
  unsigned long long start_time = 0;  // /proc/PID/stat's, so that a reused pid is told apart
};

// What the lab keeps in DIR/lab.toml.
struct State {
  std::string identity;
  std::string user = "dkc-lab";
  std::string token;
  std::string database;  // its name and its role's
  std::string db_password;
  std::string secret_key;
  std::string pg_cluster;  // VERSION/NAME
  int pg_port = 0;
  std::string lava_version;  // of the migrated database
  Ports ports;
  std::vector<std::string> workers;
  std::vector<std::string> worker_tokens;
  std::vector<Service> services;
};

State read_state(const std::string& path);  // throws Fail on a broken file
std::string state_text(const State& state);

// The settings lava-server's processes take from their environment
// (LAVA_YAML_SETTINGS_*, SECRET_KEY): the lab's database, folders and
// sockets, so that nothing of /etc/lava-server's server is used.
std::vector<std::string> server_env(const State& state, const std::string& dir);

// The lab's processes: those whose working folder is the lab's run folder
// or under it (every service starts there, lava-run and its children
// inherit it), the caller and its ancestors aside.
std::vector<pid_t> lab_processes(const std::string& run_dir);
// Sends the signal to the pid only if it is still a process of the run
// folder, through a pidfd so that a reused pid is never hit.
bool signal_lab_process(pid_t pid, const std::string& run_dir, int sig);

// Where the labs of this machine agree on Debian's PostgreSQL cluster: a
// lock for starting and stopping it, one that every running lab's services
// hold shared, and a mark that a lab started it (then the last lab to stop
// stops it).
struct Postgres {
  std::string mutex, users, started;
};
Postgres postgres_files();

// What the lab's setup makes in lava-server's database, as JSON: the user
// and its token, the workers with theirs, the device types, the devices.
std::string setup_text(const State& st, const std::set<std::string>& types,
                       const std::vector<Device>& devices);

// The gunicorn worker class of lava-server's own web service, from its
// systemd unit: the unit's Environment= WORKER_CLASS, as the files of its
// EnvironmentFile= lines (read with read; none where a file is missing) set
// it last.  "" where none names one.  2023.01 runs eventlet, 2026.10
// gthread, and each lacks the other's.
std::string gunicorn_worker_class(
    const std::string& unit,
    const std::function<std::optional<std::string>(const std::string&)>& read);

// The lab's commands; each prints what it did and gives the exit status.
struct Options {
  std::string dir;  // the lab's folder
  std::string source_dir;
  int workers = 2;
  bool purge = false;  // stop: drop the lab's database and remove its files
};
int start(const Options& options);
int stop(const Options& options);
int status(const Options& options);

}  // namespace dkc::lab
