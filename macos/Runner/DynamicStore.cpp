/*
 * Serves the dynamic-store interface from the simulator's network state under MACSIM_ROOT. Every
 * read loads that state again and rebuilds the whole key map, so nothing is cached between calls.
 * copyMultiple filters the map by anchored regular expressions, and value looks up one key in it.
 */
#include "DynamicStore.h"

#include <QRegularExpression>

#include "macsim/state_store.h"

namespace movaro::runner {

namespace {

nlohmann::ordered_json serverAddresses(const std::vector<std::string>& servers) {
  return {{"ServerAddresses", servers}};
}

}  // namespace

MacsimDynamicStore::MacsimDynamicStore(std::filesystem::path macsimRoot) : root_(std::move(macsimRoot)) {}

// The argument is ignored. A missing or empty MACSIM_ROOT gives null, so there is no simulator
// store.
std::unique_ptr<DynamicStore> MacsimDynamicStore::open(const QString&) {
  const QByteArray root = qgetenv("MACSIM_ROOT");
  if (root.isEmpty()) return nullptr;
  return std::make_unique<MacsimDynamicStore>(std::filesystem::path(root.toStdString()));
}

// Any exception from reading the state gives none. Example: an enabled service "A" on en0 gets
// "State:/Network/Service/A/IPv4" and ".../IPv6", each {"InterfaceName":"en0"}; configured DNS
// servers go under Setup:, DHCP ones under State:.
std::optional<std::map<QString, nlohmann::ordered_json>> MacsimDynamicStore::keys() const {
  macsim::NetworkState state;
  try {
    state = macsim::StateStore(root_).readNetwork();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::map<QString, nlohmann::ordered_json> keys;
  for (const auto& service : state.services) {
    const QString base = QStringLiteral("/Network/Service/") + QString::fromStdString(service.id);
    if (service.enabled && !service.device.empty()) {
      const nlohmann::ordered_json link = {{"InterfaceName", service.device}};
      keys[QStringLiteral("State:") + base + QStringLiteral("/IPv4")] = link;
      keys[QStringLiteral("State:") + base + QStringLiteral("/IPv6")] = link;
    }
    if (!service.dnsServers.empty())
      keys[QStringLiteral("Setup:") + base + QStringLiteral("/DNS")] = serverAddresses(service.dnsServers);
    if (!service.dhcpDnsServers.empty())
      keys[QStringLiteral("State:") + base + QStringLiteral("/DNS")] =
          serverAddresses(service.dhcpDnsServers);
  }
  return keys;
}

std::optional<std::map<QString, nlohmann::ordered_json>> MacsimDynamicStore::copyMultiple(
    const QStringList& patterns) {
  auto all = keys();
  if (!all) return std::nullopt;
  QList<QRegularExpression> expressions;
  for (const auto& pattern : patterns) {
    // Anchored, so a pattern must match the whole key. One invalid pattern fails the whole call.
    QRegularExpression expression(QRegularExpression::anchoredPattern(pattern));
    if (!expression.isValid()) return std::nullopt;
    expressions.append(expression);
  }
  std::map<QString, nlohmann::ordered_json> matched;
  // The break keeps a key that matches several patterns from being tested again.
  for (auto& [key, value] : *all)
    for (const auto& expression : expressions)
      if (expression.match(key).hasMatch()) {
        matched[key] = value;
        break;
      }
  return matched;
}

// A failed read and a missing key both give a JSON null.
nlohmann::ordered_json MacsimDynamicStore::value(const QString& key) {
  auto all = keys();
  if (!all) return nullptr;
  const auto it = all->find(key);
  return it == all->end() ? nlohmann::ordered_json() : it->second;
}

}  // namespace movaro::runner
