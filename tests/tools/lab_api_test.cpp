// SPDX-License-Identifier: GPL-2.0-or-later
// The lab's API in process: XML-RPC written and read (real answers of
// lava-server 2023.01 in fixtures/lab beside hand-made ones), the REST
// lists, and the client on a real HTTP server of the test's own.
#include "lava/lab_api.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/sys.hpp"

namespace {

// The closing slash lets fixture() append a bare file name.
const std::string fixtures = std::string(DKC_FIXTURES) + "/lab/";

std::string fixture(const std::string& name) {
  const auto text = dkc::read_file(fixtures + name);
  // A missing file ends the test with its name, so it can't pass for an empty answer, which the
  // parser is also expected to refuse.
  if (!text) throw std::runtime_error("no fixture " + name);
  return *text;
}

// A time in the lab's own form, which the test writes right.
long long lab_time(const std::string& text) {
  // The parsed time may be empty. Throwing on that keeps a mistyped time in a test from being
  // dereferenced.
  const auto t = dkc::lava_time(text);
  if (!t) throw std::runtime_error("no time: " + text);
  return *t;
}

// Wraps one value element in the envelope of a successful answer. The value goes in as it stands,
// so a caller writes its entities itself, such as &amp; for &.
std::string answer(const std::string& value) {
  return "<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n" + value +
         "\n</param>\n</params>\n</methodResponse>\n";
}

TEST(XmlRpc, ACallEscapesWhatXmlWouldRead) {
  // A job's YAML holds < and & in its shell steps.
  EXPECT_EQ(dkc::xmlrpc_call("scheduler.jobs.submit", {dkc::XValue::of("a<b && c>d")}),
            "<?xml version=\"1.0\"?>\n<methodCall><methodName>scheduler.jobs.submit</methodName>"
            "<params><param><value><string>a&lt;b &amp;&amp; c&gt;d</string></value></param>"
            "</params></methodCall>\n");
  // The outer list holds one entry for each call and the inner list that call's parameters. Here
  // one call of m with the integer 7 becomes one struct in the single array that system.multicall
  // takes.
  EXPECT_EQ(dkc::xmlrpc_multicall("m", {{dkc::XValue::of(7LL)}}),
            "<?xml version=\"1.0\"?>\n<methodCall><methodName>system.multicall</methodName>"
            "<params><param><value><array><data><value><struct><member><name>methodName</name>"
            "<value><string>m</string></value></member><member><name>params</name><value><array>"
            "<data><value><int>7</int></value></data></array></value></member></struct></value>"
            "</data></array></value></param></params></methodCall>\n");
}

// One row: the XML of a value and what must be read from it. The test compares all three results
// in each row, so text is "" and integer is 0 where the kind doesn't use them.
struct Read {
  const char* value;
  dkc::XValue::Kind kind;
  const char* text;
  long long integer;
};

class XmlRpcValue : public ::testing::TestWithParam<Read> {};

TEST_P(XmlRpcValue, IsReadAsItsType) {
  const Read& r = GetParam();
  const dkc::XValue v = dkc::xmlrpc_answer(answer(r.value));
  EXPECT_EQ(v.kind, r.kind);
  EXPECT_EQ(v.text, r.text);
  EXPECT_EQ(v.integer, r.integer);
}

using K = dkc::XValue::Kind;
// A value without a type element is a string. &#65; and &#x42; are A and B, in decimal and in hex.
// Line breaks are kept in a string but skipped within base64. 4000000000 is above 2147483647, the
// largest 32-bit signed integer, so the reader needs a wider type. A dateTime stays text.
INSTANTIATE_TEST_SUITE_P(
    Values, XmlRpcValue,
    ::testing::Values(
        Read{"<value>bare &amp; typeless</value>", K::string, "bare & typeless", 0},
        Read{"<value><string>a &lt;&#65;&#x42;&gt;</string></value>", K::string, "a <AB>", 0},
        Read{"<value><string/></value>", K::string, "", 0}, Read{"<value/>", K::string, "", 0},
        Read{"<value><string>line\none\n</string></value>", K::string, "line\none\n", 0},
        Read{"<value><i4>-12</i4></value>", K::integer, "", -12},
        Read{"<value><int>4000000000</int></value>", K::integer, "", 4000000000},
        Read{"<value><nil/></value>", K::nil, "", 0},
        Read{"<value><dateTime.iso8601>20261224T14:34:52</dateTime.iso8601></value>", K::string,
             "20261224T14:34:52", 0},
        Read{"<value><base64>\nW3sibHZsIjog\nInRhcmdldCJ9XQ==\n</base64></value>", K::binary,
             "[{\"lvl\": \"target\"}]", 0}));

TEST(XmlRpc, AStructOfListsIsReadWhole) {
  const dkc::XValue v = dkc::xmlrpc_answer(
      answer("<value><struct><member><name>ids</name><value><array><data><value><int>1</int>"
             "</value><value><int>2</int></value></data></array></value></member>"
             "<member><name>ok</name><value><boolean>1</boolean></value></member></struct>"
             "</value>"));
  ASSERT_EQ(v.kind, K::structure);
  // member() gives a null pointer for a name the struct lacks, as the last check shows, so the
  // ASSERT has to come before ids is used.
  const dkc::XValue* ids = v.member("ids");
  ASSERT_NE(ids, nullptr);
  ASSERT_EQ(ids->items.size(), 2U);
  EXPECT_EQ(ids->items[1].integer, 2);
  EXPECT_TRUE(v.member("ok")->boolean);
  EXPECT_EQ(v.member("none"), nullptr);
}

TEST(XmlRpc, AFaultIsThrownWithItsCodeAndText) {
  try {
    dkc::xmlrpc_answer(fixture("fault-submit.xml"));
    // Reached only if the call returns, since a thrown fault skips it.
    FAIL() << "no fault";
  } catch (const dkc::XFault& f) {
    EXPECT_EQ(f.code, 400);
    EXPECT_STREQ(f.what(),
                 "Problem with submitted job data: required key not provided @ data['actions']");
  }
}

class XmlRpcBad : public ::testing::TestWithParam<const char*> {};

TEST_P(XmlRpcBad, IsNoAnswer) {
  // An error, and no fault read from it.
  std::string thrown = "nothing";
  // The handler for XFault stands first: if a fault is also a std::runtime_error, the broader
  // handler would take it and the two could not be told apart.
  try {
    dkc::xmlrpc_answer(GetParam());
  } catch (const dkc::XFault&) {
    thrown = "a fault";
  } catch (const std::runtime_error&) {
    thrown = "an error";
  }
  EXPECT_EQ(thrown, "an error") << GetParam();
}

// In order: nothing at all, a proxy's HTML page, an answer cut short, a type the reader does not
// take, a boolean other than 0 or 1, digits followed by a letter, and an undefined entity. 12x
// must not be read as 12 by stopping at the x.
INSTANTIATE_TEST_SUITE_P(
    Answers, XmlRpcBad,
    ::testing::Values("", "<html><body>502 Bad Gateway</body></html>",
                      "<methodResponse><params><param><value><string>cut",
                      "<methodResponse><params><param><value><float>1</float></value></param>"
                      "</params></methodResponse>",
                      "<methodResponse><params><param><value><boolean>2</boolean></value>"
                      "</param></params></methodResponse>",
                      "<methodResponse><params><param><value><int>12x</int></value></param>"
                      "</params></methodResponse>",
                      "<methodResponse><params><param><value><string>&bogus;</string></value>"
                      "</param></params></methodResponse>"));

TEST(XmlRpc, AMulticallFailsOnlyInTheSlotOfAnUnknownJob) {
  // The second argument is the number of calls that were sent, which the answer has to match.
  const auto slots = dkc::xmlrpc_slots(fixture("multicall-results.xml"), 2);
  ASSERT_EQ(slots.size(), 2U);
  ASSERT_TRUE(slots[0].ok);
  // A good slot's value is a string that holds a document of its own, so it goes through a second
  // parser.
  const dkc::LabResults r = dkc::parse_results(slots[0].value.text);
  EXPECT_EQ(r.job_result, "pass");
  ASSERT_EQ(r.cases.size(), 3U);
  EXPECT_EQ(r.cases[0].name, "detach-kill-check-x86_64");
  // The failed slot carries its fault as text instead of throwing, so the results in slot 0 stay
  // usable.
  EXPECT_FALSE(slots[1].ok);
  EXPECT_EQ(slots[1].fault, "Specified job not found.");
  // An answer of another number of slots is not the one asked for.
  EXPECT_THROW(dkc::xmlrpc_slots(fixture("multicall-results.xml"), 3), std::runtime_error);
  // A value that is no array is refused too, even though one slot was asked for.
  EXPECT_THROW(dkc::xmlrpc_slots(answer("<value><int>1</int></value>"), 1), std::runtime_error);
}

TEST(RestList, AJobOfTheLabsList) {
  const dkc::RestPage page = dkc::parse_rest_page(fixture("rest-jobs.json"));
  EXPECT_EQ(page.next, "");
  ASSERT_EQ(page.items.size(), 1U);
  const dkc::LabJob j = dkc::rest_job(page.items[0]);
  EXPECT_EQ(j.id, "1");
  EXPECT_EQ(j.state, "Finished");
  EXPECT_EQ(j.health, "Complete");
  EXPECT_EQ(j.device, "qemu-x86_64-w1");
  EXPECT_EQ(j.failure, "");
  // The times are optional and are dereferenced below; FAIL leaves the test before that.
  if (!j.started || !j.ended || !j.submitted) FAIL() << "a time of the job missing";
  EXPECT_EQ(*j.ended - *j.started, 7);
  EXPECT_EQ(*j.submitted, lab_time("20261226T06:33:54"));
  EXPECT_THROW(dkc::rest_job(nlohmann::json::parse(R"({"id": 3})")), std::runtime_error);
  EXPECT_THROW(dkc::rest_job(nlohmann::json::parse(R"({"id": "3", "state": "Running"})")),
               std::runtime_error);
  EXPECT_THROW(dkc::parse_rest_page("<html>"), std::runtime_error);
  // Valid JSON without a list of results is an error, so a refusal by the lab can't be taken for
  // an empty list.
  EXPECT_THROW(dkc::parse_rest_page(R"({"detail": "Invalid token."})"), std::runtime_error);
}

TEST(RestList, DevicesWithTheirWorkersState) {
  const dkc::RestPage devices = dkc::parse_rest_page(fixture("rest-devices.json"));
  // The parser only reports the address of the next page; following it is left to LabApi::list().
  EXPECT_NE(devices.next.find("offset=12"), std::string::npos);
  const dkc::RestPage workers = dkc::parse_rest_page(fixture("rest-workers.json"));
  auto list = dkc::lab_devices(devices.items, workers.items);
  ASSERT_EQ(list.size(), 4U);
  // In the order of their names, not the lab's (w2 before w1).
  for (std::size_t i = 1; i < list.size(); i++) EXPECT_LT(list[i - 1].hostname, list[i].hostname);
  for (const auto& d : list) {
    EXPECT_EQ(d.health, "Good");
    EXPECT_EQ(d.worker_state, "Online") << d.hostname;
    EXPECT_EQ(d.worker_health, "Active") << d.hostname;
    // In this fixture the type is the host name up to its last dash: qemu-x86_64-w1 would give
    // qemu-x86_64.
    EXPECT_EQ(d.type, d.hostname.substr(0, d.hostname.rfind('-')));
  }
  // A Retired device is none; a worker the list leaves out has no state.
  auto items = devices.items;
  // The edits are made to a copy, by position in the lab's own order. Of four devices one is
  // retired, which leaves three; the one with the unknown worker stays in the list.
  items[0]["health"] = "Retired";
  items[1]["worker_host"] = "gone";
  list = dkc::lab_devices(items, workers.items);
  ASSERT_EQ(list.size(), 3U);
  const auto gone = std::find_if(list.begin(), list.end(),
                                 [](const dkc::LabDevice& d) { return d.worker == "gone"; });
  ASSERT_NE(gone, list.end());
  EXPECT_EQ(gone->worker_state, "");
  // Passing a list of this one device keeps the message to a single host name. The empty worker
  // state is spelled out in words.
  EXPECT_EQ(dkc::no_device_online(gone->type, {*gone}),
            "no worker with a " + gone->type + " device is Online to take it (" + gone->hostname +
                ": worker gone in no state the lab gives)");
}

TEST(RestTime, TheLabsTimesAndClock) {
  // Fractions of a second are dropped, and Z and +00:00 mean the same. Another offset, such as
  // +02:00, gives no time instead of being converted.
  EXPECT_EQ(dkc::rest_time("2026-12-24T14:34:52.123456Z"), dkc::lava_time("20261224T14:34:52"));
  EXPECT_EQ(dkc::rest_time("2026-12-24T14:34:52Z"), dkc::lava_time("20261224T14:34:52"));
  EXPECT_EQ(dkc::rest_time("2026-12-24T14:34:52+00:00"), dkc::lava_time("20261224T14:34:52"));
  EXPECT_FALSE(dkc::rest_time("2026-12-24T14:34:52+02:00"));
  EXPECT_FALSE(dkc::rest_time(""));
  // lab_time() throws on text it can't read, so this line also shows that the lava_time() values
  // compared above are not both empty.
  EXPECT_EQ(dkc::http_date("Thu, 24 Dec 2026 14:34:52 GMT"), lab_time("20261224T14:34:52"));
  // http_date() returns a plain number, with 0 standing for a date it can't read.
  EXPECT_EQ(dkc::http_date("yesterday"), 0);
  // Single digits keep their leading zero, and a space parts date and time.
  EXPECT_EQ(dkc::rest_filter_time(lab_time("20261224T04:05:06")), "2026-12-24 04:05:06");
}

// A lab of the test's own: it answers XML-RPC with the caller's user and
// the remote port of each request, so that one kept connection shows.
class FakeLab : public ::testing::Test {
 protected:
  // The handlers are set first, then the port is bound, then the thread starts, and the test waits
  // until the server runs. A request sent earlier could find no server.
  void SetUp() override {
    server_.Post("/lava/RPC2", [this](const httplib::Request& req, httplib::Response& res) {
      // XML-RPC takes user and token as HTTP Basic, while the REST handler below wants the token
      // alone under the Token scheme.
      if (req.get_header_value("Authorization") != "Basic bWU6czNjcmV0") {  // me:s3cret
        res.status = 401;
        res.set_content("Invalid token", "text/plain");
        return;
      }
      // A new connection normally comes from another client port, so the size of this set tells
      // how many were opened. Refused requests return before this point and are not counted.
      ports_.insert(req.remote_port);
      // A fixed date gives server_time() a known value to be checked against.
      res.set_header("Date", "Thu, 24 Dec 2026 14:34:52 GMT");
      res.set_content(
          answer("<value><string>" + std::to_string(req.remote_port) + "</string></value>"),
          "text/xml");
    });
    server_.Get(
        "/lava/api/v0.2/jobs/", [this](const httplib::Request& req, httplib::Response& res) {
          if (req.get_header_value("Authorization") != "Token s3cret") {
            res.status = 401;
            return;
          }
          // Without an offset this is page one, with id 1 and a full address for the next page;
          // with one it is the last page, with id 2 and a null next.
          const std::string offset = req.get_param_value("offset");
          const std::string next = offset.empty() ? "\"http://127.0.0.1:" + std::to_string(port_) +
                                                        "/lava/api/v0.2/jobs/?limit=1&offset=1\""
                                                  : "null";
          // The items hold only an id, which rest_job() would refuse, so list() has to hand them
          // on as raw JSON.
          res.set_content(R"({"next": )" + next + R"(, "results": [{"id": )" +
                              (offset.empty() ? "1" : "2") + "}]}",
                          "application/json");
        });
    // The system picks a free port, and port_ must be set before lab() or the REST handler builds
    // an address from it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind() blocks until stop() is called, so it needs a thread of its own.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    // stop() makes the listening call return. Joining first would wait forever, and destroying a
    // thread that was not joined ends the program.
    server_.stop();
    thread_.join();
  }
  // Only the token varies, so a test chooses between being let in and being refused. The address
  // given is the XML-RPC one; the client reaches the REST lists under the same /lava/ path.
  dkc::LabAddress lab(const std::string& token) const {
    dkc::LabAddress a;
    a.rpc = "http://127.0.0.1:" + std::to_string(port_) + "/lava/RPC2";
    a.user = "me";
    a.token = token;
    return a;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::set<int> ports_;
};

TEST_F(FakeLab, KeepsOneConnectionForEveryCall) {
  dkc::LabApi api(lab("s3cret"));
  for (int i = 0; i < 5; i++) EXPECT_EQ(api.call("system.whoami").kind, K::string);
  // Five calls from one port mean one connection was reused, while requests() still counts each
  // call.
  EXPECT_EQ(ports_.size(), 1U);
  EXPECT_EQ(api.requests(), 5U);
  EXPECT_EQ(api.server_time(), lab_time("20261224T14:34:52"));
}

TEST_F(FakeLab, FollowsTheRestListsPages) {
  dkc::LabApi api(lab("s3cret"));
  // The limit is sent for the first page, and the second is reached by the next address in the
  // answer. Both pages come back joined in one list.
  const auto items = api.list("jobs/", "limit=1");
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(items[1]["id"], 2);
}

TEST_F(FakeLab, AWrongTokenIsRefusedByItsStatus) {
  dkc::LabApi api(lab("wrong"));
  try {
    api.call("system.whoami");
    FAIL() << "no refusal";
  } catch (const dkc::LabError& e) {
    EXPECT_EQ(e.status, 401);
    // The token here is the word wrong, so this checks that the error's message does not give the
    // token away.
    EXPECT_EQ(std::string(e.what()).find("wrong"), std::string::npos);
  }
  EXPECT_THROW(api.list("jobs/", ""), dkc::LabError);
}

TEST(LabApi, ALabThatDoesNotAnswerIsGivenUpWithinItsLimit) {
  // A lab that takes the request and answers too late.
  httplib::Server silent;
  silent.Post("/RPC2", [](const httplib::Request&, httplib::Response& res) {
    // The answer comes after 3 s, the client's limit is 1 s, and the test allows 2.5 s. A client
    // that waited for the answer would overrun that, while a slow machine still has 1.5 s to
    // spare.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    res.set_content("late", "text/plain");
  });
  const int port = silent.bind_to_any_port("127.0.0.1");
  std::thread t([&] { silent.listen_after_bind(); });
  while (!silent.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  dkc::LabAddress a;
  a.rpc = "http://127.0.0.1:" + std::to_string(port) + "/RPC2";
  dkc::LabApi api(a);
  api.set_limit(std::chrono::seconds(1));
  const auto began = std::chrono::steady_clock::now();
  try {
    api.call("system.whoami");
    // ADD_FAILURE and not FAIL: FAIL would return at once, skip the join below and end the program
    // when t is destroyed.
    ADD_FAILURE() << "an answer";
  } catch (const dkc::LabError& e) {
    // Status 0 means that no HTTP answer came, unlike the 401 of a refusal.
    EXPECT_EQ(e.status, 0);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2500));
  // The thread uses silent by reference, so it has to be stopped and joined before silent goes out
  // of scope.
  silent.stop();
  t.join();
}

}  // namespace
