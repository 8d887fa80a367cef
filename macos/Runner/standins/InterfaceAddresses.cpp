/*
 * Produces the getifaddrs-style address list: the kernel's own entries first, then the interfaces
 * of the network state under MACSIM_ROOT that the kernel does not list. Kernel entries are copied
 * into sockaddr_storage by family. Simulated ones are parsed from their text form. A failure on
 * either side only drops that side's entries.
 */
#include "InterfaceAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

#include "BoundSockets.h"
#include "macsim/state_store.h"

namespace movaro::runner {

namespace {

// Only IPv4 and IPv6 are copied, each at its own size into zeroed storage. A null or other-family
// address gives none, so an entry such as a link-layer one carries no address.
std::optional<sockaddr_storage> copied(const sockaddr* address) {
  if (!address) return std::nullopt;
  sockaddr_storage out{};
  if (address->sa_family == AF_INET)
    std::memcpy(&out, address, sizeof(sockaddr_in));
  else if (address->sa_family == AF_INET6)
    std::memcpy(&out, address, sizeof(sockaddr_in6));
  else
    return std::nullopt;
  return out;
}

// The simulated tools keep addresses as text; a zone is not part of the address itself.
std::optional<sockaddr_storage> parsed(const std::string& text) {
  // An empty text gives none. A zone suffix is cut, so "fe80::1%en0" is parsed as "fe80::1".
  if (text.empty()) return std::nullopt;
  return numericAddress(text.substr(0, text.find('%')).c_str());
}

}  // namespace

QList<InterfaceAddress> simulatedInterfaceAddresses(const macsim::NetworkState& state,
                                                    const QSet<QString>& present) {
  QList<InterfaceAddress> list;
  for (const auto& interface : state.interfaces) {
    const QString name = QString::fromStdString(interface.name);
    // An interface whose name the kernel lists is skipped entirely, so a simulated one never adds
    // to or overrides a real link's addresses.
    if (present.contains(name)) continue;
    // Each IPv4 address carries its broadcast as the destination; IPv6 entries have none.
    for (const auto& v4 : interface.ipv4) list.append({name, parsed(v4.address), parsed(v4.broadcast)});
    for (const auto& v6 : interface.ipv6) list.append({name, parsed(v6.address), std::nullopt});
  }
  return list;
}

QList<InterfaceAddress> systemInterfaceAddresses() {
  QList<InterfaceAddress> list;
  QSet<QString> present;
  ifaddrs* kernel = nullptr;
  // A failing getifaddrs leaves the kernel part empty without an error, and the simulated part is
  // still added.
  if (getifaddrs(&kernel) == 0) {
    // Every link has an entry, with an address or without one.
    for (const ifaddrs* entry = kernel; entry; entry = entry->ifa_next) {
      // The name counts as present before any address check, so a kernel link with no IPv4/IPv6
      // address still hides a simulated interface of the same name.
      const QString name = QString::fromLatin1(entry->ifa_name);
      present.insert(name);
      const auto address = copied(entry->ifa_addr);
      const auto destination = copied(entry->ifa_ifu.ifu_dstaddr);
      if (address || destination) list.append({name, address, destination});
    }
    freeifaddrs(kernel);
  }
  const QByteArray root = qgetenv("MACSIM_ROOT");
  if (root.isEmpty()) return list;
  try {
    list.append(simulatedInterfaceAddresses(macsim::StateStore(root.toStdString()).readNetwork(), present));
  } catch (const std::exception&) {
    // An unreadable simulated state adds nothing.
  }
  return list;
}

}  // namespace movaro::runner
