/*
 * Holds the simulated network model and its JSON form. defaultNetworkState builds the starting
 * state and toJson writes it. networkStateFromJson reads it back through small checked getters: a
 * missing or null key gives a default, and a wrong type throws std::runtime_error naming the key.
 * The writer leaves optional keys out when they hold their defaults, and the reader fills in the
 * same defaults, so a state reads back equal. A service with no stored id gets one derived from
 * its name.
 */
#include "macsim/network_state.h"

#include <nlohmann/json.hpp>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace movaro::macsim {
namespace {

using nlohmann::ordered_json;

[[noreturn]] void badField(const std::string& key, const char* expected) {
  throw std::runtime_error("\"" + key + "\" must be " + expected);
}

// A missing key and an explicit null both return nullptr, so callers treat null as absent. The
// enclosing value must be an object, and if it is not, the error names the key being looked up.
const ordered_json* field(const ordered_json& obj, const std::string& key) {
  if (!obj.is_object()) throw std::runtime_error("expected a JSON object around \"" + key + "\"");
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

std::string text(const ordered_json& obj, const std::string& key, std::string fallback = {}) {
  const auto* v = field(obj, key);
  if (!v) return fallback;
  if (!v->is_string()) badField(key, "a string");
  return v->get<std::string>();
}

bool flag(const ordered_json& obj, const std::string& key, bool fallback) {
  const auto* v = field(obj, key);
  if (!v) return fallback;
  if (!v->is_boolean()) badField(key, "true or false");
  return v->get<bool>();
}

int integer(const ordered_json& obj, const std::string& key, int fallback) {
  const auto* v = field(obj, key);
  if (!v) return fallback;
  // get<int>() would quietly truncate 1.5
  if (!v->is_number_integer()) badField(key, "an integer");
  return v->get<int>();
}

// A missing or null key gives an empty vector. Each element goes through read, which throws on a
// bad element, so one bad entry fails the whole list.
template <typename T, typename F>
std::vector<T> list(const ordered_json& obj, const std::string& key, F&& read) {
  std::vector<T> out;
  const auto* v = field(obj, key);
  if (!v) return out;
  if (!v->is_array()) badField(key, "a list");
  for (const auto& item : *v) out.push_back(read(item));
  return out;
}

std::vector<std::string> texts(const ordered_json& obj, const std::string& key) {
  // key is captured so that an element that is not a string names the list it belongs to.
  return list<std::string>(obj, key, [&](const ordered_json& item) {
    if (!item.is_string()) badField(key, "a list of strings");
    return item.get<std::string>();
  });
}

ordered_json proxyJson(const ProxySetting& p) {
  return {{"enabled", p.enabled},
          {"server", p.server},
          {"port", p.port},
          {"authenticated", p.authenticated},
          {"user", p.user}};
}

// An absent proxy reads as a default, disabled ProxySetting, and each absent inner field keeps its
// default, so {} and a missing key read the same.
ProxySetting proxyFrom(const ordered_json& obj, const std::string& key) {
  ProxySetting p;
  const auto* v = field(obj, key);
  if (!v) return p;
  if (!v->is_object()) badField(key, "an object");
  p.enabled = flag(*v, "enabled", false);
  p.server = text(*v, "server");
  p.port = integer(*v, "port", 0);
  p.authenticated = flag(*v, "authenticated", false);
  p.user = text(*v, "user");
  return p;
}

ordered_json routeJson(const Route& r) {
  ordered_json j = {
      {"destination", r.destination}, {"gateway", r.gateway}, {"flags", r.flags}, {"netif", r.netif}};
  // expire is written only when set; routeFrom reads its absence as empty, so the row reads back
  // equal.
  if (!r.expire.empty()) j["expire"] = r.expire;
  return j;
}

Route routeFrom(const ordered_json& j) {
  return Route{text(j, "destination"), text(j, "gateway"), text(j, "flags"), text(j, "netif"),
               text(j, "expire")};
}

}  // namespace

// Searches linearly by exact, case-sensitive name; if names repeat, the first match wins. nullptr
// means there is no such service.
NetworkService* NetworkState::findService(std::string_view name) {
  for (auto& s : services)
    if (s.name == name) return &s;
  return nullptr;
}

const NetworkService* NetworkState::findService(std::string_view name) const {
  // The const overload reuses the mutable search, which only reads, and returns the result as
  // const.
  return const_cast<NetworkState*>(this)->findService(name);
}

std::string serviceIdForName(std::string_view name) {
  // Two FNV-1a hashes with different seeds give the 128 bits of a UUID-shaped id.
  auto fnv = [&](std::uint64_t hash) {
    // FNV-1a over the bytes of the name, so the same name always yields the same id.
    for (const unsigned char c : name) hash = (hash ^ c) * 1099511628211ULL;
    return hash;
  };
  const std::uint64_t high = fnv(14695981039346656037ULL);
  // The second hash is seeded from the first, so its bits differ from high even over the same
  // bytes.
  const std::uint64_t low = fnv(high ^ 0x9e3779b97f4a7c15ULL);
  char text[37];
  // 8+4+4+4+12 hex digits and four dashes make 36 characters, plus the terminator in the 37-byte
  // buffer. high fills the first three groups, the top 16 bits of low fill the fourth, and its low
  // 48 bits fill the last.
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>(high >> 16 & 0xffff), static_cast<unsigned>(high & 0xffff),
                static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xffffffffffffULL));
  return text;
}

NetworkState defaultNetworkState() {
  auto service = [](std::string name, std::string device, bool enabled, std::vector<std::string> dns,
                    std::string hardware) {
    NetworkService svc;
    // The id is derived while name still holds the text; after the move below, name cannot be
    // relied on.
    svc.id = serviceIdForName(name);
    svc.name = std::move(name);
    svc.device = std::move(device);
    svc.hardware = std::move(hardware);
    svc.enabled = enabled;
    svc.dnsServers = std::move(dns);
    return svc;
  };
  auto iface = [](std::string name, int mtu, std::string ether, std::vector<Ipv4Address> v4,
                  std::vector<Ipv6Address> v6) {
    Interface i;
    i.name = std::move(name);
    i.flags = {"UP", "BROADCAST", "SMART", "RUNNING", "SIMPLEX", "MULTICAST"};
    i.mtu = mtu;
    i.ether = std::move(ether);
    i.ipv4 = std::move(v4);
    i.ipv6 = std::move(v6);
    return i;
  };
  NetworkState s;
  s.services = {
      service("Wi-Fi", "en0", true, {"192.168.1.1"}, "wifi"),
      service("Ethernet", "en1", true, {}, "ethernet"),
      service("Thunderbolt Bridge", "bridge0", false, {}, "other"),
  };
  auto lo0 = iface("lo0", 16384, "", {{"127.0.0.1", 8, ""}}, {{"::1", 128}, {"fe80::1", 64}});
  // Loopback does not carry the broadcast flags the helper assigns, so lo0's list is replaced.
  lo0.flags = {"UP", "LOOPBACK", "RUNNING", "MULTICAST"};
  s.interfaces = {
      std::move(lo0),
      iface("en0", 1500, "a4:83:e7:1c:2b:3d", {{"192.168.1.23", 24, "192.168.1.255"}},
            {{"fe80::10c4:5bff:fe2a:7d91", 64}}),
      iface("en1", 1500, "a4:83:e7:1c:2b:3e", {}, {}),
      iface("bridge0", 1500, "36:7d:a1:0c:44:80", {}, {}),
  };
  s.routesV4 = {
      {"default", "192.168.1.1", "UGScg", "en0", ""},  {"127", "127.0.0.1", "UCS", "lo0", ""},
      {"127.0.0.1", "127.0.0.1", "UH", "lo0", ""},     {"192.168.1", "link#6", "UCS", "en0", "!"},
      {"192.168.1.1/32", "link#6", "UCS", "en0", "!"}, {"192.168.1.23/32", "link#6", "UCS", "en0", "!"},
  };
  s.routesV6 = {
      {"default", "fe80::%utun0", "UGcIg", "utun0", ""},  {"::1", "::1", "UHL", "lo0", ""},
      {"fe80::%lo0/64", "fe80::1%lo0", "UcI", "lo0", ""}, {"fe80::1%lo0", "link#1", "UHLI", "lo0", ""},
      {"fe80::%en0/64", "link#6", "UCI", "en0", ""},
  };
  return s;
}

ordered_json toJson(const NetworkState& state) {
  ordered_json services = ordered_json::array();
  for (const auto& s : state.services) {
    // A service with no id still gets one in the file, the same id the reader would derive.
    ordered_json j = {{"name", s.name},
                      {"id", s.id.empty() ? serviceIdForName(s.name) : s.id},
                      {"enabled", s.enabled},
                      {"device", s.device},
                      {"hardware", s.hardware},
                      {"web_proxy", proxyJson(s.webProxy)},
                      {"secure_web_proxy", proxyJson(s.secureWebProxy)},
                      {"dns_servers", s.dnsServers},
                      {"dhcp_dns_servers", s.dhcpDnsServers}};
    // Written only when set, so that older files read back unchanged.
    if (s.socksProxy != ProxySetting{}) j["socks_proxy"] = proxyJson(s.socksProxy);
    // The auto proxy object is written only when it is enabled or a URL is set, and expensive and
    // constrained are written only when true.
    if (s.autoProxyEnabled || !s.autoProxyUrl.empty())
      j["auto_proxy"] = {{"enabled", s.autoProxyEnabled}, {"url", s.autoProxyUrl}};
    if (s.expensive) j["expensive"] = true;
    if (s.constrained) j["constrained"] = true;
    services.push_back(std::move(j));
  }
  ordered_json interfaces = ordered_json::array();
  for (const auto& i : state.interfaces) {
    ordered_json v4 = ordered_json::array(), v6 = ordered_json::array();
    for (const auto& a : i.ipv4) {
      ordered_json j = {{"address", a.address}, {"prefix_length", a.prefixLength}};
      if (!a.broadcast.empty()) j["broadcast"] = a.broadcast;
      v4.push_back(std::move(j));
    }
    for (const auto& a : i.ipv6) v6.push_back({{"address", a.address}, {"prefix_length", a.prefixLength}});
    interfaces.push_back({{"name", i.name},
                          {"flags", i.flags},
                          {"mtu", i.mtu},
                          {"ether", i.ether},
                          {"ipv4", std::move(v4)},
                          {"ipv6", std::move(v6)}});
  }
  ordered_json inet = ordered_json::array(), inet6 = ordered_json::array();
  for (const auto& r : state.routesV4) inet.push_back(routeJson(r));
  for (const auto& r : state.routesV6) inet6.push_back(routeJson(r));
  return {{"services", std::move(services)},
          {"interfaces", std::move(interfaces)},
          {"routes", {{"inet", std::move(inet)}, {"inet6", std::move(inet6)}}}};
}

NetworkState networkStateFromJson(const ordered_json& json) {
  if (!json.is_object()) throw std::runtime_error("the network state must be a JSON object");
  NetworkState s;
  s.services = list<NetworkService>(json, "services", [](const ordered_json& j) {
    NetworkService svc;
    svc.name = text(j, "name");
    // A service needs a non-empty name, because its id is derived from the name and services are
    // looked up by it.
    if (svc.name.empty()) badField("name", "a non-empty string");
    svc.id = text(j, "id");
    if (svc.id.empty()) svc.id = serviceIdForName(svc.name);
    // An id containing "/" is refused; a derived id holds only hex digits and dashes.
    if (svc.id.find('/') != std::string::npos) badField("id", "a string without \"/\"");
    // enabled defaults to true, unlike the proxy and metering flags, which default to false.
    svc.enabled = flag(j, "enabled", true);
    svc.device = text(j, "device");
    svc.hardware = text(j, "hardware");
    svc.webProxy = proxyFrom(j, "web_proxy");
    svc.secureWebProxy = proxyFrom(j, "secure_web_proxy");
    svc.socksProxy = proxyFrom(j, "socks_proxy");
    if (const auto* pac = field(j, "auto_proxy")) {
      if (!pac->is_object()) badField("auto_proxy", "an object");
      svc.autoProxyEnabled = flag(*pac, "enabled", false);
      svc.autoProxyUrl = text(*pac, "url");
    }
    svc.dnsServers = texts(j, "dns_servers");
    svc.dhcpDnsServers = texts(j, "dhcp_dns_servers");
    svc.expensive = flag(j, "expensive", false);
    svc.constrained = flag(j, "constrained", false);
    return svc;
  });
  s.interfaces = list<Interface>(json, "interfaces", [](const ordered_json& j) {
    Interface i;
    i.name = text(j, "name");
    i.flags = texts(j, "flags");
    // mtu defaults to 1500, and each address's prefix length defaults to the full 32 or 128,
    // matching the struct defaults.
    i.mtu = integer(j, "mtu", 1500);
    i.ether = text(j, "ether");
    i.ipv4 = list<Ipv4Address>(j, "ipv4", [](const ordered_json& a) {
      return Ipv4Address{text(a, "address"), integer(a, "prefix_length", 32), text(a, "broadcast")};
    });
    i.ipv6 = list<Ipv6Address>(j, "ipv6", [](const ordered_json& a) {
      return Ipv6Address{text(a, "address"), integer(a, "prefix_length", 128)};
    });
    return i;
  });
  // routes is optional; when present it must be an object whose inet and inet6 lists hold rows of
  // strings.
  if (const auto* routes = field(json, "routes")) {
    if (!routes->is_object()) badField("routes", "an object");
    s.routesV4 = list<Route>(*routes, "inet", routeFrom);
    s.routesV6 = list<Route>(*routes, "inet6", routeFrom);
  }
  return s;
}

}  // namespace movaro::macsim
