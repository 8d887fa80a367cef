/*
 * Tests how the helper picks its utun IPv4 and IPv6 subnets. Candidates are tried in a fixed
 * order; one that overlaps an occupied interface address or route is skipped with a note, and when
 * every candidate collides the first is used and flagged as a fallback. iface and route build
 * Occupied entries from prefix text. The netstat and ifconfig parsers turn macOS tool output into
 * the same entries, and localOccupied joins the interface list with both routing tables. The last
 * test runs the whole path against macsim's simulated machine, found through environment
 * variables.
 */
#include "cmd/orvo-helper/sys_darwin.h"
#include "cmd/orvo-helper/tunpick.h"
#include "tundesktop/tunaddr/tunaddr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace movaro::helper {
namespace {

using tunaddr::IpAddr;
using tunaddr::IpPrefix;
using tunaddr::Occupied;

Occupied iface(const char* prefix, const char* name) {
  auto p = tunaddr::parsePrefix(prefix).prefix.value();
  return {p.masked(), false, std::string("(网卡 ") + name + ")"};
}

// The true field marks a route. The label is filled in only when via is non-empty, so a route with
// no via produces a note that ends right after its prefix.
Occupied route(const char* prefix, const char* via = "") {
  auto p = tunaddr::parsePrefix(prefix).prefix.value();
  return {p.masked(), true, *via ? std::string("(经 ") + via + ")" : std::string()};
}

TEST(Pick, SkipsCandidatesThatCollide) {
  struct Case {
    const char* name;
    std::vector<Occupied> occupied;
    std::string v4;
    std::vector<std::string> v4Notes;
    bool v4Fallback;
    std::string v6;
    bool v6Fallback;
  };
  const Case cases[] = {
      {"nothing_occupied", {}, "198.51.100.73/30", {}, false, "fdd8:5c1e:6b34::1/126", false},
      {"interface_in_same_slash30",
       {iface("198.51.100.75/30", "en0")},
       "203.0.113.73/30",
       {"198.51.100.73/30(与网卡地址 198.51.100.72/30 (网卡 en0) 重叠)"},
       false,
       "fdd8:5c1e:6b34::1/126",
       false},
      {"route_blocks_two",
       {route("198.51.0.0/16", "en0"), route("203.0.113.0/24")},
       "192.0.2.73/30",
       {"198.51.100.73/30(与路由 198.51.0.0/16 (经 en0) 重叠)",
        "203.0.113.73/30(与路由 203.0.113.0/24 重叠)"},
       false,
       "fdd8:5c1e:6b34::1/126",
       false},
      {"short_routes_block_nothing",
       {route("128.0.0.0/1"), route("0.0.0.0/0"), route("192.0.0.0/7"), route("::/0"), route("8000::/1"),
        route("fd00::/8")},
       "198.51.100.73/30",
       {},
       false,
       "fdd8:5c1e:6b34::1/126",
       false},
      {"wide_interface_blocks_all_v6",
       {iface("fd12::1/8", "en5")},
       "198.51.100.73/30",
       {},
       false,
       "fdd8:5c1e:6b34::1/126",
       true},
      {"mapped_entries_do_not_count",
       {Occupied{IpPrefix{IpAddr::parse("::ffff:198.51.100.72").value(), 126}, false, "(网卡 x)"}},
       "198.51.100.73/30",
       {},
       false,
       "fdd8:5c1e:6b34::1/126",
       false},
  };
  for (const auto& c : cases) {
    const auto r = tunaddr::PickPair(c.occupied);
    EXPECT_EQ(r.v4.chosen, c.v4) << c.name;
    EXPECT_EQ(r.v4.notes, c.v4Notes) << c.name;
    EXPECT_EQ(r.v4.fallback, c.v4Fallback) << c.name;
    EXPECT_EQ(r.v6.chosen, c.v6) << c.name;
    EXPECT_EQ(r.v6.fallback, c.v6Fallback) << c.name;
    // A fallback gives one note per candidate, so all four IPv6 candidates collided here.
    if (c.v6Fallback) {
      EXPECT_EQ(r.v6.notes.size(), 4u) << c.name;
    }
  }
}

TEST(Pick, BadCandidateIsSkippedWithItsOwnNote) {
  // A candidate that does not parse is skipped with a note of its own, and the next valid
  // candidate is chosen.
  const auto r = tunaddr::Pick({"nonsense", "10.0.0.1/30"}, {});
  EXPECT_EQ(r.chosen, "10.0.0.1/30");
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_THAT(r.notes[0], ::testing::StartsWith("nonsense(候选写错了:"));
}

TEST(KnownAddrAndHost, RecogniseTheHelpersOwnAddresses) {
  EXPECT_TRUE(tunaddr::KnownAddr(" 192.0.2.137 "));
  EXPECT_TRUE(tunaddr::KnownAddr("172.18.0.1"));
  EXPECT_TRUE(tunaddr::KnownAddr("::ffff:198.51.100.73"));
  EXPECT_TRUE(tunaddr::KnownAddr("fdfe:dcba:9876::1"));
  EXPECT_TRUE(tunaddr::KnownAddr("fd61:3e8b:d72::1"));
  EXPECT_FALSE(tunaddr::KnownAddr("192.0.2.138"));
  EXPECT_FALSE(tunaddr::KnownAddr("198.51.100.74"));
  EXPECT_FALSE(tunaddr::KnownAddr("not an address"));
  // Host returns the address part of prefix text after trimming; text without a '/' gives "".
  EXPECT_EQ(tunaddr::Host("198.51.100.73/30"), "198.51.100.73");
  EXPECT_EQ(tunaddr::Host(" fdd8:5c1e:6b34::1/126 "), "fdd8:5c1e:6b34::1");
  EXPECT_EQ(tunaddr::Host("198.51.100.73"), "");
  // Seven IPv4 prefixes are known; the IPv6 list starts with fdfe:dcba:9876::1/126.
  EXPECT_EQ(tunaddr::KnownPrefixes(false).size(), 7u);
  EXPECT_EQ(tunaddr::KnownPrefixes(true).front().toString(), "fdfe:dcba:9876::1/126");
}

TEST(Netstat, DestinationsInMacOSAbbreviatedForms) {
  struct Case {
    const char* text;
    bool v6;
    const char* expected;  // empty: no prefix
  };
  const Case cases[] = {
      {"10", false, "10.0.0.0/8"},
      {"172.16", false, "172.16.0.0/16"},
      {"192.168.1", false, "192.168.1.0/24"},
      {"10.1.2.3", false, "10.1.2.3/32"},
      {"10.1.2.3/30", false, "10.1.2.0/30"},
      {"224.0.0/4", false, "224.0.0.0/4"},
      {"169.254", false, "169.254.0.0/16"},
      {"127.0.0.1%lo0", false, "127.0.0.1/32"},
      {"default", false, ""},
      {"Destination", false, ""},
      {"Internet:", false, ""},
      {"Routing", false, ""},
      {"", false, ""},
      {"256.1", false, ""},
      {"1.2.3.4.5", false, ""},
      {"10/33", false, ""},
      {"link#4", false, ""},
      {"fe80::%utun3/64", true, "fe80::/64"},
      {"fe80::1%lo0", true, "fe80::1/128"},
      {"::1", true, "::1/128"},
      {"ff01::%lo0/32", true, "ff01::/32"},
      {"fd00::/8", true, "fd00::/8"},
      {"10.0.0.1", true, ""},
      {"fd00::/129", true, ""},
      {"default", true, ""},
  };
  for (const auto& c : cases) {
    const auto p = parseNetstatDest(c.text, c.v6);
    EXPECT_EQ(p ? p->toString() : std::string(), c.expected) << c.text;
  }
}

const char* const kNetstatInet = R"(Routing tables

Internet:
Destination        Gateway            Flags               Netif Expire
default            192.168.1.1        UGScg                 en0
0/1                198.51.100.74      UGScg               utun4
127                127.0.0.1          UCS                   lo0
198.51.100.72/30   link#18            UCS                 utun4
203.0.113          192.168.1.1        UGSc                  en0
192.168.1          link#4             UCS                   en0      !
)";

const char* const kNetstatInet6 = R"(Routing tables

Internet6:
Destination                             Gateway                                 Flags               Netif Expire
default                                 fe80::%utun0                            UGcIg               utun0
::1                                     ::1                                     UHL                   lo0
fe80::%utun3/64                         fe80::1%utun3                           UcI                 utun3
fdd8:5c1e:6b34::/126                    link#18                                 UC                  utun9
)";

const char* const kIfconfig = R"(lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384
	options=1203<RXCSUM,TXCSUM,TXSTATUS,SW_TIMESTAMP>
	inet 127.0.0.1 netmask 0xff000000
	inet6 ::1 prefixlen 128
	inet6 fe80::1%lo0 prefixlen 64 scopeid 0x1
en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500
	ether a4:83:e7:00:00:01
	inet6 fe80::1c2b:3a4d:5e6f:7081%en0 prefixlen 64 secured scopeid 0x4
	inet 192.168.1.23 netmask 0xffffff00 broadcast 192.168.1.255
	status: active
utun2: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380
	inet 192.0.2.74 --> 192.0.2.74 netmask 0xfffffffc
)";

TEST(Netstat, RoutesCarryTheirInterface) {
  const auto routes = parseNetstatRoutes(kNetstatInet, false);
  std::vector<std::string> described;
  for (const auto& r : routes) described.push_back(tunaddr::describe(r));
  // Routes keep their table order, and each carries the interface from the Netif column.
  EXPECT_THAT(described, ::testing::ElementsAre("0.0.0.0/1 (经 utun4)", "127.0.0.0/8 (经 lo0)",
                                                "198.51.100.72/30 (经 utun4)", "203.0.113.0/24 (经 en0)",
                                                "192.168.1.0/24 (经 en0)"));
}

TEST(Ifconfig, ReadsMacOSOutput) {
  const auto list = parseIfconfig(kIfconfig);
  ASSERT_TRUE(list.error.empty());
  std::vector<std::string> seen;
  for (const auto& a : list.addrs) {
    // maskOnes counts the set bits in the mask bytes: 0xffffff00 gives 24, 0xfffffffc gives 30.
    seen.push_back(a.name + " " + a.addr.toString() + "/" +
                   std::to_string(tunaddr::maskOnes(a.mask.data(), a.mask.size())));
  }
  // Zone suffixes are dropped from link-local addresses. ether, options and status lines add
  // nothing, and addresses stay in the order printed.
  EXPECT_THAT(seen, ::testing::ElementsAre("lo0 127.0.0.1/8", "lo0 ::1/128", "lo0 fe80::1/64",
                                           "en0 fe80::1c2b:3a4d:5e6f:7081/64", "en0 192.168.1.23/24",
                                           "utun2 192.0.2.74/30"));
}

TEST(LocalOccupied, GathersInterfacesAndBothRoutingTables) {
  std::vector<std::string> asked;
  const auto occupied =
      localOccupied([] { return parseIfconfig(kIfconfig); },
                    [&](const std::string& family) {
                      asked.push_back(family);
                      // The first field carries the tool's text and the second an empty error.
                      return ToolResult{family == "inet" ? kNetstatInet : kNetstatInet6, {}};
                    });
  EXPECT_THAT(asked, ::testing::ElementsAre("inet", "inet6"));
  const auto pair = tunaddr::PickPair(occupied);
  // 198.51.100.72/30 is routed over utun4, 203.0.113/24 over en0, 192.0.2.72/30 is on utun2.
  EXPECT_EQ(pair.v4.chosen, "198.51.100.137/30");
  EXPECT_EQ(pair.v4.notes.size(), 3u);
  EXPECT_EQ(pair.v6.chosen, "fd2f:94a7:c35e::1/126");
  // With notes and no fallback, the text lists each skipped candidate with the overlap that caused
  // it.
  EXPECT_EQ(describeChoice("IPv6", pair.v6.chosen, pair.v6.notes, pair.v6.fallback),
            "utun IPv6 网段用 fd2f:94a7:c35e::1/126(跳过了与本机冲突的:fdd8:5c1e:6b34::1/126(与路由 "
            "fdd8:5c1e:6b34::/126 (经 utun9) 重叠))");
}

// Both sources fail, yet localOccupied returns an empty list and no error, so the pick goes ahead
// as if nothing were occupied.
TEST(LocalOccupied, FailuresOnlyNarrowTheView) {
  const auto occupied = localOccupied(
      [] {
        return InterfaceList{{}, "boom"};
      },
      [](const std::string&) {
        return ToolResult{{}, "exit status 1"};
      });
  EXPECT_TRUE(occupied.empty());
}

// With no notes the text states there is no conflict. With a fallback it carries the warning sign,
// names the first candidate and joins the notes with ';'. The form listing skipped candidates is
// checked in the test above.
TEST(DescribeChoice, ThreeForms) {
  EXPECT_EQ(describeChoice("IPv4", "198.51.100.73/30", {}, false),
            "utun IPv4 网段用 198.51.100.73/30(与本机网卡/路由都不冲突)");
  EXPECT_EQ(describeChoice("IPv6", "fdd8:5c1e:6b34::1/126", {"a", "b"}, true),
            "⚠️ utun IPv6 网段:候选全都与本机网卡/路由冲突,只好用第一个 "
            "fdd8:5c1e:6b34::1/126(冲突:a;b)");
}

// The development seam reads the simulated machine through macsim's ifconfig and netstat.
TEST(SimulatedMachine, ChoiceFollowsTheToolsOutput) {
  // The process id in the folder name keeps concurrent runs of the suite on one machine apart.
  const auto dir = std::filesystem::temp_directory_path() / ("mh-machine-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // This machine matches the netstat and ifconfig text fixtures above, so the same picks are
  // expected.
  std::ofstream(dir / "network.json") << R"({
    "interfaces": [
      {"name": "lo0", "flags": ["UP", "LOOPBACK", "RUNNING", "MULTICAST"], "mtu": 16384,
       "ipv4": [{"address": "127.0.0.1", "prefix_length": 8}], "ipv6": [{"address": "::1", "prefix_length": 128}]},
      {"name": "en0", "flags": ["UP", "BROADCAST", "SMART", "RUNNING", "SIMPLEX", "MULTICAST"], "ether": "a4:83:e7:00:00:01",
       "ipv4": [{"address": "192.168.1.23", "prefix_length": 24, "broadcast": "192.168.1.255"}]},
      {"name": "utun2", "flags": ["UP", "POINTOPOINT", "RUNNING", "MULTICAST"], "mtu": 1380,
       "ipv4": [{"address": "192.0.2.74", "prefix_length": 30, "broadcast": "192.0.2.74"}]}
    ],
    "routes": {
      "inet": [
        {"destination": "default", "gateway": "192.168.1.1", "flags": "UGScg", "netif": "en0"},
        {"destination": "0/1", "gateway": "198.51.100.74", "flags": "UGScg", "netif": "utun4"},
        {"destination": "198.51.100.72/30", "gateway": "link#18", "flags": "UCS", "netif": "utun4"},
        {"destination": "203.0.113", "gateway": "192.168.1.1", "flags": "UGSc", "netif": "en0"}
      ],
      "inet6": [
        {"destination": "default", "gateway": "fe80::%utun0", "flags": "UGcIg", "netif": "utun0"},
        {"destination": "fdd8:5c1e:6b34::/126", "gateway": "link#18", "flags": "UC", "netif": "utun9"}
      ]
    }
  })";
  setenv("MACSIM_ROOT", dir.c_str(), 1);
  // Per the toolPath test, this makes the real readers run macsim's ifconfig and netstat in place
  // of the system tools.
  setenv("MOVARO_TOOLS_DIR", MACSIM_DIR, 1);
  const auto pair = pickTunAddrs(localOccupied(listInterfaceAddrs, runNetstat));
  // The variables and the folder are cleared before the checks, so a failing expectation does not
  // leave them set for later tests.
  unsetenv("MOVARO_TOOLS_DIR");
  unsetenv("MACSIM_ROOT");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(pair.v4, "198.51.100.137/30");
  EXPECT_EQ(pair.v6, "fd2f:94a7:c35e::1/126");
}

}  // namespace
}  // namespace movaro::helper
