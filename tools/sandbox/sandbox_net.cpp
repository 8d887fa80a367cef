// movaro-sandbox-net --dir <dir> --macsim-root <dir> --tls <dir> [--no-namespaces]
//
// The sandbox's stand-in for a physical network. Writes <dir>/outside-hosts-base.json (the hosts
// the connection check's physical probe reaches, on documentation addresses) and resets macsim's
// network state to a small Mac. Where network namespaces can be made (root, ip), it then makes a
// client namespace whose en0 leads over a veth pair to a physical network with a DNS server, a
// web host answering the captive-portal page over HTTP and HTTPS (the sandbox's certificate) and
// TCP hosts; the Wi-Fi service names that en0 and the DNS server, so the probe runs for real.
// It writes <dir>/net.json ({"client_namespace": ...}), prints "ready" and keeps the network until
// SIGTERM or SIGINT, when it removes the namespaces. Meanwhile, whenever en0 comes back up after it
// went down, the network hands it its addresses and default routes again, as DHCP and the router's
// advertisements do on a Mac: the kernel drops them with the link, and nothing asks for them again.
// Where namespaces cannot be made it makes sure (or is told not to) that no service names a link
// of this machine, prints why and ends with status 3: no usable physical interface.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/pem.h>

#include "NetRig.h"
#include "macsim/network_state.h"
#include "macsim/state_store.h"

namespace movaro::sandbox {
namespace {

namespace fs = std::filesystem;
using runner::testing::DnsServer;
using runner::testing::NetRig;
using runner::testing::TcpListener;
using runner::testing::TlsIdentity;
using runner::testing::WebHost;
using runner::testing::WebReply;

constexpr const char* kCaptiveName = "captive.sandbox.test";
constexpr const char* kCaptivePage = "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>";
// The physical probe's three TCP targets, each a listener on the physical network.
constexpr const char* kSecondTcpHost = NetRig::kDnsServer;
constexpr const char* kIpv6TcpHost = NetRig::kWebHostV6;

void writeJson(const fs::path& path, const nlohmann::json& value) {
  std::ofstream out(path, std::ios::trunc);
  out << value.dump(2) << "\n";
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

nlohmann::json outsideHostsBase() {
  return {
      {"captive_portal_url", std::string("http://") + kCaptiveName + "/hotspot-detect.html"},
      {"mainland_doh", std::string("https://") + NetRig::kTcpHost + "/dns-query"},
      {"second_mainland_doh", std::string("https://") + kSecondTcpHost + "/dns-query"},
      {"ipv6_resolver", kIpv6TcpHost},
      {"overseas_doh", std::string("https://") + NetRig::kWebHost + "/dns-query"},
      {"mainland_dns_udp", std::string("udp://") + NetRig::kDnsServer},
  };
}

// A device name that no link of this machine has.
std::string absentLink(const std::string& wanted) {
  if (if_nametoindex(wanted.c_str()) == 0) return wanted;
  for (int i = 0;; ++i) {
    const std::string name = "mvnone" + std::to_string(i);
    if (if_nametoindex(name.c_str()) == 0) return name;
  }
}

void resetNetwork(const fs::path& macsimRoot, bool rig) {
  macsim::StateStore(macsimRoot).updateNetwork([&](macsim::NetworkState& state) {
    state = macsim::defaultNetworkState();
    std::map<std::string, std::string> renamed;
    for (auto& service : state.services) {
      if (rig && service.device == "en0") continue;
      renamed[service.device] = absentLink(service.device);
      service.device = renamed[service.device];
    }
    for (auto& interface : state.interfaces)
      if (renamed.count(interface.name)) interface.name = renamed[interface.name];
    for (auto* routes : {&state.routesV4, &state.routesV6})
      for (auto& route : *routes)
        if (renamed.count(route.netif)) route.netif = renamed[route.netif];
    if (!rig) return true;
    // The client's en0 as the rig made it, its DNS server handed out by the network.
    auto* wifi = state.findService("Wi-Fi");
    wifi->dnsServers.clear();
    wifi->dhcpDnsServers = {NetRig::kDnsServer};
    for (auto& interface : state.interfaces) {
      if (interface.name != "en0") continue;
      interface.ipv4 = {{"192.168.50.2", 24, "192.168.50.255"}};
      interface.ipv6 = {{"fe80::2", 64}, {"2001:db8:50::2", 64}};
    }
    for (auto& route : state.routesV4)
      if (route.destination == "default" && route.netif == "en0") route.gateway = "192.168.50.1";
    return true;
  });
}

// What the physical network hands the client's en0 (the rig's own set-up): IPv4 by DHCP, which
// a Linux link keeps over down and up, IPv6 by router advertisements, which it does not.
const std::vector<std::vector<std::string>> kLease = {
    {"addr", "replace", "192.168.50.2/24", "dev", "en0"},
    {"addr", "replace", "2001:db8:50::2/64", "dev", "en0", "nodad"},
    {"addr", "replace", "fe80::2/64", "dev", "en0", "nodad"},
    {"route", "replace", "default", "via", "192.168.50.1", "dev", "en0", "metric", "100"},
    {"-6", "route", "replace", "default", "via", "2001:db8:50::1", "dev", "en0", "metric", "100"},
};

// Hands en0 its lease again each time the link becomes available (up and running) after it was
// not, watching the client namespace's link events on a thread of its own.
class LeaseKeeper {
 public:
  explicit LeaseKeeper(std::string ns) : ns_(std::move(ns)), wake_(eventfd(0, EFD_CLOEXEC)) {
    thread_ = NetRig::inNamespace(ns_, [this] { watch(); });
  }
  ~LeaseKeeper() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
    thread_.join();
    close(wake_);
  }
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

 private:
  void watch() {
    const int events = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = RTMGRP_LINK;
    if (events < 0 || bind(events, reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0) {
      std::cerr << "movaro-sandbox-net: cannot watch en0; it will not get its lease back after going down" << std::endl;
      if (events >= 0) close(events);
      return;
    }
    const int en0 = static_cast<int>(if_nametoindex("en0"));
    bool available = true;
    std::vector<char> buffer(32768);
    while (true) {
      pollfd fds[2] = {{wake_, POLLIN, 0}, {events, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents) break;
      const ssize_t got = recv(events, buffer.data(), buffer.size(), 0);
      if (got < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
      if (got <= 0) break;
      int remaining = static_cast<int>(got);
      for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, remaining);
           message = NLMSG_NEXT(message, remaining)) {
        if (message->nlmsg_type != RTM_NEWLINK) continue;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
        if (info->ifi_index != en0) continue;
        const bool now = (info->ifi_flags & IFF_UP) && (info->ifi_flags & IFF_RUNNING);
        if (now && !available) handOutLease();
        available = now;
      }
    }
    close(events);
  }

  void handOutLease() {
    // A route over an address the kernel is still settling can be refused for a moment.
    std::string failure;
    for (int attempt = 0; attempt < 20; ++attempt) {
      failure.clear();
      for (const auto& args : kLease) {
        std::vector<std::string> command{"-n", ns_};
        command.insert(command.end(), args.begin(), args.end());
        try {
          NetRig::ip(command);
        } catch (const std::exception& e) {
          failure = e.what();
        }
      }
      if (failure.empty()) {
        std::cout << "en0 is back: its addresses and default routes handed out again" << std::endl;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::cerr << "movaro-sandbox-net: en0 is back but did not get its lease: " << failure << std::endl;
  }

  std::string ns_;
  int wake_;
  std::thread thread_;
};

TlsIdentity identityFrom(const fs::path& tls) {
  TlsIdentity identity;
  if (FILE* file = std::fopen((tls / "server.pem").c_str(), "r")) {
    identity.certificate.reset(PEM_read_X509(file, nullptr, nullptr, nullptr), X509_free);
    std::fclose(file);
  }
  if (FILE* file = std::fopen((tls / "server-key.pem").c_str(), "r")) {
    identity.key.reset(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::fclose(file);
  }
  if (!identity.certificate || !identity.key) throw std::runtime_error("no server certificate in " + tls.string());
  return identity;
}

int run(const fs::path& dir, const fs::path& macsimRoot, const fs::path& tls, bool namespaces) {
  fs::create_directories(dir);
  writeJson(dir / "outside-hosts-base.json", outsideHostsBase());
  fs::remove(dir / "net.json");
  std::optional<std::string> reason = NetRig::unavailableReason();
  if (!namespaces) reason = "not wanted";
  if (reason) {
    resetNetwork(macsimRoot, false);
    std::cout << "no network namespaces (" << *reason << "): the sandbox has no usable physical interface"
              << std::endl;
    return 3;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  NetRig::Options options;
  options.tunnel = false;
  options.prefix = "mvsandbox-";
  NetRig rig(options);
  const auto identity = identityFrom(tls);
  const DnsServer::Addresses web{{NetRig::kWebHost}, {NetRig::kWebHostV6}};
  std::vector<std::shared_ptr<void>> hosts;
  hosts.push_back(std::make_shared<DnsServer>(rig.physical(), std::vector<std::string>{NetRig::kDnsServer},
                                              DnsServer::table({{QString::fromLatin1(kCaptiveName), web}})));
  const auto page = [](const std::string& path) {
    return path == "/hotspot-detect.html" ? WebReply{200, kCaptivePage, {}} : WebReply{404, "", {}};
  };
  hosts.push_back(std::make_shared<WebHost>(rig.physical(), NetRig::kWebHost, 80, nullptr, page));
  hosts.push_back(std::make_shared<WebHost>(rig.physical(), NetRig::kWebHost, 443, &identity, page));
  for (const char* host : {NetRig::kTcpHost, kSecondTcpHost, kIpv6TcpHost})
    hosts.push_back(std::make_shared<TcpListener>(rig.physical(), host, 443));
  resetNetwork(macsimRoot, true);
  writeJson(dir / "net.json", {{"client_namespace", rig.client()}, {"physical_namespace", rig.physical()}});
  LeaseKeeper lease(rig.client());
  std::cout << "ready: " << rig.client() << std::endl;

  int received = 0;
  sigwait(&stopSignals, &received);
  return 0;
}

}  // namespace
}  // namespace movaro::sandbox

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  const bool namespaces = std::erase(words, "--no-namespaces") == 0;
  std::map<std::string, std::string> args;
  for (size_t i = 0; i + 1 < words.size(); i += 2) args[words[i]] = words[i + 1];
  if (words.size() != 6 || !args.count("--dir") || !args.count("--macsim-root") || !args.count("--tls")) {
    std::cerr << "usage: movaro-sandbox-net --dir <dir> --macsim-root <dir> --tls <dir> [--no-namespaces]\n";
    return 2;
  }
  try {
    return movaro::sandbox::run(args["--dir"], args["--macsim-root"], args["--tls"], namespaces);
  } catch (const std::exception& e) {
    std::cerr << "movaro-sandbox-net: " << e.what() << "\n";
    return 1;
  }
}
