#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <QList>
#include <QString>

namespace movaro::runner {

enum class InterfaceType { wifi, wiredEthernet, cellular, loopback, other };

struct NetworkInterface {
  QString name;
  InterfaceType type = InterfaceType::other;
  bool operator==(const NetworkInterface&) const = default;
};

// The interfaces that can carry traffic now, in the system's order of preference.
struct NetworkPath {
  QList<NetworkInterface> availableInterfaces;
  // Traffic can leave the machine; and the system's marks of a metered or a low-data network.
  // Only monitors that know the routes and the services' marks set them.
  bool satisfied = false;
  bool expensive = false;
  bool constrained = false;
  bool operator==(const NetworkPath&) const = default;
};

// Reports the network path: once soon after start, then on every change, from a thread of its own,
// until cancel() returns (macOS NWPathMonitor). cancel() must not be called from the handler.
class PathMonitor {
 public:
  virtual ~PathMonitor() = default;
  virtual void start(std::function<void(const NetworkPath&)> onUpdate) = 0;
  virtual void cancel() = 0;
};

// One kernel link as the path is made from.
struct KernelLink {
  QString name;
  bool available = false;  // up and running
  InterfaceType type = InterfaceType::other;
  bool operator==(const KernelLink&) const = default;
};

// A network service's interface with the hardware its service names, if any, and the service's
// marks of a metered or a low-data network.
struct ServiceDevice {
  QString device;
  std::optional<InterfaceType> hardware;
  bool expensive = false;
  bool constrained = false;
};

// The services' devices in service order, then the other links; a service's hardware wins over
// the kernel's type. Satisfied when an available link that is no loopback carries a default route;
// expensive and constrained are the marks of the service of the first such link in path order.
NetworkPath makeNetworkPath(const QList<KernelLink>& links, const QList<ServiceDevice>& services,
                            const QList<QString>& defaultRouteDevices = {});

// The links a service names, and loopback: what the sandbox lets the path show, so that a
// physical probe never picks one of the machine's own links.
QList<KernelLink> serviceLinksOnly(const QList<KernelLink>& links, const QList<ServiceDevice>& services);

// "wifi", "ethernet", "cellular", "other"; anything else gives none.
std::optional<InterfaceType> hardwareFromName(const QString& word);

// The kernel's links over rtnetlink (available = up and running); an update on every link,
// address or route change. Types come from the simulated machine's network services under
// `macsimRoot` where a service names the link, else from the kernel.
class KernelPathMonitor final : public PathMonitor {
 public:
  explicit KernelPathMonitor(std::optional<std::filesystem::path> macsimRoot);
  ~KernelPathMonitor() override;

  void start(std::function<void(const NetworkPath&)> onUpdate) override;
  void cancel() override;

  // The path as it is now, read once. Development builds show only serviceLinksOnly() when
  // MOVARO_DEV_SERVICE_LINKS_ONLY is 1 (the sandbox outside a network namespace of its own).
  static NetworkPath current(const std::optional<std::filesystem::path>& macsimRoot);

 private:
  std::optional<std::filesystem::path> macsimRoot_;
  std::thread thread_;
  int wake_ = -1;
};

}  // namespace movaro::runner
