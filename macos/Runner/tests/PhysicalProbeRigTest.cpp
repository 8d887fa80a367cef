// The physical probe for real: the driver runs inside the client namespace with sockets bound to
// its interfaces, against servers in the physical and tunnel namespaces.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "NetRig.h"
#include "PhysicalProbe.h"
#include "ProbeSync.h"
#include "RecordingLog.h"
#include "process.h"
#include "test_pki.h"

using namespace movaro::runner;
using namespace movaro::runner::testing;
using nlohmann::ordered_json;

namespace {

// The outcome of one run of the driver process. ms is the driver's own timing, log keeps only its
// prefixed stderr lines, and err keeps all of stderr for failure messages.
struct ProbeRun {
  ordered_json result;  // null: no value
  std::int64_t ms = 0;
  QStringList log;  // the "[Movaro] " lines
  std::string err;
};

// One entry of the services file. manual goes to dns_servers and dhcp to dhcp_dns_servers; manual
// defaults to empty, and the manual-servers test shows a non-empty manual list taking precedence.
ordered_json service(const char* name, const char* device, const char* hardware, ordered_json dhcp,
                     ordered_json manual = ordered_json::array()) {
  return {{"name", name},
          {"device", device},
          {"hardware", hardware},
          {"dns_servers", manual},
          {"dhcp_dns_servers", dhcp}};
}

// Seen from the physical namespace, only kTcpHost:443 has a listener there, 444 has none, and
// nothing is started for kSilentHost. The portal test therefore expects "tcp=ok 1/3". In the
// tunnel namespace both kTcpHost ports listen.
ordered_json tcpTargets() {
  return ordered_json::array({{{"host", NetRig::kTcpHost}, {"port", 443}},
                              {{"host", NetRig::kTcpHost}, {"port", 444}},
                              {{"host", NetRig::kSilentHost}, {"port", 443}}});
}

// Timeouts are in milliseconds and the expected body is "Success". dnsHost can differ from the
// URL's host, which lets the IPv6-literal test check which names get asked.
ordered_json probeRequest(const std::string& url, const std::string& dnsHost = "captive.test") {
  return {{"dnsHost", dnsHost},         {"httpUrl", url},       {"expectBody", "Success"},
          {"tcpTargets", tcpTargets()}, {"dnsTimeoutMs", 2000}, {"httpTimeoutMs", 3000},
          {"tcpTimeoutMs", 1000},       {"maxBodyBytes", 4096}};
}

// at throws if the result has no diag array, so call this only on a result that is an object.
QStringList diag(const ordered_json& result) {
  QStringList lines;
  for (const auto& line : result.at("diag")) lines.append(QString::fromStdString(line.get<std::string>()));
  return lines;
}

class PhysicalProbeRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unusable rig fails the test instead of skipping it, so a missing rig cannot pass
    // silently.
    if (const auto reason = NetRig::unavailableReason()) GTEST_FAIL() << *reason;
    ASSERT_TRUE(macsim_.isValid());
  }

  // The physical network: its DNS server knows the test hosts, its web host says "Success" at /ok
  // and redirects /portal; the tunnel side answers everything with fake-ip addresses and another body.
  void startNetworks(NetRig& rig, DnsServer::Answer physicalDns = {}) {
    const DnsServer::Addresses web{{NetRig::kWebHost}, {NetRig::kWebHostV6}};
    // Used only when the test supplies no answer function. v6only.test has only an IPv6 address.
    if (!physicalDns)
      physicalDns = DnsServer::aaaaFirst(DnsServer::table({{"captive.test", web},
                                                           {"other.test", web},
                                                           {"wrong.test", web},
                                                           {"v6only.test", {{}, {NetRig::kWebHostV6}}}}));
    // The physical DNS server also listens on a link-local address scoped to p0, which the
    // link-local test reaches.
    servers_.push_back(std::make_shared<DnsServer>(
        rig.physical(), std::vector<std::string>{NetRig::kDnsServer, NetRig::kDnsServerV6, "fe80::1%p0"},
        physicalDns));
    // This tunnel answer is distinct from the physical one, so a result that matches the physical
    // server shows the query did not go through the tunnel.
    servers_.push_back(std::make_shared<DnsServer>(
        rig.tunnel(), std::vector<std::string>{NetRig::kDnsServer, NetRig::kDnsServerV6},
        DnsServer::table({{"captive.test", {{"198.18.0.7"}, {}}}, {"other.test", {{"198.18.0.8"}, {}}}})));
    const auto physicalPage = [](const std::string& path) {
      if (path == "/portal") return WebReply{302, "", {{"Location", "http://portal.test/login"}}};
      return WebReply{200, "<html>Success</html>", {}};
    };
    const auto tunnelPage = [](const std::string&) { return WebReply{200, "through the tunnel", {}}; };
    // Both web host addresses serve port 80 in both namespaces, so the page body shows which side
    // answered.
    for (const char* host : {NetRig::kWebHost, NetRig::kWebHostV6}) {
      servers_.push_back(std::make_shared<WebHost>(rig.physical(), host, 80, nullptr, physicalPage));
      servers_.push_back(std::make_shared<WebHost>(rig.tunnel(), host, 80, nullptr, tunnelPage));
    }
    const auto otherHost = pki_.otherHost();
    // Kept as a member because the HTTPS hosts receive its address. The HTTPS test relies on this
    // certificate passing for other.test and failing for wrong.test.
    identity_ = TlsIdentity{otherHost.certificate, otherHost.key};
    servers_.push_back(
        std::make_shared<WebHost>(rig.physical(), NetRig::kWebHost, 443, &identity_, physicalPage));
    servers_.push_back(
        std::make_shared<WebHost>(rig.tunnel(), NetRig::kWebHost, 443, &identity_, tunnelPage));
    servers_.push_back(std::make_shared<TcpListener>(rig.physical(), NetRig::kTcpHost, 443));
    servers_.push_back(std::make_shared<TcpListener>(rig.tunnel(), NetRig::kTcpHost, 443));
    servers_.push_back(std::make_shared<TcpListener>(rig.tunnel(), NetRig::kTcpHost, 444));
  }

  // WriteOnly truncates the file, so each call replaces the whole services list; a test can call
  // it again between probes.
  void setServices(const ordered_json& services) {
    QFile file(macsim_.filePath("network.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(ordered_json{{"services", services}}.dump()));
  }

  ProbeRun probe(const NetRig& rig, const ordered_json& request, std::vector<std::string> extra = {}) {
    // ip netns exec runs the driver inside the client namespace. The request goes as one JSON
    // argument, and extra arguments are appended after it.
    std::vector<std::string> args{"netns", "exec", rig.client(), MOVARO_PROBE_DRIVER, request.dump()};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto done =
        movaro::macsim::testing::run(ipPath(), args,
                                     {{"MACSIM_ROOT", macsim_.path().toStdString()},
                                      {"MOVARO_DEV_PROBE_CA_FILE", pki_.caFile().toStdString()}});
    // A non-zero exit is recorded as a failure, but parsing continues so that the output still
    // shows in the message.
    EXPECT_EQ(done.exitCode, 0) << done.err;
    ProbeRun run;
    // Parsing without exceptions yields a discarded value on bad output, so the is_object check
    // catches both an empty and a malformed reply.
    const auto out = ordered_json::parse(done.out, nullptr, false);
    if (!out.is_object()) {
      ADD_FAILURE() << "driver said: " << done.out << done.err;
      // The returned run keeps a null result, so later null checks alone cannot tell a crash from
      // "no value"; this failure is what tells them apart.
      return run;
    }
    run.result = out["result"];
    run.ms = out["ms"].get<std::int64_t>();
    run.err = done.err;
    // Only lines that begin with the prefix are kept, so stray diagnostics do not disturb the
    // tests that expect an empty log.
    for (const auto& line : QString::fromStdString(done.err).split(u'\n'))
      if (line.startsWith(QLatin1String("[Movaro] "))) run.log.append(line);
    return run;
  }

  static std::string ipPath() {
    // The first of the usual locations that exists; if none exists, the bare name is returned.
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      if (QFile::exists(path)) return path;
    return "ip";
  }

  QTemporaryDir macsim_;
  movaro::http_test::TestPki pki_;
  TlsIdentity identity_;
  // Servers of different types share one list through shared_ptr<void>, each still freed by its
  // own type's deleter. Declared after identity_, it is destroyed first, so no HTTPS host outlives
  // the identity it refers to.
  std::vector<std::shared_ptr<void>> servers_;
};

// Every packet that reaches the tunnel's far end from the client, until a marker: the client's
// port-unreachable for a datagram to its UDP port 9. IPv6 neighbour discovery and multicast
// listener reports, which the link sends of itself, and ARP are not counted.
class TunnelTap {
 public:
  // The client has no listener on this port, so a datagram to it draws the port-unreachable that
  // serves as the marker.
  static constexpr std::uint16_t kMarkerPort = 9;

  // Opens a raw socket on the link from inside the namespace's thread. The promise lets the
  // constructor wait until the socket is bound, so any packet sent after construction is seen.
  // Capturing opened by reference is sound because ready.get() returns only after set_value.
  TunnelTap(const std::string& ns, const std::string& link) {
    std::promise<bool> opened;
    auto ready = opened.get_future();
    thread_ = NetRig::inNamespace(ns, [this, link, &opened] {
      // ETH_P_ALL receives frames of every protocol, not only IP.
      const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
      sockaddr_ll where{};
      where.sll_family = AF_PACKET;
      where.sll_protocol = htons(ETH_P_ALL);
      where.sll_ifindex = static_cast<int>(if_nametoindex(link.c_str()));
      if (fd < 0 || where.sll_ifindex == 0 ||
          ::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        if (fd >= 0) ::close(fd);
        opened.set_value(false);
        return;
      }
      opened.set_value(true);
      watch(fd);
      ::close(fd);
    });
    // On failure the thread has already returned, so the join is immediate and the throw leaves no
    // joinable thread behind.
    if (!ready.get()) {
      thread_.join();
      throw std::runtime_error("cannot watch " + link + " in " + ns);
    }
  }
  ~TunnelTap() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits for the marker; the packets seen before it, described.
  std::vector<std::string> untilMarker() {
    // Blocks until the watch loop ends, at the marker or at the guard. marker_ and seen_ are
    // written only by that thread, and the join orders those writes before these reads.
    thread_.join();
    if (!marker_) seen_.push_back("the marker never came");
    return seen_;
  }

 private:
  void watch(int fd) {
    // A guard against a broken rig, not a timing check.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    unsigned char frame[2048];
    while (!marker_ && std::chrono::steady_clock::now() < guard) {
      pollfd waiting{fd, POLLIN, 0};
      // The 200 ms poll keeps the loop returning to check the marker and the guard even when no
      // frame arrives.
      if (::poll(&waiting, 1, 200) <= 0) continue;
      sockaddr_ll from{};
      socklen_t length = sizeof from;
      const ssize_t got = ::recvfrom(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &length);
      // Frames shorter than an Ethernet header are dropped, and so are frames this end sent
      // itself; only arrivals from the client side are counted.
      if (got < 14 || from.sll_pkttype == PACKET_OUTGOING) continue;
      describe(frame, static_cast<std::size_t>(got));
    }
  }

  void describe(const unsigned char* frame, std::size_t size) {
    // The EtherType sits in bytes 12 and 13 of the Ethernet header, and the network header follows
    // at byte 14.
    const unsigned type = frame[12] << 8 | frame[13];
    const unsigned char* ip = frame + 14;
    const std::size_t left = size - 14;
    if (type == ETH_P_ARP) return;
    // The IPv6 fixed header is 40 bytes, with its next-header field at byte 6. Requiring 41 bytes
    // guarantees at least one byte after that header.
    if (type == ETH_P_IPV6 && left >= 41) {
      // Listener reports carry a hop-by-hop header (router alert) before their ICMPv6 part.
      std::size_t next = ip[6], at = 40;
      if (next == IPPROTO_HOPOPTS && left >= at + 2) {
        next = ip[at];
        // A hop-by-hop header's length byte counts 8-octet units beyond the first, so a length of
        // 0 skips 8 bytes.
        at += (ip[at + 1] + 1u) * 8u;
      }
      if (next == IPPROTO_ICMPV6 && left > at) {
        const unsigned icmp = ip[at];
        // These are the neighbour discovery and multicast listener message types the class comment
        // leaves out; any other ICMPv6 is recorded.
        if ((icmp >= 130 && icmp <= 137) || icmp == 143) return;
      }
      seen_.push_back("IPv6 packet of next header " + std::to_string(next));
      return;
    }
    if (type == ETH_P_IP && left >= 20) {
      // The low nibble of the first byte is the IPv4 header length in 32-bit words; for example, 5
      // gives 20 bytes.
      const std::size_t header = (ip[0] & 0x0f) * 4u;
      // ICMP destination unreachable quoting a UDP datagram: its destination port tells which.
      if (ip[9] == IPPROTO_ICMP && left >= header + 8 + 20 && ip[header] == 3) {
        const unsigned char* quoted = ip + header + 8;
        const std::size_t quotedHeader = (quoted[0] & 0x0f) * 4u;
        if (quoted[9] == IPPROTO_UDP && left >= header + 8 + quotedHeader + 4) {
          // The destination port is bytes 2 and 3 of the quoted UDP header.
          const unsigned port = quoted[quotedHeader + 2] << 8 | quoted[quotedHeader + 3];
          if (port == kMarkerPort) {
            marker_ = true;
            return;
          }
          seen_.push_back("port unreachable (code " + std::to_string(ip[header + 1]) + ") for UDP port " +
                          std::to_string(port));
          return;
        }
      }
      seen_.push_back("IPv4 packet of protocol " + std::to_string(ip[9]));
      return;
    }
    // Any frame that is neither ARP, IPv6 nor IPv4 is recorded by its EtherType.
    seen_.push_back("frame of type " + std::to_string(type));
  }

  std::thread thread_;
  bool marker_ = false;
  std::vector<std::string> seen_;
};

// One wired service whose single DHCP DNS server is the physical namespace's resolver.
ordered_json ethernetWithDhcpDns() {
  return ordered_json::array({service("Ethernet", "en0", "ethernet", {NetRig::kDnsServer})});
}

}  // namespace

// A 200 with the expected body needs no TCP step. diag then has six lines: interface, server
// count, dns, http, tcp and path. No log line is expected, and the timing is recorded for reports.
TEST_F(PhysicalProbeRig, A200WithTheBodySkipsTcpAndProvesThePath) {
  NetRig rig({});
  startNetworks(rig);
  setServices(ethernetWithDhcpDns());
  const auto run = probe(rig, probeRequest("http://captive.test/ok"));
  ASSERT_TRUE(run.result.is_object()) << run.log.join('\n').toStdString();
  EXPECT_EQ(run.result["dns"], "ok");
  EXPECT_EQ(run.result["http"], (ordered_json{{"status", 200}, {"bodyMatched", true}}));
  EXPECT_FALSE(run.result.contains("tcp"));
  const QStringList lines = diag(run.result);
  ASSERT_EQ(lines.size(), 6) << lines.join('\n').toStdString();
  EXPECT_EQ(lines[0], "物理网卡: en0(ethernet)");
  EXPECT_EQ(lines[1], "DNS 服务器: 1 台（网卡下发）");
  EXPECT_TRUE(lines[2].startsWith("dns=ok v4=1 v6=1 ")) << lines[2].toStdString();
  EXPECT_TRUE(lines[3].startsWith("http=200 matched=true redirect=none ")) << lines[3].toStdString();
  EXPECT_EQ(lines[4], "tcp=skipped");
  EXPECT_EQ(lines[5], "路径: 已核对，全程走 en0");
  EXPECT_TRUE(run.log.isEmpty());
  RecordProperty("good_path_ms", std::to_string(run.ms));
  std::cout << "good-path probe on the rig: " << run.ms << " ms\n";
}

// A 302 does not match the body, so the TCP targets run; one of the three connects, as tcpTargets
// sets up.
TEST_F(PhysicalProbeRig, APortalRedirectRunsTcpAgainstOpenRefusedAndSilentTargets) {
  NetRig rig({});
  startNetworks(rig);
  setServices(ethernetWithDhcpDns());
  const auto run = probe(rig, probeRequest("http://captive.test/portal"));
  ASSERT_TRUE(run.result.is_object());
  EXPECT_EQ(
      run.result["http"],
      (ordered_json{{"status", 302}, {"bodyMatched", false}, {"location", "http://portal.test/login"}}));
  EXPECT_EQ(run.result["tcp"], "ok");
  const QStringList lines = diag(run.result);
  ASSERT_EQ(lines.size(), 6);
  EXPECT_TRUE(lines[3].startsWith("http=302 matched=false redirect=yes ")) << lines[3].toStdString();
  EXPECT_TRUE(lines[4].startsWith("tcp=ok 1/3 ")) << lines[4].toStdString();
}

// A failed lookup leaves HTTP with cannotFindHost; the TCP step still runs and succeeds.
TEST_F(PhysicalProbeRig, ANameThatDoesNotExistFailsDnsAndHttp) {
  NetRig rig({});
  startNetworks(rig);
  setServices(ethernetWithDhcpDns());
  const auto run = probe(rig, probeRequest("http://missing.test/ok", "missing.test"));
  ASSERT_TRUE(run.result.is_object());
  EXPECT_EQ(run.result["dns"], "failed");
  EXPECT_EQ(run.result["http"], (ordered_json{{"error", "cannotFindHost"}}));
  EXPECT_EQ(run.result["tcp"], "ok");
  EXPECT_TRUE(diag(run.result)[2].startsWith("dns=failed v4=0 v6=0 "));
}

// The physical server's answer falls in the same range as the tunnel's fake-ip answers; the
// expected outcome is a null result with no log line.
TEST_F(PhysicalProbeRig, AFakeIpAnswerGivesNoValue) {
  NetRig rig({});
  startNetworks(rig, DnsServer::table({{"captive.test", {{"198.18.0.1"}, {}}}}));
  setServices(ethernetWithDhcpDns());
  const auto run = probe(rig, probeRequest("http://captive.test/ok"));
  EXPECT_TRUE(run.result.is_null()) << run.result.dump();
  EXPECT_TRUE(run.log.isEmpty()) << run.log.join('\n').toStdString();
}

// Both names resolve to the same host with the same certificate. The outcome depends only on the
// request's host name: other.test passes and wrong.test gives error other.
TEST_F(PhysicalProbeRig, HttpsChecksTheCertificateAgainstTheRequestsHost) {
  NetRig rig({});
  startNetworks(rig);
  setServices(ethernetWithDhcpDns());
  const auto good = probe(rig, probeRequest("https://other.test/ok"));
  ASSERT_TRUE(good.result.is_object());
  EXPECT_EQ(good.result["http"], (ordered_json{{"status", 200}, {"bodyMatched", true}}));
  const auto wrongName = probe(rig, probeRequest("https://wrong.test/ok"));
  ASSERT_TRUE(wrongName.result.is_object());
  EXPECT_EQ(wrongName.result["http"], (ordered_json{{"error", "other"}}));
  EXPECT_EQ(wrongName.result["tcp"], "ok");
}

TEST_F(PhysicalProbeRig, NoRouteOnThePhysicalInterfaceGivesNoValue) {
  // The client's en0 has no default route, so every connection bound to en0 fails. The expected
  // result is null, with exactly one log line that names en0.
  NetRig rig({.en0DefaultRoute = false});
  startNetworks(rig);
  setServices(ethernetWithDhcpDns());
  const auto run = probe(rig, probeRequest("http://captive.test/portal"));
  EXPECT_TRUE(run.result.is_null()) << run.result.dump();
  EXPECT_EQ(run.log, QStringList{"[Movaro] 连接检查:绑 en0 后处处「网络不可达」，物理探测回 nil"})
      << run.err << run.ms;
}

TEST_F(PhysicalProbeRig, SocketsThatAreNotBoundAreCaughtByThePathCheck) {
  NetRig rig({});
  startNetworks(rig);
  setServices(ethernetWithDhcpDns());
  // --unbound is a driver option; with it the result is null, and the first log line names en0 and
  // the utun4 the traffic actually took.
  const auto run = probe(rig, probeRequest("http://captive.test/ok"), {"--unbound"});
  EXPECT_TRUE(run.result.is_null()) << run.result.dump();
  ASSERT_FALSE(run.log.isEmpty());
  EXPECT_EQ(run.log.first(), "[Movaro] 连接检查:物理探测的连接没走 en0（实际 utun4），整轮回 nil");
}

TEST_F(PhysicalProbeRig, TheFirstServiceInOrderIsTheInterface) {
  // en1 is present as well, and the services file lists it first, so it becomes the probe's
  // interface even though en0 is also up.
  NetRig rig({.en1 = true});
  startNetworks(rig);
  setServices(ordered_json::array({service("Wi-Fi", "en1", "wifi", {NetRig::kDnsServer}),
                                   service("Ethernet", "en0", "ethernet", {NetRig::kDnsServer})}));
  const auto run = probe(rig, probeRequest("http://captive.test/ok"));
  ASSERT_TRUE(run.result.is_object()) << run.log.join('\n').toStdString();
  const QStringList lines = diag(run.result);
  EXPECT_EQ(lines.first(), "物理网卡: en1(wifi)");
  EXPECT_EQ(lines.last(), "路径: 已核对，全程走 en1");
}

TEST_F(PhysicalProbeRig, OnlyATunnelAndLoopbackGiveNoValue) {
  NetRig rig({});
  startNetworks(rig);
  // An empty services list and en0 down leave no physical interface. The probe answers null
  // without a log line, and the time taken is printed.
  setServices(ordered_json::array());
  NetRig::ip({"-n", rig.client(), "link", "set", "en0", "down"});
  const auto run = probe(rig, probeRequest("http://captive.test/ok"));
  EXPECT_TRUE(run.result.is_null()) << run.result.dump();
  EXPECT_TRUE(run.log.isEmpty());
  std::cout << "no physical interface: answered after " << run.ms << " ms\n";
}

TEST_F(PhysicalProbeRig, AReplyWithAnotherIdThenSilenceTimesOut) {
  NetRig rig({});
  // Every reply carries the query's id plus one, so no reply matches. DNS times out and HTTP,
  // which has no address, times out too.
  startNetworks(rig, [](const QByteArray& query) -> QList<QByteArray> {
    const auto question = readQuestion(query);
    if (!question) return {};
    return {DnsMessage::reply(static_cast<std::uint16_t>(question->id + 1))
                .question(question->name, question->type)
                .a(NetRig::kWebHost)
                .bytes()};
  });
  setServices(ethernetWithDhcpDns());
  const auto run = probe(rig, probeRequest("http://captive.test/ok"));
  ASSERT_TRUE(run.result.is_object());
  EXPECT_EQ(run.result["dns"], "timedOut");
  EXPECT_EQ(run.result["http"], (ordered_json{{"error", "timedOut"}}));
  EXPECT_EQ(run.result["tcp"], "ok");
}

// The two manual servers (one silent, one answering) are used instead of the DHCP three, and the
// answering one gives dns ok. The second run puts six in the DHCP list and only four are counted.
// The answering server is second among them, so dns is still ok.
TEST_F(PhysicalProbeRig, ManualServersWinAndAtMostFourAreAsked) {
  NetRig rig({});
  startNetworks(rig);
  setServices(ordered_json::array(
      {service("Ethernet", "en0", "ethernet", {NetRig::kDnsServerV6, "192.0.2.60", "192.0.2.61"},
               {NetRig::kSilentDnsServer, NetRig::kDnsServer})}));
  const auto manual = probe(rig, probeRequest("http://captive.test/ok"));
  ASSERT_TRUE(manual.result.is_object());
  EXPECT_EQ(diag(manual.result)[1], "DNS 服务器: 2 台（手填）");
  EXPECT_EQ(manual.result["dns"], "ok");

  setServices(ordered_json::array({service("Ethernet", "en0", "ethernet",
                                           {NetRig::kSilentDnsServer, NetRig::kDnsServer, "127.0.0.1",
                                            "192.0.2.60", "192.0.2.61", NetRig::kDnsServerV6})}));
  const auto capped = probe(rig, probeRequest("http://captive.test/ok"));
  ASSERT_TRUE(capped.result.is_object());
  EXPECT_EQ(diag(capped.result)[1], "DNS 服务器: 4 台（网卡下发）");
  EXPECT_EQ(capped.result["dns"], "ok");
}

TEST_F(PhysicalProbeRig, ALinkLocalServerIsAskedOnThePhysicalInterface) {
  NetRig rig({});
  startNetworks(rig);
  // An upper-case, bracketed, en0-scoped link-local address must still be sent out of the physical
  // interface, where the physical server listens on fe80::1.
  setServices(ordered_json::array({service("Ethernet", "en0", "ethernet", {"[FE80::1%en0]"})}));
  const auto run = probe(rig, probeRequest("http://captive.test/ok"));
  ASSERT_TRUE(run.result.is_object()) << run.log.join('\n').toStdString();
  EXPECT_EQ(run.result["dns"], "ok");
  EXPECT_EQ(diag(run.result)[1], "DNS 服务器: 1 台（网卡下发）");
}

// In-process, from a thread inside the client namespace: the query ids are fixed, so the case where
// both draws agree can be made to happen.
TEST_F(PhysicalProbeRig, EqualQueryIdsAreDrawnAgainSoAnIpv6OnlyNameResolves) {
  NetRig rig({});
  // Shared with the server's thread, which records every id it sees.
  auto seenIds = std::make_shared<LockedBox<QList<std::uint16_t>>>();
  startNetworks(rig, [seenIds, table = DnsServer::table({{"v6only.test", {{}, {NetRig::kWebHostV6}}}})](
                         const QByteArray& query) {
    if (const auto question = readQuestion(query))
      seenIds->with([&](auto& ids) { ids.append(question->id); });
    return table(query);
  });
  ProbePlatform platform = ProbePlatform::system(std::make_shared<RecordingLog>());
  // Locked because queryId may be called from threads other than this one.
  LockedBox<QList<std::uint16_t>> ids(QList<std::uint16_t>{7, 7, 7, 9});
  platform.queryId = [&] {
    // Ids 7, 7, 7, 9 are handed out: the first query gets 7, the second draws 7, then 7, and
    // finally 9. The server therefore sees exactly 7 and 9. Once the list is empty, 1 is returned.
    return ids.with(
        [](QList<std::uint16_t>& list) { return list.isEmpty() ? std::uint16_t{1} : list.takeFirst(); });
  };
  // Dereferenced unchecked, so the request must parse.
  auto request = *ConnectionCheckRules::parseProbeRequest(probeRequest("http://v6only.test/", "v6only.test"));
  auto probe = std::make_shared<PhysicalProbe>(request, platform);
  PhysicalProbe::ServerOutcome outcome;
  // Run on a thread inside the client namespace, so the probe's sockets are made there; join waits
  // for the outcome.
  NetRig::inNamespace(rig.client(), [&] {
    // Set by hand because queryServer is called without the rest of the run that would fill them
    // in.
    probe->iface = NetworkInterface{"en0", InterfaceType::wiredEthernet};
    probe->ifaceAddresses = PhysicalProbe::interfaceAddresses(QStringLiteral("en0"));
    outcome = probe->queryServer(NetRig::kDnsServer, "v6only.test", 2.0);
  }).join();
  EXPECT_EQ(outcome, (PhysicalProbe::ServerOutcome{"ok", {NetRig::kWebHostV6}, true}));
  EXPECT_EQ(seenIds->get(), (QList<std::uint16_t>{7, 9}));
  // Succeeding with the redrawn id must not mark the probe as having left the physical path.
  EXPECT_FALSE(probe->offPath.get());
}

TEST_F(PhysicalProbeRig, ThePathMonitorReportsLinkChanges) {
  NetRig rig({});
  setServices(ethernetWithDhcpDns());
  std::mutex mutex;
  std::condition_variable changed;
  QList<NetworkPath> paths;
  KernelPathMonitor monitor(std::filesystem::path(macsim_.path().toStdString()));
  // Started from a thread in the client namespace, so the monitor watches that namespace's links;
  // its callbacks arrive on the monitor's thread, hence the mutex and condition variable.
  NetRig::inNamespace(rig.client(), [&] {
    monitor.start([&](const NetworkPath& path) {
      {
        std::lock_guard lock(mutex);
        paths.append(path);
      }
      changed.notify_all();
    });
  }).join();
  // Looks only at the latest path, and returns false once 20 seconds pass without the condition
  // holding.
  const auto waitFor = [&](auto condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20),
                            [&] { return !paths.isEmpty() && condition(paths.last()); });
  };
  const auto hasEn0 = [](const NetworkPath& path) {
    return std::any_of(path.availableInterfaces.begin(), path.availableInterfaces.end(),
                       [](const NetworkInterface& i) { return i.name == "en0"; });
  };
  ASSERT_TRUE(waitFor(hasEn0));
  {
    std::lock_guard lock(mutex);
    const QList<NetworkInterface> first = paths.first().availableInterfaces;
    // en0 is expected first, before lo.
    ASSERT_GE(first.size(), 3);
    EXPECT_EQ(first[0], (NetworkInterface{"en0", InterfaceType::wiredEthernet}));
    EXPECT_EQ(first[1], (NetworkInterface{"lo", InterfaceType::loopback}));
  }
  NetRig::ip({"-n", rig.client(), "link", "set", "en0", "down"});
  EXPECT_TRUE(waitFor([&](const NetworkPath& path) { return !hasEn0(path); }));
  // Called while mutex, changed and paths, which the callback captures by reference, are still
  // alive.
  monitor.cancel();
}

TEST_F(PhysicalProbeRig, AnIpv6LiteralIsFetchedWithoutAskingDns) {
  NetRig rig({});
  // Shared with the server's thread, which may outlive this body.
  auto asked = std::make_shared<LockedBox<QStringList>>();
  // Only captive.test has an address; any other name asked for gets the table's answer for unknown
  // names.
  const auto table = DnsServer::table({{"captive.test", {{NetRig::kWebHost}, {}}}});
  startNetworks(rig, [asked, table](const QByteArray& query) {
    if (const auto question = readQuestion(query))
      asked->with([&](QStringList& names) { names.append(question->name); });
    return table(query);
  });
  setServices(ethernetWithDhcpDns());
  // The URL's host is an IPv6 literal, so the HTTP step has no name to resolve; the loop below
  // checks that only dnsHost was asked for.
  const auto run = probe(rig, probeRequest("http://[2001:DB8:1::80]/ok"));
  ASSERT_TRUE(run.result.is_object());
  EXPECT_EQ(run.result["http"], (ordered_json{{"status", 200}, {"bodyMatched", true}}));
  // Only the DNS step's own name was asked for.
  for (const auto& name : asked->get()) EXPECT_EQ(name, "captive.test");
}

// The A reply with an address ends the query; the AAAA reply that comes after it must still find the
// socket open: a closed port's answer, not bound to the physical interface, would leave by the
// default route, into the tunnel.
TEST_F(PhysicalProbeRig, TheReplyAfterTheFirstAddressSendsNothingIntoTheTunnel) {
  NetRig rig({});
  // Started before anything is sent, so every packet from the client toward the tunnel's far end
  // is seen.
  TunnelTap tap(rig.tunnel(), "t0");
  int server = -1;
  // The socket is made on a thread inside the physical namespace, and its descriptor stays usable
  // here after that thread has ended.
  NetRig::inNamespace(rig.physical(), [&] {
    server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(53);
    inet_pton(AF_INET, NetRig::kDnsServer, &where.sin_addr);
    if (::bind(server, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
      ::close(server);
      server = -1;
    }
  }).join();
  ASSERT_GE(server, 0);

  auto request = *ConnectionCheckRules::parseProbeRequest(probeRequest("http://captive.test/"));
  auto probe =
      std::make_shared<PhysicalProbe>(request, ProbePlatform::system(std::make_shared<RecordingLog>()));
  PhysicalProbe::ServerOutcome outcome;
  // Runs on its own thread so that this thread can play the DNS server.
  std::thread client = NetRig::inNamespace(rig.client(), [&] {
    probe->iface = NetworkInterface{"en0", InterfaceType::wiredEthernet};
    probe->ifaceAddresses = PhysicalProbe::interfaceAddresses(QStringLiteral("en0"));
    outcome = probe->queryServer(NetRig::kDnsServer, "captive.test", 5.0);
  });

  // The A query is answered at once, the AAAA query only once the probe has its result.
  sockaddr_in asker{};
  std::optional<DnsQuestion> aaaa;
  bool answeredA = false;
  char buffer[1500];
  // Runs at most 100 polls of 200 ms each. It answers the first A question and keeps the AAAA
  // question unanswered.
  for (int polls = 0; (!answeredA || !aaaa) && polls < 100; ++polls) {
    pollfd waiting{server, POLLIN, 0};
    if (::poll(&waiting, 1, 200) <= 0) continue;
    socklen_t length = sizeof asker;
    const ssize_t got =
        ::recvfrom(server, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&asker), &length);
    // A failed receive gives a negative count, which is read as an empty message and skipped by
    // the check below.
    const auto question = readQuestion(QByteArray(buffer, static_cast<qsizetype>(std::max<ssize_t>(got, 0))));
    if (!question) continue;
    // Type 28 is AAAA in DNS; its reply is held back until after the probe has returned.
    if (question->type == 28) {
      aaaa = question;
      continue;
    }
    const QByteArray reply =
        DnsMessage::reply(question->id).question(question->name, 1).a(NetRig::kWebHost).bytes();
    ::sendto(server, reply.constData(), static_cast<size_t>(reply.size()), 0,
             reinterpret_cast<sockaddr*>(&asker), sizeof asker);
    answeredA = true;
  }
  // The query finishes on the A answer alone, before the AAAA reply exists.
  client.join();
  ASSERT_TRUE(answeredA && aaaa);
  EXPECT_EQ(outcome, (PhysicalProbe::ServerOutcome{"ok", {NetRig::kWebHost}, true}));

  // Sent to the address and port the probe's queries came from, so it lands on the socket the
  // probe used.
  const QByteArray reply =
      DnsMessage::reply(aaaa->id).question(aaaa->name, 28).aaaa(NetRig::kWebHostV6).bytes();
  ::sendto(server, reply.constData(), static_cast<size_t>(reply.size()), 0,
           reinterpret_cast<sockaddr*>(&asker), sizeof asker);
  // The marker: a closed port's answer that does go into the tunnel, after anything the reply caused.
  sockaddr_in closed = asker;
  // Sent from the same server socket to the client's unused port 9. The port-unreachable it draws
  // crosses the tap after any packet the late AAAA reply caused.
  closed.sin_port = htons(TunnelTap::kMarkerPort);
  ::sendto(server, "m", 1, 0, reinterpret_cast<sockaddr*>(&closed), sizeof closed);
  // Empty means the late reply caused nothing to reach the tunnel.
  const auto seen = tap.untilMarker();
  ::close(server);
  // Lists every unexpected packet in the failure message.
  EXPECT_TRUE(seen.empty()) << [&] {
    std::string all;
    for (const auto& packet : seen) all += packet + "; ";
    return all;
  }();
}
