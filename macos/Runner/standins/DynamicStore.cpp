/*
 * Builds the dynamic store's keys and proxy map from the network state under the macsim root,
 * reading that state again on every call and caching nothing between calls. keys() turns services
 * and routes into a key-to-map table. copyMultiple filters that table with whole-key regular
 * expressions, and value looks up one key in it, so both reread the state through keys().
 * copyProxies reads the state itself and shapes proxy settings from the primary service and from
 * each enabled service by device. A state that cannot be read gives none, or null from value.
 */
#include "DynamicStore.h"

#include <QRegularExpression>

#include "macsim/state_store.h"

namespace movaro::runner {

namespace {

nlohmann::ordered_json serverAddresses(const std::vector<std::string>& servers) {
  return {{"ServerAddresses", servers}};
}

// The device of the first default route that is no interface-scoped one.
std::string primaryDevice(const std::vector<macsim::Route>& routes) {
  // Routes are searched in list order. An I-flagged default on utun3 followed by a plain default
  // on en0 gives en0. An empty result means no primary, and callers then omit the global key.
  for (const auto& r : routes)
    if (r.destination == "default" && r.flags.find('I') == std::string::npos) return r.netif;
  return {};
}

nlohmann::ordered_json proxySettings(const macsim::NetworkService& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Each proxy kind always gets its Enable flag as 1 or 0. Proxy and Port appear only when a
  // server is set, so a disabled proxy that has a server still reports its address.
  auto put = [&j](const char* kind, const macsim::ProxySetting& p) {
    j[std::string(kind) + "Enable"] = p.enabled ? 1 : 0;
    if (!p.server.empty()) {
      j[std::string(kind) + "Proxy"] = p.server;
      j[std::string(kind) + "Port"] = p.port;
    }
  };
  put("HTTP", s.webProxy);
  put("HTTPS", s.secureWebProxy);
  put("SOCKS", s.socksProxy);
  j["ProxyAutoConfigEnable"] = s.autoProxyEnabled ? 1 : 0;
  if (!s.autoProxyUrl.empty()) j["ProxyAutoConfigURLString"] = s.autoProxyUrl;
  return j;
}

}  // namespace

MacsimDynamicStore::MacsimDynamicStore(std::filesystem::path macsimRoot) : root_(std::move(macsimRoot)) {}

std::unique_ptr<DynamicStore> MacsimDynamicStore::open(const QString&) {
  const QByteArray root = qgetenv("MACSIM_ROOT");
  // An unset or empty MACSIM_ROOT alone decides that there is no store.
  if (root.isEmpty()) return nullptr;
  return std::make_unique<MacsimDynamicStore>(std::filesystem::path(root.toStdString()));
}

std::optional<std::map<QString, nlohmann::ordered_json>> MacsimDynamicStore::keys() const {
  macsim::NetworkState state;
  // Any exception from reading the state, not only a missing file, means no keys can be listed.
  try {
    state = macsim::StateStore(root_).readNetwork();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::map<QString, nlohmann::ordered_json> keys;
  for (const auto& service : state.services) {
    const QString base = QStringLiteral("/Network/Service/") + QString::fromStdString(service.id);
    // A disabled service, or one without a device, gets no IPv4/IPv6 state but can still
    // contribute DNS keys.
    if (service.enabled && !service.device.empty()) {
      const nlohmann::ordered_json link = {{"InterfaceName", service.device}};
      keys[QStringLiteral("State:") + base + QStringLiteral("/IPv4")] = link;
      keys[QStringLiteral("State:") + base + QStringLiteral("/IPv6")] = link;
    }
    // Configured DNS goes under Setup and DHCP-learned DNS under State, so one service may have
    // both.
    if (!service.dnsServers.empty())
      keys[QStringLiteral("Setup:") + base + QStringLiteral("/DNS")] = serverAddresses(service.dnsServers);
    if (!service.dhcpDnsServers.empty())
      keys[QStringLiteral("State:") + base + QStringLiteral("/DNS")] =
          serverAddresses(service.dhcpDnsServers);
  }
  if (const auto v4 = primaryDevice(state.routesV4); !v4.empty())
    keys[QStringLiteral("State:/Network/Global/IPv4")] = {{"PrimaryInterface", v4}};
  if (const auto v6 = primaryDevice(state.routesV6); !v6.empty())
    keys[QStringLiteral("State:/Network/Global/IPv6")] = {{"PrimaryInterface", v6}};
  return keys;
}

std::optional<std::map<QString, nlohmann::ordered_json>> MacsimDynamicStore::copyMultiple(
    const QStringList& patterns) {
  auto all = keys();
  if (!all) return std::nullopt;
  QList<QRegularExpression> expressions;
  for (const auto& pattern : patterns) {
    // Anchoring makes "State:/Network/Global/IPv4" match only that exact key, not longer keys that
    // begin with it. One invalid pattern fails the whole request instead of being skipped.
    QRegularExpression expression(QRegularExpression::anchoredPattern(pattern));
    if (!expression.isValid()) return std::nullopt;
    expressions.append(expression);
  }
  std::map<QString, nlohmann::ordered_json> matched;
  // A key matched by several patterns is copied once, and the result is ordered by key.
  for (auto& [key, value] : *all)
    for (const auto& expression : expressions)
      if (expression.match(key).hasMatch()) {
        matched[key] = value;
        break;
      }
  return matched;
}

nlohmann::ordered_json MacsimDynamicStore::value(const QString& key) {
  auto all = keys();
  // An unreadable state and an absent key both answer JSON null.
  if (!all) return nullptr;
  const auto it = all->find(key);
  return it == all->end() ? nlohmann::ordered_json() : it->second;
}

std::optional<nlohmann::ordered_json> MacsimDynamicStore::copyProxies() {
  macsim::NetworkState state;
  try {
    state = macsim::StateStore(root_).readNetwork();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto device = primaryDevice(state.routesV4);
  // The primary is the enabled service on the IPv4 primary device, failing that the first enabled
  // service. With neither, the top-level proxies are an empty object apart from __SCOPED__.
  const macsim::NetworkService* primary = nullptr;
  for (const auto& s : state.services)
    if (s.enabled && !device.empty() && s.device == device) {
      primary = &s;
      break;
    }
  for (const auto& s : state.services)
    if (!primary && s.enabled) primary = &s;
  auto proxies = primary ? proxySettings(*primary) : nlohmann::ordered_json::object();
  auto scoped = nlohmann::ordered_json::object();
  // Services that share a device overwrite each other here, and the later one in the list wins.
  for (const auto& s : state.services)
    if (s.enabled && !s.device.empty()) scoped[s.device] = proxySettings(s);
  proxies["__SCOPED__"] = std::move(scoped);
  return proxies;
}

}  // namespace movaro::runner
