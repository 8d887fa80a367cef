/*
 * Builds the network path from the Linux kernel's view over rtnetlink and merges it with the
 * simulated machine's network services. A link dump gives each link's name, whether it is up and
 * running, and a type guessed from sysfs. A route dump gives the interfaces that carry a default
 * route. makeNetworkPath puts the services' devices first and then the other available links, and
 * marks the path satisfied at the first non-loopback interface with a default route.
 * KernelPathMonitor reports current() from its own thread once, then after each burst of link,
 * address or route notifications, until cancel() signals an eventfd that wakes the poll.
 */
#include "PathMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include <QFile>
#include <QHash>
#include <QFileInfo>

#include "Netlink.h"
#include "macsim/state_store.h"

namespace movaro::runner {

namespace {

// Loopback is decided by the ARP type alone. Other links are checked in order: sysfs wireless
// markers give wifi, a uevent with DEVTYPE=wwan gives cellular, then an Ethernet ARP type gives
// wiredEthernet. A link with no sysfs entry falls through to its ARP type.
InterfaceType kernelType(const QString& name, unsigned short arpType) {
  if (arpType == ARPHRD_LOOPBACK) return InterfaceType::loopback;
  const QString sys = QStringLiteral("/sys/class/net/") + name;
  if (QFileInfo::exists(sys + QStringLiteral("/wireless")) ||
      QFileInfo::exists(sys + QStringLiteral("/phy80211")))
    return InterfaceType::wifi;
  QFile uevent(sys + QStringLiteral("/uevent"));
  if (uevent.open(QIODevice::ReadOnly) && uevent.readAll().contains("DEVTYPE=wwan"))
    return InterfaceType::cellular;
  if (arpType == ARPHRD_ETHER) return InterfaceType::wiredEthernet;
  return InterfaceType::other;
}

struct KernelState {
  QList<KernelLink> links;
  QList<QString> defaultRouteDevices;
};

KernelState readKernel() {
  KernelState state;
  QHash<int, QString> names;
  // Each link message gives one KernelLink and one index-to-name entry; routes name their output
  // interface only by index, so the names are needed afterwards.
  netlinkDumpLinks(1, [&](nlmsghdr* message) {
    auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(message));
    int length = static_cast<int>(IFLA_PAYLOAD(message));
    QString name;
    // The name attribute is not assumed to end in NUL: qstrnlen stops at the attribute's payload
    // length.
    for (auto* attribute = IFLA_RTA(info); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length))
      if (attribute->rta_type == IFLA_IFNAME)
        name = QString::fromLatin1(
            static_cast<const char*>(RTA_DATA(attribute)),
            static_cast<qsizetype>(qstrnlen(static_cast<const char*>(RTA_DATA(attribute)), RTA_PAYLOAD(attribute))));
    // A link message with no name attribute adds neither a link nor an index entry.
    if (name.isEmpty()) return;
    const bool available = (info->ifi_flags & IFF_UP) && (info->ifi_flags & IFF_RUNNING);
    state.links.append({name, available, kernelType(name, info->ifi_type)});
    names.insert(info->ifi_index, name);
  });

  // Indexes from both families collect here, IPv4 first; a multipath default adds one index per
  // hop.
  QList<int> routeIndexes;
  for (const unsigned char family : {AF_INET, AF_INET6}) {
    netlinkDumpRoutes(family, 2, [&](nlmsghdr* message) {
      auto* route = static_cast<rtmsg*>(NLMSG_DATA(message));
      // Only a unicast route to everywhere takes traffic off the machine; unreachable and
      // blackhole defaults do not.
      if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST || route->rtm_table == RT_TABLE_LOCAL)
        return;
      int length = static_cast<int>(RTM_PAYLOAD(message));
      for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == RTA_OIF) {
          routeIndexes.append(*static_cast<const int*>(RTA_DATA(attribute)));
        } else if (attribute->rta_type == RTA_MULTIPATH) {
          int hops = static_cast<int>(RTA_PAYLOAD(attribute));
          for (auto* hop = static_cast<rtnexthop*>(RTA_DATA(attribute)); RTNH_OK(hop, hops);
               hops -= static_cast<int>(RTNH_ALIGN(hop->rtnh_len)), hop = RTNH_NEXT(hop))
            routeIndexes.append(hop->rtnh_ifindex);
        }
      }
    });
  }
  // Indexes are named only after all dumps. An index with no known link is dropped, and each name
  // is kept once in first-seen order; two IPv4 defaults via eth0 and one IPv6 default via wlan0
  // give [eth0, wlan0].
  for (const int index : routeIndexes) {
    const QString name = names.value(index);
    if (!name.isEmpty() && !state.defaultRouteDevices.contains(name)) state.defaultRouteDevices.append(name);
  }
  return state;
}

// No root gives no services, so every link keeps the kernel's type. A service with an empty device
// is skipped, and an unknown hardware word becomes nullopt, which later leaves the kernel's type
// in place.
QList<ServiceDevice> serviceDevices(const std::optional<std::filesystem::path>& macsimRoot) {
  QList<ServiceDevice> devices;
  if (!macsimRoot) return devices;
  try {
    for (const auto& service : macsim::StateStore(*macsimRoot).readNetwork().services)
      if (!service.device.empty())
        devices.append({QString::fromStdString(service.device),
                        hardwareFromName(QString::fromStdString(service.hardware)), service.expensive,
                        service.constrained});
  } catch (const std::exception&) {
    // An unreadable state names no services; the kernel's types remain.
  }
  return devices;
}

}  // namespace

std::optional<InterfaceType> hardwareFromName(const QString& word) {
  if (word == QLatin1String("wifi")) return InterfaceType::wifi;
  if (word == QLatin1String("ethernet")) return InterfaceType::wiredEthernet;
  if (word == QLatin1String("cellular")) return InterfaceType::cellular;
  if (word == QLatin1String("other")) return InterfaceType::other;
  return std::nullopt;
}

// Services [eth0 as wifi, eth0 again] with links [lo up, eth0 up, wlan0 down] give [eth0 as wifi,
// lo]: eth0 is owned by the first service, lo has no owner, and wlan0 is left out because it is
// down.
NetworkPath makeNetworkPath(const QList<KernelLink>& links, const QList<ServiceDevice>& services,
                            const QList<QString>& defaultRouteDevices) {
  NetworkPath path;
  QList<QString> placed;
  // The first placed service naming a link, so that its marks go with the link.
  QList<const ServiceDevice*> owners;
  for (const auto& service : services) {
    // A later service naming the same device is ignored, so the first one keeps the link and its
    // marks.
    if (placed.contains(service.device)) continue;
    for (const auto& link : links) {
      if (link.name != service.device) continue;
      // The link counts as placed even when it is down, so the second pass cannot add it either.
      placed.append(link.name);
      if (link.available) {
        path.availableInterfaces.append({link.name, service.hardware.value_or(link.type)});
        // owners stays parallel to availableInterfaces, index for index, through both passes.
        owners.append(&service);
      }
    }
  }
  for (const auto& link : links)
    if (link.available && !placed.contains(link.name)) {
      path.availableInterfaces.append({link.name, link.type});
      owners.append(nullptr);
    }
  for (qsizetype i = 0; i < path.availableInterfaces.size(); ++i) {
    const auto& interface = path.availableInterfaces[i];
    // Loopback is tested on the path's type and on the kernel's type, because a service's hardware
    // word may have replaced the kernel's loopback type.
    const bool loopback = interface.type == InterfaceType::loopback ||
                          std::any_of(links.begin(), links.end(), [&](const KernelLink& link) {
                            return link.name == interface.name && link.type == InterfaceType::loopback;
                          });
    if (loopback || !defaultRouteDevices.contains(interface.name)) continue;
    path.satisfied = true;
    // A link with no owning service leaves expensive and constrained false even when it satisfies
    // the path.
    if (owners[i]) {
      path.expensive = owners[i]->expensive;
      path.constrained = owners[i]->constrained;
    }
    break;
  }
  return path;
}

KernelPathMonitor::KernelPathMonitor(std::optional<std::filesystem::path> macsimRoot)
    : macsimRoot_(std::move(macsimRoot)) {}

KernelPathMonitor::~KernelPathMonitor() {
  cancel();
}

// The order of the links is kept, and a loopback link is always kept whether or not a service
// names it.
QList<KernelLink> serviceLinksOnly(const QList<KernelLink>& links, const QList<ServiceDevice>& services) {
  QList<KernelLink> kept;
  for (const auto& link : links) {
    const bool named = std::any_of(services.begin(), services.end(),
                                   [&](const ServiceDevice& service) { return service.device == link.name; });
    if (named || link.type == InterfaceType::loopback) kept.append(link);
  }
  return kept;
}

// Every call reads the kernel and the state store afresh and blocks on netlink and file reads; the
// monitor thread calls it without touching the object.
NetworkPath KernelPathMonitor::current(const std::optional<std::filesystem::path>& macsimRoot) {
  KernelState kernel = readKernel();
  const auto services = serviceDevices(macsimRoot);
#if !defined(MOVARO_RELEASE_PATHS)
  if (qEnvironmentVariable("MOVARO_DEV_SERVICE_LINKS_ONLY") == QLatin1String("1"))
    kernel.links = serviceLinksOnly(kernel.links, services);
#endif
  return makeNetworkPath(kernel.links, services, kernel.defaultRouteDevices);
}

void KernelPathMonitor::start(std::function<void(const NetworkPath&)> onUpdate) {
  // A second start() while the thread runs does nothing. After cancel() has joined the thread it
  // is no longer joinable, so start() can run again.
  if (thread_.joinable()) return;
  // If the netlink socket cannot be made, the thread still reports once and then polls only the
  // wake eventfd.
  const int events = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (events >= 0) {
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    groups.nl_groups =
        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    bind(events, reinterpret_cast<sockaddr*>(&groups), sizeof groups);
  }
  wake_ = eventfd(0, EFD_CLOEXEC);
  // The thread captures copies of the descriptors, the root and the handler, not this.
  thread_ = std::thread([events, wake = wake_, root = macsimRoot_, onUpdate = std::move(onUpdate)] {
    // The first report comes before any wait, which gives the "once soon after start" report.
    onUpdate(current(root));
    char drain[16384];
    while (true) {
      pollfd fds[2] = {{wake, POLLIN, 0}, {events, POLLIN, 0}};
      if (poll(fds, events >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The wake descriptor is checked first, so cancel() ends the loop even while notifications
      // are pending.
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) {
        // All queued notifications are drained without blocking and their contents are not read,
        // so a burst of changes gives a single update.
        while (recv(events, drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
        onUpdate(current(root));
      } else if (fds[1].revents) {
        break;
      }
    }
    // The thread closes the netlink socket it opened; cancel() closes the eventfd after the join.
    if (events >= 0) close(events);
  });
}

void KernelPathMonitor::cancel() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  // Writing an eight-byte counter of 1 makes the eventfd readable and wakes the poll; the write's
  // result is ignored.
  [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
  thread_.join();
  // The eventfd is closed only after the join, because the thread polls it until it exits.
  close(wake_);
  wake_ = -1;
}

}  // namespace movaro::runner
