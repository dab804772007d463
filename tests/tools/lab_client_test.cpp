// SPDX-License-Identifier: GPL-2.0-or-later
// The lab client's pure parts: where --lab points, the server's replies
// (real ones of lava-server 2023.01, in fixtures/lab) and the verdict read
// from them, and the progress line.
#include "lava/lab_client.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/sys.hpp"
#include "base/tool.hpp"

namespace {

const std::string fixtures = std::string(DKC_FIXTURES) + "/lab/";

std::string fixture(const std::string& name) {
  const auto text = dkc::read_file(fixtures + name);
  if (!text) throw std::runtime_error("no fixture " + name);
  return *text;
}

const char* const config = R"(dkc-lab:
  token: abc
  uri: http://127.0.0.1:39865/RPC2
  username: dkc-lab
other: {uri: 'https://lava.example.org/RPC2', username: me, token: t}
inline: {uri: 'https://you:tok@lab.example/lava/RPC2'}
)";

TEST(LabAddress, AnIdentityOfTheConfiguration) {
  const auto a = dkc::lab_address("other", "", config, "lavacli.yaml");
  EXPECT_EQ(a.identity, "other");
  EXPECT_EQ(a.web, "https://lava.example.org/");
  EXPECT_EQ(a.rpc, "https://lava.example.org/RPC2");
  EXPECT_EQ(a.user, "me");
  EXPECT_EQ(a.token, "t");
  EXPECT_EQ(dkc::job_url(a, "12"), "https://lava.example.org/scheduler/job/12");
  const auto local = dkc::lab_address("dkc-lab", "", config, "f");
  EXPECT_EQ(local.web, "http://127.0.0.1:39865/");
  EXPECT_EQ(local.token, "abc");
  // lavacli takes the user and token in the uri too; they stay out of rpc.
  const auto in_uri = dkc::lab_address("inline", "", config, "f");
  EXPECT_EQ(in_uri.user, "you");
  EXPECT_EQ(in_uri.token, "tok");
  EXPECT_EQ(in_uri.rpc, "https://lab.example/lava/RPC2");
  EXPECT_EQ(in_uri.shown, "inline");
}

struct Url {
  const char* lab;
  const char* token;
  const char* shown;
  const char* web;
  const char* rpc;
};

class LabUrl : public ::testing::TestWithParam<Url> {};

TEST_P(LabUrl, KeepsTheTokenOutOfWhatItShows) {
  const Url& u = GetParam();
  const auto a = dkc::lab_address(u.lab, u.token, "", "f");
  EXPECT_EQ(a.shown, u.shown);
  EXPECT_EQ(a.web, u.web);
  EXPECT_EQ(a.shown.find("secret"), std::string::npos);
  EXPECT_EQ(a.rpc, u.rpc);
  EXPECT_EQ(a.rpc.find("secret"), std::string::npos);
  EXPECT_EQ(a.user, "me");
  EXPECT_EQ(a.token, "secret");
}

INSTANTIATE_TEST_SUITE_P(
    Urls, LabUrl,
    ::testing::Values(Url{"https://me:secret@lava.example.org/", "",
                          "https://me@lava.example.org/RPC2", "https://lava.example.org/",
                          "https://lava.example.org/RPC2"},
                      Url{"http://me@127.0.0.1:8000", "secret", "http://me@127.0.0.1:8000/RPC2",
                          "http://127.0.0.1:8000/", "http://127.0.0.1:8000/RPC2"},
                      Url{"https://me@lab.example/lava/RPC2", "secret",
                          "https://me@lab.example/lava/RPC2", "https://lab.example/",
                          "https://lab.example/lava/RPC2"}));

struct Refused {
  const char* lab;
  const char* token;
  const char* config;
  const char* message;
};

class LabAddressRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(LabAddressRefused, InOneLine) {
  const Refused& r = GetParam();
  try {
    dkc::lab_address(r.lab, r.token, r.config, "lavacli.yaml");
    FAIL() << "taken: " << r.lab;
  } catch (const dkc::Fail& e) {
    EXPECT_EQ(std::string(e.what()), r.message);
    EXPECT_EQ(e.status, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LabAddressRefused,
    ::testing::Values(
        Refused{"nosuch", "", config,
                "unknown lavacli identity 'nosuch' (identities in lavacli.yaml: dkc-lab, other, "
                "inline)"},
        Refused{"dkc-lab", "", "",
                "unknown lavacli identity 'dkc-lab' (no identity in lavacli.yaml)"},
        Refused{"dkc-lab", "t", config,
                "--lab-token goes with a URL, not with the lavacli identity 'dkc-lab'"},
        Refused{"x", "", "x: {uri: 'ftp://h/RPC2'}",
                "lavacli identity 'x' has no http(s) uri in lavacli.yaml"},
        Refused{"ftp://me:t@h/", "", "",
                "--lab: not an http(s) URL or a lavacli identity: ftp://me:t@h/"},
        Refused{"https://h/", "", "",
                "--lab https://h/RPC2 needs a user and a token: https://USER:TOKEN@HOST/, or USER@ "
                "and --lab-token"},
        Refused{"https://secret@h/", "", "",
                "--lab https://h/RPC2 needs a user and a token: https://USER:TOKEN@HOST/, or USER@ "
                "and --lab-token"},
        Refused{"https://me:a@h/", "b", "", "--lab-token given, and a token in the URL too"}));

TEST(WithoutTokens, EveryUrlsTokenLeftOut) {
  EXPECT_EQ(dkc::without_tokens("Unable to connect: 401 Client Error: Unauthorized for url: "
                                "http://dkc-lab:s3cr3t@127.0.0.1:46617/RPC2"),
            "Unable to connect: 401 Client Error: Unauthorized for url: "
            "http://dkc-lab@127.0.0.1:46617/RPC2");
  EXPECT_EQ(dkc::without_tokens("a https://u:t@h/ and http://v:w@k"),
            "a https://u@h/ and http://v@k");
  // A port is no token, nor a user alone.
  EXPECT_EQ(dkc::without_tokens("http://h:8000/RPC2 https://u@h/"),
            "http://h:8000/RPC2 https://u@h/");
  EXPECT_EQ(dkc::without_tokens("no URL: here"), "no URL: here");
}

TEST(LavaTime, AsTheServerWritesIt) {
  EXPECT_EQ(dkc::lava_time("19700101T00:00:10"), 10);
  const auto later = dkc::lava_time("20261224T14:34:58");
  const auto earlier = dkc::lava_time("20261224T14:34:52");
  if (!later || !earlier) FAIL() << "no time read";
  EXPECT_EQ(*later - *earlier, 6);
  EXPECT_FALSE(dkc::lava_time("null"));
  EXPECT_FALSE(dkc::lava_time("2026-12-24 14:34:52"));
}

TEST(LabJob, AsJobsShowGivesIt) {
  const auto done = dkc::parse_job(fixture("show-complete.yaml"));
  EXPECT_EQ(done.id, "1");
  EXPECT_EQ(done.state, "Finished");
  EXPECT_EQ(done.health, "Complete");
  EXPECT_EQ(done.device, "qemu-x86_64-w2");
  if (!done.started || !done.ended) FAIL() << "no start or end read";
  EXPECT_EQ(*done.ended - *done.started, 6);
  const auto bad = dkc::parse_job(fixture("show-incomplete.yaml"));
  EXPECT_EQ(bad.health, "Incomplete");
  EXPECT_TRUE(bad.failure.empty());
  EXPECT_THROW(dkc::parse_job("- a list\n"), std::runtime_error);
  EXPECT_THROW(dkc::parse_job("{unclosed"), std::runtime_error);
}

const std::vector<std::string> x86_cases = {"detach-kill-check-x86_64", "detach-kill-check-i386",
                                            "detach-kill-check-x32"};

TEST(LabResults, TheDefinitionsCasesAndLavasVerdict) {
  const auto r = dkc::parse_results(fixture("results-pass.yaml"));
  ASSERT_EQ(r.cases.size(), 3U);
  for (std::size_t i = 0; i < 3; i++) {
    EXPECT_EQ(r.cases[i].name, x86_cases[i]);
    EXPECT_EQ(r.cases[i].result, "pass");
  }
  EXPECT_EQ(r.job_result, "pass");
  EXPECT_TRUE(r.error.empty());
  const auto bad = dkc::parse_results(fixture("results-incomplete.yaml"));
  EXPECT_TRUE(bad.cases.empty());
  EXPECT_EQ(bad.job_result, "fail");
  EXPECT_EQ(bad.error.substr(0, 38), "Job error: Invalid job data: ['1.4.1 h");
  EXPECT_NE(bad.error.find("http-download: job timed out after 360 seconds"), std::string::npos);
  EXPECT_THROW(dkc::parse_results("a: map\n"), std::runtime_error);
  EXPECT_THROW(dkc::parse_results("- {suite: lava}\n"), std::runtime_error);
}

TEST(LabVerdict, FromTheLabsResults) {
  const auto job = dkc::parse_job(fixture("show-complete.yaml"));
  const auto pass = dkc::parse_results(fixture("results-pass.yaml"));
  auto v = dkc::lab_verdict(job, pass, x86_cases);
  EXPECT_EQ(v.status, 0) << v.why;
  EXPECT_TRUE(v.completed);
  // A case the job promised and did not report.
  v = dkc::lab_verdict(job, pass, {"detach-kill-check-x86_64", "detach-kill-check-arm64"});
  EXPECT_EQ(v.status, 2);
  EXPECT_EQ(v.why, "job 1 has no result for detach-kill-check-arm64");
  // A job of --no-kill-detach: every ABI failed.
  const auto failed = dkc::parse_results(fixture("results-fail.yaml"));
  ASSERT_EQ(failed.cases.size(), 3U);
  for (const auto& c : failed.cases) EXPECT_EQ(c.result, "fail") << c.name;
  EXPECT_EQ(failed.job_result, "pass");
  EXPECT_EQ(dkc::lab_verdict(job, failed, x86_cases).status, 1);
  auto one = pass;
  one.cases[1].result = "fail";
  EXPECT_EQ(dkc::lab_verdict(job, one, x86_cases).status, 1);
  auto skipped = pass;
  for (auto& c : skipped.cases) c.result = "skip";
  v = dkc::lab_verdict(job, skipped, x86_cases);
  EXPECT_EQ(v.status, 2);
  EXPECT_EQ(v.why, "job 1: no test case passed or failed");
  skipped.cases[0].result = "pass";
  EXPECT_EQ(dkc::lab_verdict(job, skipped, x86_cases).status, 0);
}

TEST(LabVerdict, AJobTheLabEndedIsNoVerdictWithTheLabsError) {
  const auto job = dkc::parse_job(fixture("show-incomplete.yaml"));
  const auto results = dkc::parse_results(fixture("results-incomplete.yaml"));
  const auto v = dkc::lab_verdict(job, results, x86_cases);
  EXPECT_EQ(v.status, 2);
  EXPECT_FALSE(v.completed);
  EXPECT_EQ(v.why.substr(0, 56), "the lab ended job 3 Incomplete: Job error: Invalid job d");
  // Even with passing cases: a job the lab canceled gave no verdict.
  auto canceled = dkc::parse_job(fixture("show-complete.yaml"));
  canceled.health = "Canceled";
  canceled.failure = "canceled by the user";
  EXPECT_EQ(
      dkc::lab_verdict(canceled, dkc::parse_results(fixture("results-pass.yaml")), x86_cases).why,
      "the lab ended job 1 Canceled: canceled by the user");
  canceled.failure.clear();
  EXPECT_EQ(dkc::lab_verdict(canceled, {}, x86_cases).why,
            "the lab ended job 1 Canceled: the lab gave no reason");
}

// The panic on the console of a real job whose init exits at once: the
// kernel panics and reboots (panic=-1) until the boot times out.
TEST(LabPanic, TheFirstPanicOnTheConsoleOfTheJobsLog) {
  EXPECT_EQ(dkc::kernel_panic_in_log(fixture("log-panic.yaml")),
            "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000");
  EXPECT_EQ(dkc::kernel_panic_in_log(fixture("log-no-panic.yaml")), "");
  // LAVA's own lines name the text it waits for: no panic of the kernel.
  EXPECT_EQ(
      dkc::kernel_panic_in_log("- {\"dt\": \"2026-12-26T03:52:39\", \"lvl\": \"debug\", "
                               "\"msg\": \"Matched prompt #9: Kernel panic - not syncing\"}\n"),
      "");
  for (const char* broken :
       {"", "a: map\n", "- [unclosed\n", "plain text Kernel panic - not syncing"})
    EXPECT_EQ(dkc::kernel_panic_in_log(broken), "") << broken;
}

// Which outcome a job gives: the kernel's fault only where its log shows
// the kernel panic, every other end without a verdict the lab's.
struct OutcomeCase {
  const char* show;
  const char* results;
  const char* log;  // the job's console, read as the lab run reads it; "" none
  std::vector<std::string> expected;
  dkc::Outcome outcome;
};

class LabOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(LabOutcome, OfTheJob) {
  const auto& c = GetParam();
  const auto job = dkc::parse_job(fixture(c.show));
  auto results = dkc::parse_results(fixture(c.results));
  EXPECT_EQ(results.kernel_fault, "");
  if (*c.log) results.kernel_fault = dkc::kernel_panic_in_log(fixture(c.log));
  const auto v = dkc::lab_verdict(job, results, c.expected);
  EXPECT_EQ(dkc::outcome_name(dkc::lab_outcome(v, results)),
            std::string(dkc::outcome_name(c.outcome)))
      << v.why;
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, LabOutcome,
    ::testing::Values(
        OutcomeCase{"show-complete.yaml", "results-pass.yaml", "", x86_cases, dkc::Outcome::pass},
        OutcomeCase{"show-complete.yaml", "results-fail.yaml", "", x86_cases, dkc::Outcome::fail},
        // A case the job promised and did not report: not the kernel's.
        OutcomeCase{"show-complete.yaml",
                    "results-pass.yaml",
                    "",
                    {"detach-kill-check-arm64"},
                    dkc::Outcome::infra_no_verdict},
        // The download timed out: the lab's.
        OutcomeCase{"show-incomplete.yaml", "results-incomplete.yaml", "", x86_cases,
                    dkc::Outcome::infra_no_verdict},
        // The boot timed out: the kernel's where it panicked, else the lab's.
        OutcomeCase{"show-panic.yaml", "results-panic.yaml", "log-panic.yaml", x86_cases,
                    dkc::Outcome::kernel_no_verdict},
        OutcomeCase{"show-panic.yaml", "results-panic.yaml", "log-no-panic.yaml", x86_cases,
                    dkc::Outcome::infra_no_verdict},
        OutcomeCase{"show-panic.yaml", "results-panic.yaml", "", x86_cases,
                    dkc::Outcome::infra_no_verdict}));

TEST(LabDevices, AsDevicesListGivesThem) {
  const auto devices = dkc::parse_devices(fixture("devices.yaml"));
  ASSERT_EQ(devices.size(), 13U);  // the Retired qemu-s390x-w1 is left out
  EXPECT_EQ(devices[5].hostname, "qemu-i386-w2");
  EXPECT_EQ(devices[5].type, "qemu-i386");
  EXPECT_EQ(devices[5].health, "Maintenance");
  EXPECT_TRUE(devices[5].worker.empty());
  EXPECT_THROW(dkc::parse_devices("a: map\n"), std::runtime_error);
  EXPECT_THROW(dkc::parse_devices("- {hostname: d, type: t}\n"), std::runtime_error);
  EXPECT_THROW(dkc::parse_devices("[unclosed"), std::runtime_error);
}

// The lab of devices.yaml, its workers w1 and w2 in these states.
struct Placing {
  const char* type;
  const char* w1;  // "STATE HEALTH" of the worker of the devices -w1
  const char* w2;
  const char* why;  // "" where a device can take the job
};

class NoDeviceOnline : public ::testing::TestWithParam<Placing> {};

TEST_P(NoDeviceOnline, AsTheSchedulerPicks) {
  const Placing& p = GetParam();
  auto devices = dkc::parse_devices(fixture("devices.yaml"));
  for (auto& d : devices) {
    const bool one = d.hostname.substr(d.hostname.size() - 3) == "-w1";
    d.worker = one ? "w1" : "w2";
    const std::string status = one ? p.w1 : p.w2;
    d.worker_state = status.substr(0, status.find(' '));
    d.worker_health =
        status.find(' ') == std::string::npos ? "" : status.substr(status.find(' ') + 1);
  }
  EXPECT_EQ(dkc::no_device_online(p.type, devices), p.why);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NoDeviceOnline,
    ::testing::Values(
        // A busy device (qemu-x86_64-w1 is Reserved) takes it later.
        Placing{"qemu-x86_64", "Online Active", "Online Active", ""},
        Placing{"qemu-x86_64", "Offline Active", "Online Active", ""},
        Placing{"qemu-x86_64", "Offline Active", "Offline Active",
                "no worker with a qemu-x86_64 device is Online to take it (qemu-x86_64-w1: "
                "worker w1 Offline; qemu-x86_64-w2: worker w2 Offline)"},
        // A device in Maintenance takes none, its worker Online or not.
        Placing{"qemu-i386", "Offline Active", "Online Active",
                "no worker with a qemu-i386 device is Online to take it (qemu-i386-w1: worker w1 "
                "Offline; qemu-i386-w2 Maintenance)"},
        Placing{"qemu-i386", "Online Active", "Offline Active", ""},
        // Nor does a worker in Maintenance; the Retired device is not listed.
        Placing{"qemu-s390x", "Online Active", "Online Maintenance",
                "no worker with a qemu-s390x device is Online to take it (qemu-s390x-w2: worker w2 "
                "Maintenance)"},
        // A worker the lab gives no state of is not taken for Online.
        Placing{"qemu-arm64", "Offline Active", "",
                "no worker with a qemu-arm64 device is Online to take it (qemu-arm64-w1: "
                "worker w1 Offline; qemu-arm64-w2: worker w2 in no state the lab gives)"},
        Placing{"qemu-mips64el", "Online Active", "Online Active",
                "no worker with a qemu-mips64el device is Online to take it (the lab has no "
                "qemu-mips64el device that is not Retired)"}));

TEST(NoDeviceOnline, ARetiredDeviceTakesNone) {
  // As `devices list --all` would list it.
  const std::vector<dkc::LabDevice> devices = {
      {"qemu-x86_64-w1", "qemu-x86_64", "Retired", "w1", "Online", "Active"}};
  EXPECT_EQ(dkc::no_device_online("qemu-x86_64", devices),
            "no worker with a qemu-x86_64 device is Online to take it (the lab has no qemu-x86_64 "
            "device that is not Retired)");
}

TEST(LabProgress, Line) {
  EXPECT_EQ(dkc::lab_progress(12, 59, 4, 2), "12/59 done, 4 running, 2 queued");
  EXPECT_EQ(dkc::lab_progress(0, 1, 0, 1), "0/1 done, 0 running, 1 queued");
}

}  // namespace
