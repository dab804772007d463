// SPDX-License-Identifier: GPL-2.0-or-later
#include "lava/lab_api.hpp"

#include <httplib.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "base/text.hpp"

namespace dkc {

namespace {

std::string base64(const std::string& in) {
  static const char* const digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (const int shift : {18, 12, 6, 0}) out += digits[(n >> shift) & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned n = static_cast<unsigned char>(in[i]) << 16;
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned n =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += digits[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// scheme://host[:port] and the path of a URL.
std::pair<std::string, std::string> split_url(const std::string& url) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (slash == std::string::npos) return {url, "/"};
  return {url.substr(0, slash), url.substr(slash)};
}

std::string string_of(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// What an HTTP status says, for one line.
std::string http_why(int status, const std::string& body) {
  std::string why = "HTTP " + std::to_string(status);
  if (status == 401) why += " Unauthorized";
  const std::string line = first_line(body);
  if (!line.empty() && line.size() < 200 && line.find('<') == std::string::npos) why += ": " + line;
  return why;
}

}  // namespace

LabError::LabError(int s, const std::string& message) : std::runtime_error(message), status(s) {}

LabApi::LabApi(const LabAddress& lab) : lab_(lab) {
  const auto [base, path] = split_url(lab.rpc);
  rpc_path_ = path;
  // The REST API beside XML-RPC: /lava/RPC2 has /lava/api/v0.2/.
  rest_prefix_ = path.substr(0, path.rfind('/') + 1) + "api/v0.2/";
  basic_ = "Basic " + base64(lab.user + ":" + lab.token);
  http_ = std::make_unique<httplib::Client>(base);
  http_->set_keep_alive(true);
  // A request goes in more than one write: Nagle would hold each for an ACK.
  http_->set_tcp_nodelay(true);
  set_limit(std::chrono::seconds(30));
}

LabApi::~LabApi() = default;

void LabApi::set_limit(std::chrono::seconds limit) {
  const std::lock_guard<std::mutex> hold(mu_);
  http_->set_connection_timeout(std::min<std::chrono::seconds>(limit, std::chrono::seconds(10)));
  http_->set_read_timeout(limit);
  http_->set_write_timeout(limit);
}

std::string LabApi::post(const std::string& body) {
  const std::lock_guard<std::mutex> hold(mu_);
  requests_++;
  const httplib::Headers headers = {{"Authorization", basic_}};
  auto res = http_->Post(rpc_path_, headers, body, "text/xml");
  if (!res) throw LabError(0, "no answer: " + httplib::to_string(res.error()));
  if (const long long t = http_date(res->get_header_value("Date")); t) server_time_ = t;
  if (res->status != 200) throw LabError(res->status, http_why(res->status, res->body));
  return std::move(res->body);
}

std::string LabApi::get(const std::string& target) {
  const std::lock_guard<std::mutex> hold(mu_);
  requests_++;
  const httplib::Headers headers = {{"Authorization", "Token " + lab_.token},
                                    {"Accept", "application/json"}};
  auto res = http_->Get(target, headers);
  if (!res) throw LabError(0, "no answer: " + httplib::to_string(res.error()));
  if (const long long t = http_date(res->get_header_value("Date")); t) server_time_ = t;
  if (res->status != 200) throw LabError(res->status, http_why(res->status, res->body));
  return std::move(res->body);
}

XValue LabApi::call(const std::string& method, const std::vector<XValue>& params) {
  return xmlrpc_answer(post(xmlrpc_call(method, params)));
}

std::vector<XSlot> LabApi::multicall(const std::string& method,
                                     const std::vector<std::vector<XValue>>& params,
                                     std::size_t chunk) {
  std::vector<XSlot> out;
  out.reserve(params.size());
  for (std::size_t at = 0; at < params.size(); at += chunk) {
    const std::vector<std::vector<XValue>> part(
        params.begin() + static_cast<std::ptrdiff_t>(at),
        params.begin() + static_cast<std::ptrdiff_t>(std::min(params.size(), at + chunk)));
    auto slots = xmlrpc_slots(post(xmlrpc_multicall(method, part)), part.size());
    for (auto& s : slots) out.push_back(std::move(s));
  }
  return out;
}

std::vector<nlohmann::json> LabApi::list(const std::string& path, const std::string& query) {
  std::vector<nlohmann::json> out;
  std::string target = rest_prefix_ + path + "?" + query;
  for (int pages = 0; !target.empty(); pages++) {
    if (pages == 1000) throw std::runtime_error("the lab's list of " + path + " has no end");
    RestPage page = parse_rest_page(get(target));
    for (auto& i : page.items) out.push_back(std::move(i));
    target = page.next.empty() ? "" : split_url(page.next).second;
  }
  return out;
}

long long LabApi::server_time() const {
  const std::lock_guard<std::mutex> hold(mu_);
  return server_time_;
}

unsigned long LabApi::requests() const {
  const std::lock_guard<std::mutex> hold(mu_);
  return requests_;
}

LabJob rest_job(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("id") || !j["id"].is_number_integer())
    throw std::runtime_error("a job of the lab's list without an id");
  LabJob job;
  job.id = std::to_string(j["id"].get<long long>());
  job.state = string_of(j, "state");
  job.health = string_of(j, "health");
  if (job.state.empty() || job.health.empty())
    throw std::runtime_error("job " + job.id + " of the lab's list has no state and health");
  job.device = string_of(j, "actual_device");
  job.failure = string_of(j, "failure_comment");
  job.submitted = rest_time(string_of(j, "submit_time"));
  job.started = rest_time(string_of(j, "start_time"));
  job.ended = rest_time(string_of(j, "end_time"));
  return job;
}

RestPage parse_rest_page(const std::string& body) {
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) throw std::runtime_error("the lab's list is not JSON");
  if (!j.is_object() || !j.contains("results") || !j["results"].is_array())
    throw std::runtime_error("the lab's list has no results");
  RestPage page;
  page.items = j["results"].get<std::vector<nlohmann::json>>();
  page.next = string_of(j, "next");
  return page;
}

std::optional<long long> rest_time(const std::string& text) {
  // YYYY-MM-DDTHH:MM:SS, then fractions and a zone that is UTC.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T') return std::nullopt;
  std::string compact =
      text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2) + "T" + text.substr(11, 8);
  const std::string zone = text.substr(19);
  const auto z = zone.find_first_not_of(".0123456789");
  if (z != std::string::npos && zone.substr(z) != "Z" && zone.substr(z) != "+00:00")
    return std::nullopt;
  return lava_time(compact);
}

long long http_date(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end) return 0;
  return static_cast<long long>(::timegm(&tm));
}

std::string rest_filter_time(long long t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

std::vector<LabDevice> lab_devices(const std::vector<nlohmann::json>& devices,
                                   const std::vector<nlohmann::json>& workers) {
  std::map<std::string, std::pair<std::string, std::string>> status;
  for (const auto& w : workers)
    status[string_of(w, "hostname")] = {string_of(w, "state"), string_of(w, "health")};
  std::vector<LabDevice> out;
  for (const auto& d : devices) {
    LabDevice dev;
    dev.hostname = string_of(d, "hostname");
    dev.type = string_of(d, "device_type");
    dev.health = string_of(d, "health");
    if (dev.hostname.empty() || dev.type.empty() || dev.health.empty())
      throw std::runtime_error("a device without hostname, type and health");
    if (dev.health == "Retired") continue;
    dev.worker = string_of(d, "worker_host");
    if (const auto w = status.find(dev.worker); w != status.end())
      std::tie(dev.worker_state, dev.worker_health) = w->second;
    out.push_back(dev);
  }
  // The lab lists them in no order of its own: messages name them sorted.
  std::sort(out.begin(), out.end(),
            [](const LabDevice& a, const LabDevice& b) { return a.hostname < b.hostname; });
  return out;
}

}  // namespace dkc
