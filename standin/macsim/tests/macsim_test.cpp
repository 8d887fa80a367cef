/*
 * Runs the macsim binary end to end through the fixture. The process tests cover dispatch by tool
 * name, refusal of unknown tools and of a missing root, seeding by --init, broken state files,
 * injected faults and concurrent writers. A second group calls networkStateFromJson and toJson
 * directly to check that optional service fields round-trip and that wrong types throw. Each
 * process test has its own temporary root, so the steps within one test share state and must run
 * in order.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "macsim/network_state.h"
#include "macsim_fixture.h"

namespace movaro::macsim::testing {
namespace {

// Only names the test suite; it adds nothing to the fixture.
class Macsim : public MacsimTest {};

// Expected listing for a freshly initialized root: a header line, then the services in order, with
// a disabled service prefixed by an asterisk.
const std::string kListing =
    "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\nEthernet\n*Thunderbolt Bridge\n";

TEST_F(Macsim, AnswersUnderEachToolNameAndAsASubcommand) {
  init();
  // the link the build puts beside the binary
  auto r = run(std::string(MACSIM_DIR) + "/networksetup", {"-listallnetworkservices"}, env());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kListing);
  // dispatch looks at the name only, whatever the directory
  r = run(MACSIM_BIN, {"-listallnetworkservices"}, env(), "/usr/sbin/networksetup");
  EXPECT_EQ(r.out, kListing);
  // Third form: the tool name is given as the first argument to macsim itself.
  r = macsim({"networksetup", "-listallnetworkservices"});
  EXPECT_EQ(r.out, kListing);
}

TEST_F(Macsim, RefusesUnknownToolsAndMissingRoot) {
  // ipconfig is passed as argv[0], a tool name the dispatcher does not know, so the run exits 127
  // and quotes the name on stderr.
  auto r = run(MACSIM_BIN, {"-a"}, env(), "ipconfig");
  EXPECT_EQ(r.exitCode, 127);
  EXPECT_NE(r.err.find("unknown tool \"ipconfig\""), std::string::npos);

  // With no arguments at all, the exit code is 64.
  r = macsim({});
  EXPECT_EQ(r.exitCode, 64);

  // The nullopt entry removes MACSIM_ROOT from the child's environment, so the run fails with 70
  // before anything reaches stdout.
  r = networksetup({"-listallnetworkservices"}, {{"MACSIM_ROOT", std::nullopt}});
  EXPECT_EQ(r.exitCode, 70);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "macsim: MACSIM_ROOT is not set\n");
}

TEST_F(Macsim, InitSeedsOnceAndKeepsExistingState) {
  init();
  EXPECT_EQ(networksetup({"-listallnetworkservices"}).out, kListing);
  ASSERT_EQ(networksetup({"-setdnsservers", "Ethernet", "8.8.8.8"}).exitCode, 0);
  // The second init must not reseed; the DNS server set between the two runs must still read back.
  init();
  EXPECT_EQ(networksetup({"-getdnsservers", "Ethernet"}).out, "8.8.8.8\n");

  // interfaces and both route tables are part of the seeded state
  const auto state = nlohmann::json::parse(readFile("network.json"));
  // Index 1 is checked, so en0 is the second seeded interface.
  EXPECT_EQ(state["interfaces"][1]["name"], "en0");
  EXPECT_EQ(state["interfaces"][1]["ipv4"][0]["address"], "192.168.1.23");
  EXPECT_FALSE(state["interfaces"][1]["ipv6"].empty());
  // The seeded unscoped default route carries flags UGScg; the routing tests later rely on this
  // route surviving.
  EXPECT_EQ(
      state["routes"]["inet"][0],
      (nlohmann::json{
          {"destination", "default"}, {"gateway", "192.168.1.1"}, {"flags", "UGScg"}, {"netif", "en0"}}));
  EXPECT_FALSE(state["routes"]["inet6"].empty());
}

TEST_F(Macsim, AnEmptyRootIsAMachineWithoutServices) {
  // Without init there is no state file, and the tool reads that as zero services, printing only
  // the header line.
  const auto r = networksetup({"-listallnetworkservices"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "An asterisk (*) denotes that a network service is disabled.\n");
}

TEST_F(Macsim, ABrokenStateFileIsReportedAndLeftAlone) {
  struct Case {
    const char* name;
    const char* text;
  };
  // For each case the test replaces network.json and attempts a write. It expects exit 70, a
  // message naming the file, and the file's bytes unchanged, so any validation failure must stop
  // the run before it writes. The cases cover a syntax error, a string where a boolean belongs, a
  // non-integer port and a service without a name.
  for (const auto& c :
       {Case{"not json", "{\"services\": ["},
        Case{"wrong type", R"({"services": [{"name": "Wi-Fi", "enabled": "yes"}]})"},
        Case{"fractional port", R"({"services": [{"name": "Wi-Fi", "web_proxy": {"port": 80.5}}]})"},
        Case{"nameless service", R"({"services": [{"enabled": true}]})"}}) {
    SCOPED_TRACE(c.name);
    writeFile("network.json", c.text);
    auto r = networksetup({"-setdnsservers", "Wi-Fi", "Empty"});
    EXPECT_EQ(r.exitCode, 70);
    EXPECT_NE(r.err.find("network.json is not valid"), std::string::npos) << r.err;
    EXPECT_EQ(readFile("network.json"), c.text);
  }
}

TEST_F(Macsim, FailFaultFailsWithoutTouchingTheState) {
  init();
  const auto before = readFile("network.json");
  struct Case {
    const char* name;
    EnvChanges env;
    const char* faultsJson;
  };
  // The fail fault comes once from the environment and once from faults.json. The file also sets
  // hang for route, which must not affect networksetup.
  for (const auto& c : {Case{"environment", {{"MACSIM_FAULT_networksetup", "fail"}}, nullptr},
                        Case{"faults.json", {}, R"({"networksetup": "fail", "route": "hang"})"}}) {
    SCOPED_TRACE(c.name);
    // Each case starts without faults.json, so only that case's own source of the fault applies.
    std::filesystem::remove(root_ / "faults.json");
    if (c.faultsJson) writeFile("faults.json", c.faultsJson);
    const auto r = networksetup({"-setwebproxy", "Wi-Fi", "127.0.0.1", "1080"}, c.env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "networksetup: simulated failure\n");
    EXPECT_EQ(readFile("network.json"), before);
  }
  // the environment wins over the file
  EXPECT_EQ(networksetup({"-listallnetworkservices"}, {{"MACSIM_FAULT_networksetup", "none"}}).exitCode, 0);
}

TEST_F(Macsim, UnknownFaultIsAnError) {
  init();
  // slow is not a recognized fault value, so the run exits 70 and quotes the value.
  const auto r = networksetup({"-listallnetworkservices"}, {{"MACSIM_FAULT_networksetup", "slow"}});
  EXPECT_EQ(r.exitCode, 70);
  EXPECT_NE(r.err.find("unknown fault \"slow\""), std::string::npos);
}

TEST_F(Macsim, HangFaultBlocksUntilKilled) {
  init();
  const auto before = readFile("network.json");
  writeFile("faults.json", R"({"networksetup": "hang"})");
  Process p(MACSIM_BIN, {"networksetup", "-setdnsservers", "Wi-Fi", "Empty"}, env());
  // Blocking until the hang notice appears guarantees the child is already hanging before the
  // second command runs.
  ASSERT_TRUE(p.waitForStderr("hangs until killed"));
  // a hung tool holds no lock: others still work
  std::filesystem::remove(root_ / "faults.json");
  EXPECT_EQ(networksetup({"-getdnsservers", "Wi-Fi"}).out, "192.168.1.1\n");
  p.kill(SIGTERM);
  const auto r = p.finish();
  // Because a signal ended the child, signal is set and exitCode keeps its default.
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readFile("network.json"), before);
}

// Twenty-four processes each set a different service's DNS server. Every child is started before
// any is waited on, so their read-modify-write runs can overlap. Each update must still be present
// at the end.
TEST_F(Macsim, ConcurrentChangesAreNotLost) {
  constexpr int kServices = 24;
  nlohmann::ordered_json services = nlohmann::ordered_json::array();
  // Each service has only a name; every other field is left to its default.
  for (int i = 0; i < kServices; ++i) services.push_back({{"name", "svc" + std::to_string(i)}});
  writeFile("network.json", nlohmann::ordered_json{{"services", services}}.dump());

  std::vector<std::unique_ptr<Process>> running;
  for (int i = 0; i < kServices; ++i)
    running.push_back(std::make_unique<Process>(
        MACSIM_BIN,
        std::vector<std::string>{"networksetup", "-setdnsservers", "svc" + std::to_string(i),
                                 "10.0.0." + std::to_string(i)},
        env()));
  // finish drains each child's pipes and reaps it, in start order.
  for (auto& p : running) EXPECT_EQ(p->finish().exitCode, 0);

  for (int i = 0; i < kServices; ++i)
    EXPECT_EQ(networksetup({"-getdnsservers", "svc" + std::to_string(i)}).out,
              "10.0.0." + std::to_string(i) + "\n");
}

}  // namespace
}  // namespace movaro::macsim::testing

namespace movaro::macsim::testing {
namespace {

// Starts from a service with only a name and a device and checks that toJson writes neither proxy
// key. It then adds both, checks the parsed fields, and checks that toJson followed by
// networkStateFromJson gives an equal state.
TEST(MacsimNetworkFile, SocksAndAutoProxyAreOptionalAndReadBack) {
  const nlohmann::ordered_json plain = {{"services", {{{"name", "Wi-Fi"}, {"device", "en0"}}}}};
  const auto state = networkStateFromJson(plain);
  EXPECT_FALSE(toJson(state)["services"][0].contains("socks_proxy"));
  EXPECT_FALSE(toJson(state)["services"][0].contains("auto_proxy"));

  auto withBoth = plain;
  withBoth["services"][0]["socks_proxy"] = {{"enabled", true}, {"server", "localhost"}, {"port", 7891}};
  withBoth["services"][0]["auto_proxy"] = {{"enabled", true}, {"url", "http://127.0.0.1/p.pac"}};
  const auto read = networkStateFromJson(withBoth);
  // The last two fields take their defaults, false and empty, because the JSON supplies only
  // enabled, server and port.
  EXPECT_EQ(read.services[0].socksProxy, (ProxySetting{true, "localhost", 7891, false, ""}));
  EXPECT_TRUE(read.services[0].autoProxyEnabled);
  EXPECT_EQ(read.services[0].autoProxyUrl, "http://127.0.0.1/p.pac");
  EXPECT_EQ(networkStateFromJson(toJson(read)), read);

  auto bad = plain;
  // auto_proxy must be an object, so a plain string makes parsing throw.
  bad["services"][0]["auto_proxy"] = "on";
  EXPECT_ANY_THROW(networkStateFromJson(bad));
}

TEST(MacsimNetworkFile, ExpensiveAndConstrainedAreOptionalFlags) {
  const nlohmann::ordered_json plain = {{"services", {{{"name", "Wi-Fi"}, {"device", "en0"}}}}};
  const auto state = networkStateFromJson(plain);
  EXPECT_FALSE(state.services[0].expensive);
  EXPECT_FALSE(state.services[0].constrained);
  // A flag that is false is left out of the output rather than written as false.
  EXPECT_FALSE(toJson(state)["services"][0].contains("expensive"));
  EXPECT_FALSE(toJson(state)["services"][0].contains("constrained"));

  auto flagged = plain;
  flagged["services"][0]["expensive"] = true;
  flagged["services"][0]["constrained"] = true;
  const auto read = networkStateFromJson(flagged);
  EXPECT_TRUE(read.services[0].expensive);
  EXPECT_TRUE(read.services[0].constrained);
  EXPECT_EQ(networkStateFromJson(toJson(read)), read);

  for (const char* key : {"expensive", "constrained"}) {
    auto bad = plain;
    // 1 is a number, not a boolean, so each key on its own must make parsing throw.
    bad["services"][0][key] = 1;
    EXPECT_ANY_THROW(networkStateFromJson(bad)) << key;
  }
}

}  // namespace
}  // namespace movaro::macsim::testing
