/*
 * Runs the built engine end to end through runCore and checks each command's standard output,
 * standard error and exit status. The commands covered are subscription parsing, config import,
 * test-only environment knobs, URL tests against loopback ports and an NTP check against a
 * loopback SNTP responder. The BUILD_INFO file beside the binary is checked too. Output in JSON
 * Lines form is split with jsonLines; commands with a single answer are parsed whole.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core_runner.h"
#include "loopback.h"

namespace movaro::standin::testing {
namespace {

using nlohmann::json;

// Blank lines are skipped; any other line that is not JSON makes json::parse throw, which fails
// the test.
std::vector<json> jsonLines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(json::parse(line));
  }
  return lines;
}

TEST(ParseSubscriptionRun, AnswersOneOutboundPerUnderstoodLinkInOrder) {
  const auto run = runCore({"-parse-subscription"},
                           "trojan://pw@t.example.com:443#first\nfoo://x\nss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#second\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const json answer = json::parse(run.out);
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[0]["name"], "first");
  EXPECT_EQ(answer[1]["name"], "second");
}

TEST(ParseSubscriptionRun, FailsWithTheReasonAndNoCredential) {
  // The cipher is unsupported; the error must state the failure but never echo the password, and
  // nothing may reach standard output.
  const auto run = runCore({"-parse-subscription"}, "ss://rot13:s3cretpass@h.example.com:1#x\n");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("都无法识别"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("s3cretpass"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

TEST(ImportConfigRun, AnswersConfigAndWarnings) {
  const auto run = runCore({"-import-config"}, "proxies:\n  - {name: a, type: trojan, server: t.com, port: 443, password: p}\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const json answer = json::parse(run.out);
  EXPECT_EQ(answer["config"]["outbounds"][0]["name"], "a");
  EXPECT_TRUE(answer["warnings"].is_array());
}

TEST(TestKnobs, GiveExitCodesSignalsAndTheInternalErrorMarker) {
  // The knobs force exit code 3 and the error text "boom" even though the input x is not a config.
  const auto exit3 = runCore({"-import-config"}, "x", {{"MOVARO_CORE_TEST_EXIT", "3"}, {"MOVARO_CORE_TEST_STDERR", "boom"}});
  EXPECT_EQ(exit3.exitCode, 3);
  EXPECT_EQ(exit3.err, "boom");

  // A forced panic must be caught and reported as an internal error with exit code 1.
  const auto panic = runCore({"-parse-subscription"}, "x", {{"MOVARO_CORE_TEST_PANIC", "1"}});
  EXPECT_EQ(panic.exitCode, 1);
  EXPECT_NE(panic.err.find("内部错误(已兜底"), std::string::npos) << panic.err;

  // Signal 9 is SIGKILL; runCore reports it in signal and leaves exitCode at -1.
  const auto killed = runCore({"-parse-subscription"}, "x", {{"MOVARO_CORE_TEST_SIGNAL", "9"}});
  EXPECT_EQ(killed.signal, 9);

  // A knob aimed at another command leaves this one alone.
  const auto other = runCore({"-import-config"}, "proxies: []\n",
                             {{"MOVARO_CORE_TEST_EXIT", "3"}, {"MOVARO_CORE_TEST_ONLY", "-urltest"}});
  // MOVARO_CORE_TEST_ONLY limits the knobs to -urltest, so -import-config runs normally and exits
  // 0.
  EXPECT_EQ(other.exitCode, 0) << other.err;
}

TEST(UrlTestRun, MeasuresOpenPortsAndReportsClosedOnes) {
  TcpListener open;
  const int closed = closedTcpPort();
  // Five outbounds: one to an open port, one to a refused port, one chained through up, one whose
  // detour names no outbound, and DIRECT.
  const json config = {
      {"connect_timeout_ms", 2000},
      {"outbounds",
       {{{"type", "trojan"}, {"name", "up"}, {"server", "127.0.0.1"}, {"server_port", open.port()}},
        {{"type", "trojan"}, {"name", "down"}, {"server", "127.0.0.1"}, {"server_port", closed}},
        {{"type", "vless"}, {"name", "chained"}, {"server", "192.0.2.1"}, {"server_port", 1}, {"detour", "up"}},
        {{"type", "vless"}, {"name", "lost"}, {"server", "127.0.0.1"}, {"server_port", 1}, {"detour", "nowhere"}},
        {{"type", "direct"}, {"name", "DIRECT"}}}}};
  const auto run = runCore({"-urltest", "-c", "/dev/stdin", "-clock-offset-ms", "-1500"}, config.dump());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto lines = jsonLines(run.out);
  // Four node lines plus the final done line; every check below needs its node's line, so DIRECT
  // is the one with none, matching total 4.
  ASSERT_EQ(lines.size(), 5u) << run.out;
  std::map<std::string, json> byNode;
  // i + 1 stops before the last line, the done summary.
  for (size_t i = 0; i + 1 < lines.size(); ++i) byNode[lines[i]["node"]] = lines[i];
  EXPECT_GE(byNode["up"]["delay"].get<int>(), 1);
  EXPECT_FALSE(byNode["up"].contains("reason"));
  EXPECT_EQ(byNode["down"]["delay"], 0);
  EXPECT_EQ(byNode["down"]["reason"], "connection refused");
  EXPECT_GE(byNode["chained"]["delay"].get<int>(), 1);  // measured at its first hop
  EXPECT_EQ(byNode["lost"]["reason"], "detour not found");
  EXPECT_EQ(lines.back(), json({{"done", true}, {"total", 4}, {"timeout", false}}));
}

TEST(UrlTestRun, ReadsAFileAndCanLeaveOutTheDoneLine) {
  TcpListener open;
  // The process id keeps concurrent test runs from sharing one temp file.
  const auto path = std::filesystem::temp_directory_path() / ("urltest-test-" + std::to_string(::getpid()) + ".json");
  std::ofstream(path) << json{{"outbounds", {{{"type", "socks"}, {"name", "a"}, {"server", "127.0.0.1"},
                                              {"server_port", open.port()}}}}}.dump();
  // MOVARO_CORE_TEST_NO_DONE drops the summary line, so only the single node line remains.
  const auto run = runCore({"-urltest", "-c", path.string()}, {}, {{"MOVARO_CORE_TEST_NO_DONE", "1"}});
  std::filesystem::remove(path);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto lines = jsonLines(run.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["node"], "a");
}

TEST(UrlTestRun, RefusesBadArguments) {
  // A missing -c, an unreadable path and a config that is not JSON must each exit with 1.
  EXPECT_EQ(runCore({"-urltest"}).exitCode, 1);
  EXPECT_EQ(runCore({"-urltest", "-c", "/nonexistent/x.json"}).exitCode, 1);
  EXPECT_EQ(runCore({"-urltest", "-c", "/dev/stdin"}, "not json").exitCode, 1);
}

TEST(NtpRun, ReportsTheOffsetOfALoopbackServer) {
  // The responder runs 5000 ms ahead, so the reported offset should be within half a second of 5.
  SntpResponder server(5000);
  const auto run = runCore({"-ntp", "-ntp-servers", "127.0.0.1:" + std::to_string(server.port()), "-ntp-timeout-sec", "2"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto lines = jsonLines(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["ok"], true);
  EXPECT_NEAR(lines.back()["seconds"].get<double>(), 5.0, 0.5);
}

TEST(NtpRun, SaysSoWhenNoServerAnswers) {
  int silentPort = 0;
  {
    SntpResponder gone(0);
    silentPort = gone.port();
  }
  const auto run = runCore({"-ntp", "-ntp-servers", "127.0.0.1:" + std::to_string(silentPort), "-ntp-timeout-sec", "1"});
  EXPECT_EQ(run.exitCode, 1);
  const auto lines = jsonLines(run.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["ok"], false);
  EXPECT_TRUE(lines[0]["err"].is_string());
}

TEST(BuildInfo, LiesBesideTheEngineWithItsVersion) {
  // BUILD_INFO is read as key=value lines: lines without = are ignored, the value is everything
  // after the first =, and a repeated key keeps its last value.
  std::ifstream file(std::filesystem::path(MOVARO_CORE_PATH).parent_path() / "BUILD_INFO");
  ASSERT_TRUE(file);
  std::map<std::string, std::string> keys;
  for (std::string line; std::getline(file, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_FALSE(keys["version"].empty());
  EXPECT_TRUE(keys.count("source_revision"));
  EXPECT_TRUE(keys.count("go"));
}

}  // namespace
}  // namespace movaro::standin::testing
