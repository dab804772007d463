// SPDX-License-Identifier: GPL-2.0-or-later
#include "lava/lab_client.hpp"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "base/text.hpp"
#include "base/tool.hpp"

namespace dkc {

namespace {

// What the kernel prints as it panics.
const char* const panic_text = "Kernel panic - not syncing";

std::string scalar(const YAML::Node& map, const char* key) {
  const YAML::Node n = yaml_at(map, key);
  if (!n.IsDefined() || n.IsNull() || !n.IsScalar()) return "";
  return n.Scalar();
}

struct Url {
  std::string scheme, user, token, host, path;
};

// http(s)://[USER[:TOKEN]@]HOST[:PORT][/PATH]; nothing where it is not one.
std::optional<Url> parse_url(const std::string& text) {
  Url u;
  const auto colon = text.find("://");
  if (colon == std::string::npos) return std::nullopt;
  u.scheme = text.substr(0, colon);
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  std::string rest = text.substr(colon + 3);
  const auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "" : rest.substr(slash);
  const auto at = authority.rfind('@');
  if (at != std::string::npos) {
    const std::string info = authority.substr(0, at);
    authority.erase(0, at + 1);
    const auto c = info.find(':');
    u.user = info.substr(0, c);
    if (c != std::string::npos) u.token = info.substr(c + 1);
  }
  if (authority.empty() || authority.find_first_of(" \t/") != std::string::npos)
    return std::nullopt;
  u.host = authority;
  if (u.path.empty() || u.path == "/") u.path = "/RPC2";
  return u;
}

}  // namespace

std::string lavacli_config_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return std::string(xdg) + "/lavacli.yaml";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "") + "/.config/lavacli.yaml";
}

LabAddress lab_address(const std::string& lab, const std::string& token,
                       const std::string& config_text, const std::string& config_path) {
  LabAddress a;
  if (lab.find("://") == std::string::npos) {
    if (!token.empty())
      throw Fail("--lab-token goes with a URL, not with the lavacli identity '" + lab + "'");
    YAML::Node config;
    try {
      config = YAML::Load(config_text);
    } catch (const YAML::Exception& e) {
      throw Fail(config_path + ": not YAML: " + e.what());
    }
    std::vector<std::string> names;
    if (config.IsMap())
      for (const auto& kv : config) names.push_back(kv.first.Scalar());
    const YAML::Node id = yaml_at(config, lab.c_str());
    if (!id.IsMap())
      throw Fail("unknown lavacli identity '" + lab + "' (" +
                 (names.empty() ? "no identity in " + config_path
                                : "identities in " + config_path + ": " + join(names, ", ")) +
                 ")");
    const auto u = parse_url(scalar(id, "uri"));
    if (!u) throw Fail("lavacli identity '" + lab + "' has no http(s) uri in " + config_path);
    a.identity = lab;
    a.shown = lab;
    a.web = u->scheme + "://" + u->host + "/";
    a.rpc = u->scheme + "://" + u->host + u->path;
    a.user = scalar(id, "username");
    if (a.user.empty()) a.user = u->user;
    a.token = scalar(id, "token");
    if (a.token.empty()) a.token = u->token;
    return a;
  }
  auto u = parse_url(lab);
  if (!u) throw Fail("--lab: not an http(s) URL or a lavacli identity: " + lab);
  if (!token.empty()) {
    if (!u->token.empty()) throw Fail("--lab-token given, and a token in the URL too");
    u->token = token;
  }
  if (u->user.empty() || u->token.empty())
    throw Fail("--lab " + u->scheme + "://" + u->host + u->path +
               " needs a user and a token: https://USER:TOKEN@HOST/, or USER@ and --lab-token");
  a.shown = u->scheme + "://" + u->user + "@" + u->host + u->path;
  a.web = u->scheme + "://" + u->host + "/";
  a.rpc = u->scheme + "://" + u->host + u->path;
  a.user = u->user;
  a.token = u->token;
  return a;
}

std::string without_tokens(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t scheme; (scheme = text.find("://", at)) != std::string::npos;) {
    const std::size_t start = scheme + 3;
    out += text.substr(at, start - at);
    const std::size_t end = text.find_first_of("/ \t\n'\")", start);
    const std::string authority = text.substr(start, end == std::string::npos ? end : end - start);
    const auto atsign = authority.rfind('@');
    const auto colon = authority.find(':');
    if (atsign != std::string::npos && colon < atsign)
      out += authority.substr(0, colon) + authority.substr(atsign);
    else
      out += authority;
    at = start + authority.size();
  }
  return out + text.substr(at);
}

std::string job_url(const LabAddress& lab, const std::string& id) {
  return lab.web + "scheduler/job/" + id;
}

std::optional<long long> lava_time(const std::string& text) {
  // YYYYMMDDTHH:MM:SS
  if (text.size() != 17 || text[8] != 'T' || text[11] != ':' || text[14] != ':')
    return std::nullopt;
  for (const std::size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 12, 13, 15, 16})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(text.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(text.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(text.substr(6, 2));
  tm.tm_hour = std::stoi(text.substr(9, 2));
  tm.tm_min = std::stoi(text.substr(12, 2));
  tm.tm_sec = std::stoi(text.substr(15, 2));
  return static_cast<long long>(::timegm(&tm));
}

LabJob parse_job(const std::string& yaml) {
  YAML::Node n;
  try {
    n = YAML::Load(yaml);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(std::string("the job's details are not YAML: ") + e.what());
  }
  LabJob j;
  j.id = scalar(n, "id");
  j.state = scalar(n, "state");
  j.health = scalar(n, "health");
  if (j.id.empty() || j.state.empty() || j.health.empty())
    throw std::runtime_error("the job's details have no id, state and health");
  j.device = scalar(n, "device");
  j.failure = scalar(n, "failure_comment");
  j.submitted = lava_time(scalar(n, "submit_time"));
  j.started = lava_time(scalar(n, "start_time"));
  j.ended = lava_time(scalar(n, "end_time"));
  return j;
}

LabResults parse_results(const std::string& yaml) {
  YAML::Node n;
  try {
    n = YAML::Load(yaml);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(std::string("the job's results are not YAML: ") + e.what());
  }
  if (!n.IsSequence()) throw std::runtime_error("the job's results are not a list");
  LabResults r;
  for (const YAML::Node& c : n) {
    const std::string suite = scalar(c, "suite"), name = scalar(c, "name"),
                      result = scalar(c, "result");
    if (suite.empty() || name.empty() || result.empty())
      throw std::runtime_error("a result without suite, name and result");
    if (suite != "lava") {
      r.cases.push_back({name, result});
      continue;
    }
    if (name != "job") continue;
    r.job_result = result;
    const YAML::Node meta = yaml_at(c, "metadata");
    const std::string type = scalar(meta, "error_type"), msg = scalar(meta, "error_msg");
    if (!type.empty() || !msg.empty())
      r.error = (type.empty() ? "unknown" : type) + " error: " + (msg.empty() ? "no reason" : msg);
  }
  return r;
}

std::string kernel_panic_in_log(const std::string& raw_log) {
  YAML::Node log;
  try {
    log = YAML::Load(raw_log);
  } catch (const YAML::Exception&) {
    return "";
  }
  if (!log.IsSequence()) return "";
  for (const YAML::Node& line : log) {
    if (scalar(line, "lvl") != "target") continue;
    const std::string msg = scalar(line, "msg");
    if (const auto at = msg.find(panic_text); at != std::string::npos) {
      std::string panic = first_line(msg.substr(at));
      while (!panic.empty() && (panic.back() == '\r' || panic.back() == ' ')) panic.pop_back();
      return panic;
    }
  }
  return "";
}

Outcome lab_outcome(const LavaVerdict& verdict, const LabResults& results) {
  if (verdict.status == 0) return Outcome::pass;
  if (verdict.status == 1) return Outcome::fail;
  return results.kernel_fault.empty() ? Outcome::infra_no_verdict : Outcome::kernel_no_verdict;
}

LavaVerdict lab_verdict(const LabJob& job, const LabResults& results,
                        const std::vector<std::string>& expected) {
  LavaVerdict v;
  auto no_verdict = [&](const std::string& why) {
    v.status = 2;
    v.why = why;
    return v;
  };
  if (job.health != "Complete") {
    std::string why = results.error;
    if (why.empty()) why = job.failure;
    if (why.empty()) why = "the lab gave no reason";
    return no_verdict("the lab ended job " + job.id + " " + job.health + ": " + why);
  }
  v.completed = true;
  v.cases = results.cases;
  bool passed = false;
  for (const LavaCase& c : v.cases) {
    if (c.result == "fail") {
      v.status = 1;
      return v;
    }
    passed = passed || c.result == "pass";
  }
  std::vector<std::string> missing;
  for (const std::string& name : expected) {
    bool seen = false;
    for (const LavaCase& c : v.cases) seen = seen || c.name == name;
    if (!seen) missing.push_back(name);
  }
  if (!missing.empty())
    return no_verdict("job " + job.id + " has no result for " + join(missing, ", "));
  if (!passed) return no_verdict("job " + job.id + ": no test case passed or failed");
  v.status = 0;
  return v;
}

std::vector<LabDevice> parse_devices(const std::string& yaml) {
  YAML::Node n;
  try {
    n = YAML::Load(yaml);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(std::string("the lab's devices are not YAML: ") + e.what());
  }
  if (!n.IsSequence()) throw std::runtime_error("the lab's devices are not a list");
  std::vector<LabDevice> out;
  for (const YAML::Node& d : n) {
    LabDevice dev;
    dev.hostname = scalar(d, "hostname");
    dev.type = scalar(d, "type");
    dev.health = scalar(d, "health");
    if (dev.hostname.empty() || dev.type.empty() || dev.health.empty())
      throw std::runtime_error("a device without hostname, type and health");
    out.push_back(dev);
  }
  return out;
}

std::string no_device_online(const std::string& type, const std::vector<LabDevice>& devices) {
  std::vector<std::string> why;
  for (const LabDevice& d : devices) {
    if (d.type != type || d.health == "Retired") continue;
    if (d.health != "Good" && d.health != "Unknown")
      why.push_back(d.hostname + " " + d.health);
    else if (d.worker_state != "Online")
      why.push_back(d.hostname + ": worker " + d.worker + " " +
                    (d.worker_state.empty() ? "in no state the lab gives" : d.worker_state));
    else if (d.worker_health != "Active")
      why.push_back(d.hostname + ": worker " + d.worker + " " +
                    (d.worker_health.empty() ? "in no health the lab gives" : d.worker_health));
    else
      return "";
  }
  return "no worker with a " + type + " device is Online to take it (" +
         (why.empty() ? "the lab has no " + type + " device that is not Retired"
                      : join(why, "; ")) +
         ")";
}

std::string lab_progress(std::size_t done, std::size_t total, std::size_t running,
                         std::size_t queued) {
  return std::to_string(done) + "/" + std::to_string(total) + " done, " + std::to_string(running) +
         " running, " + std::to_string(queued) + " queued";
}

}  // namespace dkc
