/*
 * Tests the route, ifconfig and netstat tools against one root. Routes added with route must
 * appear in the table that netstat -rn prints. ifconfig creates, configures and destroys
 * interfaces, and an interface's routes disappear along with it. tool puts the tool name in front
 * of the arguments for the macsim binary, and table returns netstat's routing table for one
 * address family.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "macsim_fixture.h"

namespace movaro::macsim::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class RoutingTools : public MacsimTest {
 protected:
  Result tool(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), name);
    return macsim(args);
  }
  std::string table(const char* family) { return tool("netstat", {"-rn", "-f", family}).out; }
};

TEST_F(RoutingTools, RouteAddShowsInNetstatWithMacFlagsAndSpelling) {
  init();
  ASSERT_EQ(tool("ifconfig", {"utun3", "create"}).exitCode, 0);
  struct Case {
    std::vector<std::string> args;
    const char* row;  // as netstat prints it, blanks squeezed
  };
  const Case cases[] = {
      {{"-n", "add", "-net", "0.0.0.0/1", "-interface", "utun3"}, "0/1 link#5 UCS utun3"},
      {{"-n", "add", "-net", "128.0.0.0/1", "-interface", "utun3"}, "128.0/1 link#5 UCS utun3"},
      {{"-n", "add", "-net", "10.0.0.0/8", "192.168.1.1"}, "10 192.168.1.1 UGSc en0"},
      {{"-n", "add", "-net", "172.16.0.0/12", "192.168.1.1"}, "172.16/12 192.168.1.1 UGSc en0"},
      {{"-n", "add", "-host", "203.0.113.9", "192.168.1.1"}, "203.0.113.9 192.168.1.1 UGHS en0"},
      {{"-n", "add", "-ifscope", "en0", "default", "192.168.1.1"}, "default 192.168.1.1 UGScI en0"},
  };
  for (const auto& c : cases) {
    const auto r = tool("route", c.args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::string squeezed;
    std::istringstream in(table("inet"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::string out, w;
      while (f >> w) out += (out.empty() ? "" : " ") + w;
      squeezed += out + "\n";
    }
    // Requiring a newline on both sides means the row must be a whole line, so 0/1 cannot match
    // inside 128.0/1.
    EXPECT_THAT(squeezed, HasSubstr(std::string("\n") + c.row + "\n")) << c.row;
  }
  // A second identical route exists already; a delete names it as it was added.
  EXPECT_EQ(tool("route", {"-n", "add", "-net", "10.0.0.0/8", "192.168.1.1"}).exitCode, 1);
  EXPECT_EQ(tool("route", {"-n", "delete", "-net", "10.0.0.0/8", "192.168.1.1"}).exitCode, 0);
  EXPECT_EQ(tool("route", {"-n", "delete", "-ifscope", "en0", "default", "192.168.1.1"}).exitCode, 0);
  EXPECT_THAT(table("inet"), HasSubstr("UGScg"));  // the unscoped default stays
  const auto missing = tool("route", {"-n", "delete", "-net", "10.0.0.0/8", "192.168.1.1"});
  EXPECT_EQ(missing.exitCode, 1);
  // The message gives the destination without its prefix length.
  EXPECT_EQ(missing.out, "delete net 10.0.0.0: not in table\n");
  EXPECT_EQ(tool("route", {"-n", "add", "-inet6", "-net", "::/1", "-interface", "utun3"}).exitCode, 0);
  EXPECT_THAT(table("inet6"), HasSubstr("::/1"));
  EXPECT_EQ(tool("route", {"-n", "delete", "-inet6", "-net", "::/1", "-interface", "utun3"}).exitCode, 0);
  EXPECT_THAT(table("inet6"), Not(HasSubstr("::/1 ")));
}

TEST_F(RoutingTools, IfconfigCreatesAddressesAndDestroys) {
  init();
  EXPECT_EQ(tool("ifconfig", {"utun5", "create"}).exitCode, 0);
  // Creating a name that already exists fails with this exact message.
  EXPECT_EQ(tool("ifconfig", {"utun5", "create"}).err, "ifconfig: SIOCIFCREATE2: File exists\n");
  EXPECT_EQ(tool("ifconfig", {"utun5", "inet", "198.51.100.73", "198.51.100.73", "netmask", "255.255.255.252",
                              "mtu", "9000", "up"})
                .exitCode,
            0);
  EXPECT_EQ(tool("ifconfig", {"utun5", "inet6", "fdd8:5c1e:6b34::1", "prefixlen", "126"}).exitCode, 0);
  EXPECT_EQ(tool("ifconfig", {"utun5"}).out,
            "utun5: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 9000\n"
            "\tinet6 fdd8:5c1e:6b34::1 prefixlen 126\n"
            "\tinet 198.51.100.73 --> 198.51.100.73 netmask 0xfffffffc\n");
  EXPECT_THAT(tool("ifconfig", {}).out, HasSubstr("en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"));
  EXPECT_THAT(tool("ifconfig", {"-l"}).out, HasSubstr("utun5"));
  // A route through utun5 is added here so that the destroy below must also remove it from the
  // table.
  EXPECT_EQ(tool("route", {"-n", "add", "-net", "0.0.0.0/1", "-interface", "utun5"}).exitCode, 0);
  EXPECT_EQ(tool("ifconfig", {"utun5", "destroy"}).exitCode, 0);
  EXPECT_EQ(tool("ifconfig", {"utun5"}).err, "ifconfig: interface utun5 does not exist\n");
  EXPECT_THAT(table("inet"), Not(HasSubstr("utun5")));
}

// A utun belongs to the process that asked for it and vanishes with its routes when that ends.
TEST_F(RoutingTools, TunnelVanishesWithItsOwner) {
  init();
  // Both tools are started by the same shell, which exits before the checks below; the output of
  // each is discarded.
  const auto script = "MACSIM_ROOT='" + root_.string() + "' " + MACSIM_BIN + " ifconfig utun7 create >/dev/null && " +
                      MACSIM_BIN + " route -n add -net 0.0.0.0/1 -interface utun7 >/dev/null";
  EXPECT_EQ(run("/bin/sh", {"-c", script}, env()).exitCode, 0);
  // The shell that asked has ended: the next look finds neither the interface nor its route.
  EXPECT_THAT(tool("ifconfig", {"-l"}).out, Not(HasSubstr("utun7")));
  EXPECT_THAT(table("inet"), Not(HasSubstr("utun7")));
}

}  // namespace
}  // namespace movaro::macsim::testing
