// SPDX-License-Identifier: GPL-2.0-or-later
// A LAVA lab's API in process, on one kept connection: XML-RPC (one call,
// or many in one system.multicall) and the REST API's lists of jobs,
// devices and workers.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lava/lab_client.hpp"
#include "lava/xmlrpc.hpp"

namespace httplib {
class Client;
}  // namespace httplib

namespace dkc {

// A call the lab did not answer (status 0) or answered with an HTTP error.
struct LabError : std::runtime_error {
  LabError(int status, const std::string& message);
  int status;
};

class LabApi {
 public:
  explicit LabApi(const LabAddress& lab);
  ~LabApi();
  LabApi(const LabApi&) = delete;
  LabApi& operator=(const LabApi&) = delete;

  // limit: how long the lab may take to answer.
  void set_limit(std::chrono::seconds limit);

  // XML-RPC: the value; throws XFault where the lab refused it, LabError
  // where it did not answer.
  XValue call(const std::string& method, const std::vector<XValue>& params = {});
  // The method once with each params, at most chunk calls a request.
  std::vector<XSlot> multicall(const std::string& method,
                               const std::vector<std::vector<XValue>>& params,
                               std::size_t chunk = 100);

  // REST: every item of the list at /api/v0.2/PATH?QUERY, its pages
  // followed.  Throws LabError, std::runtime_error where it is not JSON.
  std::vector<nlohmann::json> list(const std::string& path, const std::string& query);

  // The lab's clock, from the Date of its last answer: seconds since the
  // epoch, 0 before one.
  long long server_time() const;
  // The requests sent so far.
  unsigned long requests() const;

 private:
  std::string post(const std::string& body);
  std::string get(const std::string& target);

  LabAddress lab_;
  std::string rpc_path_, rest_prefix_, basic_;
  std::unique_ptr<httplib::Client> http_;
  mutable std::mutex mu_;
  long long server_time_ = 0;
  unsigned long requests_ = 0;
};

// A job of the REST API's list.  Throws std::runtime_error where it is
// not one.
LabJob rest_job(const nlohmann::json& job);

// The page of a REST list: its items and the next page's URL ("" at the
// last).  Throws std::runtime_error.
struct RestPage {
  std::vector<nlohmann::json> items;
  std::string next;
};
RestPage parse_rest_page(const std::string& body);

// A REST time (2026-12-24T14:34:52.123456Z), nothing for null or another
// text.
std::optional<long long> rest_time(const std::string& text);
// An HTTP Date (Sat, 26 Dec 2026 06:40:00 GMT); 0 for another text.
long long http_date(const std::string& text);
// A time for a REST filter, in the server's UTC: 2026-12-24 14:34:52.
std::string rest_filter_time(long long t);

// The devices of the REST list, with their workers (Retired ones left
// out), and the workers' state and health from theirs.
std::vector<LabDevice> lab_devices(const std::vector<nlohmann::json>& devices,
                                   const std::vector<nlohmann::json>& workers);

}  // namespace dkc
