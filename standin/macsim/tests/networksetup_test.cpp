/*
 * Drives the networksetup tool through scripted sequences. Each Step gives the arguments, the
 * expected exit code and the exact stdout, and runSteps runs the steps in order against one root
 * while also requiring empty stderr. The tests cover reading the seeded state, setting and
 * toggling proxies and DNS, refusals with exit 4 that leave network.json byte-identical, and the
 * JSON layout the tool reads and writes.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "macsim_fixture.h"

namespace movaro::macsim::testing {
namespace {

// One invocation and its expected result. Error text is expected on stdout, because runSteps
// requires stderr to be empty even for the failing steps.
struct Step {
  std::vector<std::string> args;
  int exitCode;
  std::string out;
};

// gtest finds this overload to print a Step. Brackets around each argument keep spaces inside
// service names visible in the trace.
void PrintTo(const Step& s, std::ostream* os) {
  for (const auto& a : s.args) *os << '[' << a << ']';
}

class Networksetup : public MacsimTest {
 protected:
  // Runs each step in order on the same state.
  void runSteps(const std::vector<Step>& steps) {
    for (const auto& step : steps) {
      // Labels every failure below with the arguments of the step that caused it.
      SCOPED_TRACE(::testing::PrintToString(step));
      const auto r = networksetup(step.args);
      EXPECT_EQ(r.exitCode, step.exitCode);
      EXPECT_EQ(r.out, step.out);
      EXPECT_EQ(r.err, "");
    }
  }
};

// Trailer printed after every parameter error, usually following a more specific line.
constexpr const char* kInvalid = "** Error: The parameters were not valid.\n";
// Getter output for a proxy that was never configured: disabled, empty server and port 0.
const std::string kOff = "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n";

TEST_F(Networksetup, ReadsTheDefaultState) {
  init();
  // Only Wi-Fi is seeded with a DNS server; Ethernet has none.
  runSteps({
      {{"-listallnetworkservices"},
       0,
       "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\nEthernet\n*Thunderbolt Bridge\n"},
      {{"-getwebproxy", "Wi-Fi"}, 0, kOff},
      {{"-getsecurewebproxy", "Thunderbolt Bridge"}, 0, kOff},
      {{"-getdnsservers", "Wi-Fi"}, 0, "192.168.1.1\n"},
      {{"-getdnsservers", "Ethernet"}, 0, "There aren't any DNS Servers set on Ethernet.\n"},
  });
}

TEST_F(Networksetup, SetsProxiesAndDns) {
  init();
  // Turning a proxy state off keeps its server and port, and state words are case-insensitive (OFF
  // is accepted). The fifth argument of a set command is the authentication switch, not the proxy
  // state: with off the proxy still reads Enabled: Yes. A disabled service accepts changes, and
  // Empty clears the DNS list.
  runSteps({
      {{"-setwebproxy", "Wi-Fi", "127.0.0.1", "7890"}, 0, ""},
      {{"-getwebproxy", "Wi-Fi"},
       0,
       "Enabled: Yes\nServer: 127.0.0.1\nPort: 7890\nAuthenticated Proxy Enabled: 0\n"},
      {{"-getsecurewebproxy", "Wi-Fi"}, 0, kOff},
      {{"-setwebproxystate", "Wi-Fi", "off"}, 0, ""},
      {{"-getwebproxy", "Wi-Fi"},
       0,
       "Enabled: No\nServer: 127.0.0.1\nPort: 7890\nAuthenticated Proxy Enabled: 0\n"},
      {{"-setsecurewebproxy", "Ethernet", "proxy.example", "8443", "on", "ann", "secret"}, 0, ""},
      {{"-getsecurewebproxy", "Ethernet"},
       0,
       "Enabled: Yes\nServer: proxy.example\nPort: 8443\nAuthenticated Proxy Enabled: 1\n"},
      {{"-setsecurewebproxystate", "Ethernet", "OFF"}, 0, ""},
      {{"-setsecurewebproxystate", "Ethernet", "on"}, 0, ""},
      {{"-getsecurewebproxy", "Ethernet"},
       0,
       "Enabled: Yes\nServer: proxy.example\nPort: 8443\nAuthenticated Proxy Enabled: 1\n"},
      // a disabled service can still be configured
      {{"-setwebproxy", "Thunderbolt Bridge", "10.0.0.1", "3128", "off"}, 0, ""},
      {{"-getwebproxy", "Thunderbolt Bridge"},
       0,
       "Enabled: Yes\nServer: 10.0.0.1\nPort: 3128\nAuthenticated Proxy Enabled: 0\n"},
      {{"-setdnsservers", "Ethernet", "1.1.1.1", "2606:4700:4700::1111"}, 0, ""},
      {{"-getdnsservers", "Ethernet"}, 0, "1.1.1.1\n2606:4700:4700::1111\n"},
      {{"-setdnsservers", "Ethernet", "Empty"}, 0, ""},
      {{"-getdnsservers", "Ethernet"}, 0, "There aren't any DNS Servers set on Ethernet.\n"},
  });
}

TEST_F(Networksetup, RefusesBadParametersWithoutChangingAnything) {
  init();
  const auto before = readFile("network.json");
  // Service names must match exactly, case included, so wi-fi is refused. A port above 65535 or
  // one with trailing characters is refused. Authentication set to on needs both a user and a
  // password, Empty is allowed only as the sole DNS argument, and a wrong argument count prints
  // the command's usage line.
  runSteps({
      {{"-getwebproxy", "VPN"}, 4, std::string("VPN is not a recognized network service.\n") + kInvalid},
      {{"-getdnsservers", "wi-fi"},
       4,
       std::string("wi-fi is not a recognized network service.\n") + kInvalid},
      {{"-setwebproxy", "VPN", "127.0.0.1", "80"},
       4,
       std::string("VPN is not a recognized network service.\n") + kInvalid},
      {{"-setdnsservers", "VPN", "Empty"},
       4,
       std::string("VPN is not a recognized network service.\n") + kInvalid},
      {{"-setsecurewebproxystate", "VPN", "on"},
       4,
       std::string("VPN is not a recognized network service.\n") + kInvalid},
      {{"-setwebproxy", "Wi-Fi", "127.0.0.1", "65536"},
       4,
       std::string("65536 is not a valid port number.\n") + kInvalid},
      {{"-setwebproxy", "Wi-Fi", "127.0.0.1", "80x"},
       4,
       std::string("80x is not a valid port number.\n") + kInvalid},
      {{"-setwebproxy", "Wi-Fi", "127.0.0.1", "80", "on"}, 4, kInvalid},
      {{"-setwebproxy", "Wi-Fi", "127.0.0.1", "80", "maybe", "u", "p"}, 4, kInvalid},
      {{"-setwebproxystate", "Wi-Fi", "yes"}, 4, kInvalid},
      {{"-setdnsservers", "Wi-Fi", "8.8.8.8", "not-an-ip"},
       4,
       std::string("not-an-ip is not a valid IP address.\n") + kInvalid},
      {{"-setdnsservers", "Wi-Fi", "8.8.8.8", "Empty"},
       4,
       std::string("Empty is not a valid IP address.\n") + kInvalid},
      {{"-getwebproxy"}, 4, std::string("Usage: networksetup -getwebproxy <networkservice>\n") + kInvalid},
      {{"-listallnetworkservices", "extra"},
       4,
       std::string("Usage: networksetup -listallnetworkservices\n") + kInvalid},
      {{"-setdnsservers", "Wi-Fi"},
       4,
       std::string("Usage: networksetup -setdnsservers <networkservice> <dns1> [dns2] [...]\n") + kInvalid},
      {{"-frobnicate"}, 4, std::string("-frobnicate is not a valid command.\n") + kInvalid},
  });
  // None of the refused commands may have rewritten the file.
  EXPECT_EQ(readFile("network.json"), before);
}

TEST_F(Networksetup, ReadsAndWritesTheDocumentedLayout) {
  // No init here: the file is hand-written and leaves fields out. A service without enabled lists
  // without an asterisk, so it reads as enabled.
  writeFile("network.json", R"({
    "services": [
      {"name": "USB 10/100/1000 LAN", "dns_servers": ["9.9.9.9"],
       "web_proxy": {"enabled": true, "server": "127.0.0.1", "port": 12455}},
      {"name": "iPhone USB", "enabled": false}
    ]
  })");
  auto r = networksetup({"-listallnetworkservices"});
  EXPECT_EQ(
      r.out,
      "An asterisk (*) denotes that a network service is disabled.\nUSB 10/100/1000 LAN\n*iPhone USB\n");
  r = networksetup({"-getwebproxy", "USB 10/100/1000 LAN"});
  EXPECT_EQ(r.out, "Enabled: Yes\nServer: 127.0.0.1\nPort: 12455\nAuthenticated Proxy Enabled: 0\n");

  ASSERT_EQ(
      networksetup({"-setsecurewebproxy", "iPhone USB", "proxy", "8080", "on", "bob", "hunter2"}).exitCode,
      0);
  const auto text = readFile("network.json");
  // The raw text is searched, so the password cannot appear under any key.
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << "a proxy password must not be written to disk";
  const auto state = nlohmann::json::parse(text);
  const auto& usb = state["services"][0];
  // The other service's fields survive the rewrite unchanged.
  EXPECT_EQ(usb["dns_servers"], nlohmann::json::array({"9.9.9.9"}));
  EXPECT_EQ(usb["web_proxy"]["port"], 12455);
  const auto& phone = state["services"][1];
  EXPECT_EQ(phone["enabled"], false);
  // Whole-object equality also proves that no extra key, such as a password, is written for the
  // secure proxy.
  EXPECT_EQ(
      phone["secure_web_proxy"],
      (nlohmann::json{
          {"enabled", true}, {"server", "proxy"}, {"port", 8080}, {"authenticated", true}, {"user", "bob"}}));
}

}  // namespace
}  // namespace movaro::macsim::testing
