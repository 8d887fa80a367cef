/*
 * Tests for the simulated-Mac platform pieces: MacsimDynamicStore turning network.json services
 * into store keys, simulatedInterfaceAddresses listing simulated interfaces the kernel lacks, and
 * the runner log adding its prefix.
 */
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "DynamicStore.h"
#include "InterfaceAddresses.h"
#include "RecordingLog.h"
#include "macsim/network_state.h"

using movaro::runner::MacsimDynamicStore;
using nlohmann::ordered_json;

// The LAN service has no id, so one is derived from its name; the disabled service gets no IPv4
// state key but its DHCP servers are still readable.
TEST(MacsimDynamicStore, KeysComeFromTheNetworkServices) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  QFile file(root.filePath("network.json"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(R"({"services": [
      {"name": "Wi-Fi", "id": "W1", "device": "en0", "dns_servers": ["192.0.2.1"], "dhcp_dns_servers": ["192.0.2.9"]},
      {"name": "USB 10/100 LAN", "device": "en5"},
      {"name": "Off", "id": "O1", "enabled": false, "device": "en6", "dhcp_dns_servers": ["192.0.2.7"]}]})");
  file.close();
  MacsimDynamicStore store(root.path().toStdString());

  const auto lan = QString::fromStdString(movaro::macsim::serviceIdForName("USB 10/100 LAN"));
  // The derived id must hold no slash, so it stays a single component of the key path.
  EXPECT_FALSE(lan.contains(u'/'));
  const auto state = store.copyMultiple({"State:/Network/Service/[^/]+/IPv4"});
  ASSERT_TRUE(state);
  std::map<QString, ordered_json> expected = {
      {"State:/Network/Service/W1/IPv4", {{"InterfaceName", "en0"}}},
      {"State:/Network/Service/" + lan + "/IPv4", {{"InterfaceName", "en5"}}},
  };
  EXPECT_EQ(*state, expected);
  // Setup DNS comes from dns_servers and State DNS from dhcp_dns_servers.
  EXPECT_EQ(store.value("Setup:/Network/Service/W1/DNS"), (ordered_json{{"ServerAddresses", {"192.0.2.1"}}}));
  EXPECT_EQ(store.value("State:/Network/Service/W1/DNS"), (ordered_json{{"ServerAddresses", {"192.0.2.9"}}}));
  EXPECT_EQ(store.value("State:/Network/Service/O1/DNS"), (ordered_json{{"ServerAddresses", {"192.0.2.7"}}}));
  // A service without dns_servers has no Setup DNS key, so value returns null.
  EXPECT_TRUE(store.value("Setup:/Network/Service/" + lan + "/DNS").is_null());
  // Patterns match whole keys.
  EXPECT_TRUE(store.copyMultiple({"Network"})->empty());
  // An invalid pattern fails the whole request with nullopt.
  EXPECT_FALSE(store.copyMultiple({"("}));
}

TEST(MacsimDynamicStore, AnUnreadableStateFailsTheRequest) {
  QTemporaryDir root;
  QFile file(root.filePath("network.json"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // Unparsable JSON makes copyMultiple fail and value return null.
  file.write("{not json");
  file.close();
  MacsimDynamicStore store(root.path().toStdString());
  EXPECT_FALSE(store.copyMultiple({".*"}));
  EXPECT_TRUE(store.value("State:/Network/Service/W1/DNS").is_null());
}

// Only what the kernel lacks comes from the simulated Mac, each address with its destination.
TEST(SimulatedInterfaces, TheKernelsLinksWinAndTheRestAreListed) {
  movaro::macsim::NetworkState state;
  state.interfaces = {
      {"en0", {"UP", "BROADCAST", "RUNNING"}, 1500, "", {{"192.168.1.23", 24, "192.168.1.255"}}, {}},
      {"utun3",
       {"UP", "POINTOPOINT", "RUNNING"},
       9000,
       "",
       {{"198.18.0.1", 30, "198.18.0.1"}},
       {{"fe80::1%utun3", 64}, {"fdfe:dcba:9876::1", 126}}},
      {"gif0", {"POINTOPOINT"}, 1280, "", {}, {}},
  };
  // en0 and lo are known to the kernel and skipped, and gif0 has no addresses, so only utun3
  // appears: one entry per address, IPv4 with its broadcast field as destination, IPv6 with none.
  const auto list =
      movaro::runner::simulatedInterfaceAddresses(state, {QStringLiteral("en0"), QStringLiteral("lo")});
  const auto text = [](const std::optional<sockaddr_storage>& address) -> std::string {
    if (!address) return "none";
    char out[INET6_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(&*address);
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&*address);
    if (address->ss_family == AF_INET) return inet_ntop(AF_INET, &in->sin_addr, out, sizeof out);
    if (address->ss_family == AF_INET6) return inet_ntop(AF_INET6, &in6->sin6_addr, out, sizeof out);
    return "?";
  };
  std::vector<std::string> seen;
  for (const auto& entry : list)
    seen.push_back(entry.name.toStdString() + " " + text(entry.address) + " " + text(entry.destination));
  EXPECT_EQ(seen, (std::vector<std::string>{"utun3 198.18.0.1 198.18.0.1", "utun3 fe80::1 none",
                                            "utun3 fdfe:dcba:9876::1 none"}));
}

// write adds the bracketed prefix; lineSink passes already-prefixed lines unchanged.
TEST(RunnerLogSeam, MessagesGetThePrefixAndWholeLinesPassAsTheyAre) {
  auto log = std::make_shared<movaro::runner::testing::RecordingLog>();
  log->write(QStringLiteral("连接检查:一行"));
  movaro::runner::RunnerLog::lineSink(log)(QStringLiteral("[Movaro] 小助手:一行"));
  EXPECT_EQ(log->lines(), (QStringList{"[Movaro] 连接检查:一行", "[Movaro] 小助手:一行"}));
}
