/*
 * Checks how the helper rewrites a submitted engine configuration in its desktop and fast modes,
 * using an InjectEnv whose callbacks return fixed directories, addresses and ports so the outputs
 * can be compared byte for byte. The desktop path forces the tun settings, injects the controlled
 * paths and the control socket, drops unknown or overridden fields with one note each, and adds a
 * local inbound on a picked port. The fast path keeps only the port from listen and binds it to
 * loopback. The real portOf and pickLocalPort are tested directly at the end.
 */
#include "cmd/orvo-helper/inject.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace movaro::helper {
namespace {

// freeFrom controls which ports the fake picker treats as free. The default 12450 makes the first
// candidate free, and 70000 makes every port taken.
InjectEnv fixedEnv(ControlledDirs dirs, int freeFrom = 12450,
                   TunPair tun = {"203.0.113.73/30", "fd2f:94a7:c35e::1/126"}) {
  InjectEnv env;
  env.controlledDirs = [dirs] { return dirs; };
  env.pickTunAddrs = [tun] { return tun; };
  env.controlSock = "/r/run/control.sock";
  // Ports below freeFrom count as taken; ten are tried as pickLocalPort does.
  env.pickLocalPort = [freeFrom](int wanted) {
    // Wanted ports outside 1024..65535, 0 included, start at 12450. Wanted 7890 with freeFrom 7893
    // tries 7890, 7891 and 7892, then returns 7893. If none of the ten ports qualifies, the result
    // is 0.
    const int first = wanted >= 1024 && wanted <= 65535 ? wanted : 12450;
    // The range stops at 65535, so wanted 65530 tries only 65530 to 65535.
    for (int p = first; p <= std::min(first + 9, 65535); ++p) {
      if (p >= freeFrom) return p;
    }
    return 0;
  };
  return env;
}

// Three controlled paths: providers, geo, and the fake-ip state file. Passing {} instead leaves
// the helper with no trusted directories.
const ControlledDirs kAllTrusted{"/r/run/providers", "/r/geo", "/r/run/state/fakeip"};

TEST(InjectDesktop, GoldenOutput) {
  const auto in = R"({"mode":"rule","tun":{"stack":"system"},"tun_mtu":1500,"geo_dir":"/app/geo",
      "dns":{"enable":true,"fake_ip_state_path":"/tmp/x"},"rules":["MATCH,<&>"],
      "big":1,"n":[9007199254740993,1.0,2.50,1e-7]})";
  const auto out = injectDesktopConfig(in, fixedEnv(kAllTrusted, 12451));
  ASSERT_EQ(out.error, "");
  // Keys come out sorted, rules text has <, & and > escaped, stack becomes gvisor and MTU 9000
  // whatever was asked, and the tun addresses are the ones pickTunAddrs supplied.
  EXPECT_EQ(
      out.bytes,
      R"({"auto_detect_interface":true,"dns":{"enable":true,"fake_ip_state_path":"/r/run/state/fakeip"},)"
      R"("external_controller_unix":"/r/run/control.sock","geo_dir":"/r/geo",)"
      R"("inbounds":[{"listen":"127.0.0.1:12451","tag":"local-compat","type":"mixed"}],"mode":"rule",)"
      R"("rules":["MATCH,\u003c\u0026\u003e"],)"
      R"("tun":{"address":"203.0.113.73/30","address_v6":"fd2f:94a7:c35e::1/126","auto_route":true,)"
      R"("dns_hijack":"203.0.113.73","name":"utun","stack":"gvisor"},"tun_mtu":9000})");
  EXPECT_THAT(out.notes,
              ::testing::ElementsAre(
                  "业务配置里的 dns.fake_ip_state_path 已被丢弃:fake-ip 池的持久化路径由小助手决定(跟随 "
                  "state_path),不接受业务配置指定的落盘路径",
                  "业务配置里的 geo_dir 已被丢弃:geo 目录由小助手钉死在受控目录里,不接受业务配置指定的路径",
                  "业务配置里的 tun_mtu 已被丢弃:TUN 的 MTU 由小助手决定",
                  "业务配置里这些字段小助手不认识,已【整个丢弃】(白名单之外一律不下发给特权内核):big、n"));
}

TEST(InjectDesktop, NumbersKeepTheirExactSpelling) {
  const auto out =
      injectDesktopConfig(R"({"routing_mark":9007199254740993,"udp_timeout":300.0,"gc_percent":2.50,
      "mem_limit_mb":1e-7,"connect_timeout_ms":18446744073709551615})",
                          fixedEnv({}));
  ASSERT_EQ(out.error, "");
  // Numbers beyond double precision keep their digits, while 300.0 becomes 300 and 2.50 becomes
  // 2.5. The value comes from the parsed number, not from the input text.
  EXPECT_THAT(out.bytes, ::testing::HasSubstr(R"("routing_mark":9007199254740993)"));
  EXPECT_THAT(out.bytes, ::testing::HasSubstr(R"("udp_timeout":300})"));
  EXPECT_THAT(out.bytes, ::testing::HasSubstr(R"("gc_percent":2.5,)"));
  EXPECT_THAT(out.bytes, ::testing::HasSubstr(R"("mem_limit_mb":1e-7,)"));
  EXPECT_THAT(out.bytes, ::testing::HasSubstr(R"("connect_timeout_ms":18446744073709551615,)"));
}

TEST(InjectDesktop, UntrustedDirectoriesAndNoFreePort) {
  const auto out =
      injectDesktopConfig(R"({"dns":{},"tun_mtu":1})", fixedEnv({}, 70000, {"garbage", "fd::1/126"}));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.bytes,
            R"({"auto_detect_interface":true,"dns":{},"external_controller_unix":"/r/run/control.sock",)"
            R"("tun":{"address":"198.51.100.73/30","address_v6":"fd::1/126","auto_route":true,)"
            R"("dns_hijack":"198.51.100.73","name":"utun","stack":"gvisor"},"tun_mtu":9000})");
  EXPECT_THAT(out.notes,
              ::testing::Contains("dns.fake_ip_state_path 没有注入:小助手手里没有受控的状态目录 —— "
                                  "内核这次不持久化 fake-ip 池"));
}

TEST(InjectDesktop, WithoutDnsThereIsNoFakeIpNote) {
  const auto out = injectDesktopConfig(R"({"mode":"global"})", fixedEnv({}));
  EXPECT_TRUE(out.notes.empty());
}

TEST(InjectDesktop, ConfigurationErrors) {
  struct Case {
    const char* text;
    const char* errorStart;
  };
  // An empty or trailing-garbage input is a parse error, JSON null counts as an empty
  // configuration, and an array cannot be decoded as the expected object.
  const Case cases[] = {
      {"", "parse error"},        {"null", "配置为空"},    {"[1]", "cannot decode array"},
      {"{\"a\":", "parse error"}, {"{} x", "parse error"},
  };
  for (const auto& c : cases) {
    const auto out = injectDesktopConfig(c.text, fixedEnv({}));
    EXPECT_THAT(out.error, ::testing::StartsWith(c.errorStart)) << c.text;
    EXPECT_TRUE(out.bytes.empty());
  }
  // 300 levels of nested arrays are refused by a nesting limit rather than parsed.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  EXPECT_THAT(injectDesktopConfig("{\"rules\":" + deep + "}", fixedEnv({})).error,
              ::testing::HasSubstr("嵌套"));
}

TEST(FastMode, Detection) {
  // Fast mode requires listen to be a non-blank string. A number, a blank value or a differently
  // cased key do not count.
  EXPECT_TRUE(isFastMode(R"({"listen":"0.0.0.0:7890"})"));
  EXPECT_TRUE(isFastMode(R"({"listen":"7890"})"));
  EXPECT_FALSE(isFastMode(R"({"listen":"  "})"));
  EXPECT_FALSE(isFastMode(R"({"listen":7890})"));
  EXPECT_FALSE(isFastMode(R"({"Listen":"1.2.3.4:80"})"));
  EXPECT_FALSE(isFastMode("null"));
  EXPECT_FALSE(isFastMode("not json"));
}

TEST(FastMode, GoldenOutputAndPorts) {
  struct Case {
    const char* listen;
    int freeFrom;
    int port;
    int wanted;
  };
  const Case cases[] = {
      {"0.0.0.0:7890", 0, 7890, 7890}, {"0.0.0.0:7890", 7893, 7893, 7890}, {"[::]:80", 0, 12450, 80},
      {"7890", 0, 12450, 0},           {"h: +8000 ", 0, 8000, 8000},
  };
  for (const auto& c : cases) {
    const auto text = std::string(R"({"listen":")") + c.listen + R"(","tun":{},"mode":"rule","dns":{}})";
    const auto out = injectFastConfig(text, fixedEnv(kAllTrusted, c.freeFrom));
    ASSERT_EQ(out.error, "") << c.listen;
    EXPECT_EQ(out.port, c.port) << c.listen;
    EXPECT_EQ(out.bytes, R"({"dns":{"fake_ip_state_path":"/r/run/state/fakeip"},"external_controller_unix":)"
                         R"("/r/run/control.sock","geo_dir":"/r/geo","listen":"127.0.0.1:)" +
                             std::to_string(c.port) + R"(","mode":"rule"})")
        << c.listen;
    ASSERT_FALSE(out.notes.empty());
    EXPECT_EQ(out.notes.back(), "代收点模式:listen 只取端口(要 " + std::to_string(c.wanted) + ",实用 " +
                                    std::to_string(c.port) + "),监听地址强制为 127.0.0.1");
  }
}

TEST(FastMode, AllPortsTaken) {
  EXPECT_EQ(injectFastConfig(R"({"listen":":7890"})", fixedEnv({}, 70000)).error,
            "本地端口全被占用了(试过 7890-7899),请关掉别的代理软件再试");
  EXPECT_EQ(injectFastConfig(R"({"listen":":65530"})", fixedEnv({}, 70000)).error,
            "本地端口全被占用了(试过 65530-65535),请关掉别的代理软件再试");
}

TEST(PortOf, Forms) {
  using nlohmann::json;
  // Only the text after the last colon counts, so an IPv6 literal in brackets still yields 443. A
  // negative number passes through as -5 with no range check. Anything without a colon or with a
  // non-number after it, or a non-string, gives 0.
  EXPECT_EQ(portOf(json("1.2.3.4:7890")), 7890);
  EXPECT_EQ(portOf(json("[::1]:443")), 443);
  EXPECT_EQ(portOf(json(":-5")), -5);
  EXPECT_EQ(portOf(json("7890")), 0);
  EXPECT_EQ(portOf(json("a:b")), 0);
  EXPECT_EQ(portOf(json(7890)), 0);
  EXPECT_EQ(portOf(json()), 0);
}

TEST(PickLocalPort, SkipsAPortInUse) {
  // Binding to port 0 on loopback lets the kernel choose a port that is really in use.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int taken = ntohs(addr.sin_port);
  // The guard keeps taken + 9 inside the range pickLocalPort can try.
  if (taken >= 1024 && taken < 65535) {
    const int got = pickLocalPort(taken);
    EXPECT_GT(got, taken);
    EXPECT_LE(got, taken + 9);
  }
  close(fd);
  // Once the socket is closed the same port counts as free and is returned unchanged.
  EXPECT_EQ(pickLocalPort(taken), taken);
}

}  // namespace
}  // namespace movaro::helper
