#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace movaro::macsim {

// One proxy entry of a network service (web or secure web). The password of an
// authenticated proxy is never kept: the tools never print it back.
struct ProxySetting {
  bool enabled = false;
  std::string server;
  int port = 0;
  bool authenticated = false;
  std::string user;
  bool operator==(const ProxySetting&) const = default;
};

struct NetworkService {
  std::string name;
  std::string id;  // the system configuration's service id; derived from the name when missing
  bool enabled = true;
  std::string device;    // the hardware port's interface, e.g. en0
  std::string hardware;  // wifi, ethernet, cellular, other; empty: the kernel's type
  ProxySetting webProxy;
  ProxySetting secureWebProxy;
  ProxySetting socksProxy;       // "socks_proxy", optional in the file
  bool autoProxyEnabled = false;  // "auto_proxy": {"enabled", "url"}, optional in the file
  std::string autoProxyUrl;
  std::vector<std::string> dnsServers;      // set by hand (networksetup -setdnsservers)
  std::vector<std::string> dhcpDnsServers;  // handed out by the network
  bool expensive = false;    // a metered network, optional in the file
  bool constrained = false;  // a low-data network, optional in the file
  bool operator==(const NetworkService&) const = default;
};

struct Ipv4Address {
  std::string address;
  int prefixLength = 32;
  std::string broadcast;
  bool operator==(const Ipv4Address&) const = default;
};

struct Ipv6Address {
  std::string address;
  int prefixLength = 128;
  bool operator==(const Ipv6Address&) const = default;
};

struct Interface {
  std::string name;
  std::vector<std::string> flags;  // UP, BROADCAST, RUNNING, ... as ifconfig prints them
  int mtu = 1500;
  std::string ether;
  std::vector<Ipv4Address> ipv4;
  std::vector<Ipv6Address> ipv6;
  bool operator==(const Interface&) const = default;
};

// One row of a routing table, in netstat's spelling (destination "default",
// "10/8", "192.168.1"; flags "UGScg").
struct Route {
  std::string destination;
  std::string gateway;
  std::string flags;
  std::string netif;
  std::string expire;
  bool operator==(const Route&) const = default;
};

struct NetworkState {
  std::vector<NetworkService> services;  // in service order
  std::vector<Interface> interfaces;
  std::vector<Route> routesV4;
  std::vector<Route> routesV6;

  NetworkService* findService(std::string_view name);
  const NetworkService* findService(std::string_view name) const;
  bool operator==(const NetworkState&) const = default;
};

// A stable service id for a service name, in the form of the system's ids.
std::string serviceIdForName(std::string_view name);

// A small Mac: Wi-Fi with an address and a default route, Ethernet unplugged,
// Thunderbolt Bridge disabled.
NetworkState defaultNetworkState();

// The documented file layout (README.md). Missing keys take their defaults; a key
// of the wrong type throws nlohmann::json::exception.
nlohmann::ordered_json toJson(const NetworkState& state);
NetworkState networkStateFromJson(const nlohmann::ordered_json& json);

}  // namespace movaro::macsim
