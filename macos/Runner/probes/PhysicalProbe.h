#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QSet>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include "BoundSockets.h"
#include "ConnectionCheckRules.h"
#include "PathMonitor.h"
#include "ProbeSync.h"

namespace movaro::runner {

class DynamicStore;
class RunnerLog;

// What a probe run needs of the platform, each behind a seam of its own.
struct ProbePlatform {
  std::shared_ptr<BoundSocketOpener> sockets;
  std::function<std::unique_ptr<PathMonitor>()> pathMonitor;
  std::function<std::unique_ptr<DynamicStore>(const QString& name)> dynamicStore;
  std::function<SocketPath(int fd, const sockaddr_storage& peer)> socketPath;
  std::shared_ptr<RunnerLog> log;
  // DNS query ids, 1..65535; a random source unless a test fixes them.
  std::function<std::uint16_t()> queryId;
  // Trust anchors for HTTPS instead of the system's; development builds only.
  std::optional<QString> caFile;

  // The machine's own: sockets bound with the kernel, its links, the simulated machine's services
  // (MACSIM_ROOT), standard error; development builds take a test CA from MOVARO_DEV_PROBE_CA_FILE.
  static ProbePlatform system(std::shared_ptr<RunnerLog> log);
};

// One physical probe run: DNS, HTTP and TCP over the physical interface, outside the tunnel, with
// every connection's path checked against the kernel afterwards. Shared by the threads of the run
// and freed when the last of them ends.
class PhysicalProbe : public std::enable_shared_from_this<PhysicalProbe> {
 public:
  struct DNSOutcome {
    QString word;           // "ok", "failed", "timedOut", "denied"
    QStringList addresses;  // IPv4 first
    bool operator==(const DNSOutcome&) const = default;
  };
  struct ServerOutcome {
    QString word;
    QStringList addresses;
    bool aAnswered = false;
    bool operator==(const ServerOutcome&) const = default;
  };
  struct HTTPOutcome {
    std::optional<nlohmann::ordered_json> reply;  // the reply map, or
    QString failure;                              // the failure word when there is no reply
  };

  PhysicalProbe(ConnectionCheckRules::ProbeRequest request, ProbePlatform platform);

  // Blocks for the whole run; the result map, or none when the result cannot be trusted.
  std::optional<nlohmann::ordered_json> run();

  std::optional<NetworkInterface> physicalInterface(double timeoutSeconds) const;
  // Numeric addresses of one interface, or of every tunnel interface when `name` is none.
  static QSet<QString> interfaceAddresses(const std::optional<QString>& name);
  std::pair<QStringList, QString> dnsServers(const QString& interfaceName) const;

  DNSOutcome resolve(const QString& host, const QStringList& servers, double timeoutSeconds);
  ServerOutcome queryServer(const QString& server, const QString& host, double timeoutSeconds);
  HTTPOutcome http(Future<DNSOutcome>& sharedDNS, const QStringList& servers);
  HTTPOutcome exchange(const sockaddr_storage& host, const ConnectionCheckRules::HTTPRequest& request,
                       double timeoutSeconds);
  std::pair<QString, int> tcpStep();
  QString tcpConnect(const QString& host, std::uint16_t port, double timeoutSeconds);

  // True when the path stays on `iface`; otherwise sets offPath, logs and gives false.
  bool verifyPath(const std::optional<SocketPath>& path);
  // An error with its errno (none for one of another domain, such as TLS).
  void noteError(std::optional<int> posix);
  std::optional<sockaddr_storage> endpointHost(const QString& text) const;
  static std::optional<QString> addressString(const sockaddr_storage& host);
  static bool isIPLiteral(const QString& text);

  // The order of addresses of a DNS step: each once, IPv4 before IPv6, otherwise as found.
  static QStringList mergeAddresses(const QList<ServerOutcome>& outcomes);

  const ConnectionCheckRules::ProbeRequest request;
  LockedBox<bool> sawSignal;
  LockedBox<bool> offPath;
  // Set once by run() before any connection exists; only read afterwards.
  std::optional<NetworkInterface> iface;
  QSet<QString> ifaceAddresses;

 private:
  // Runs `task` on a thread of its own that shares ownership of the probe; false when no thread
  // could be started.
  bool spawn(std::function<void(const std::shared_ptr<PhysicalProbe>&)> task);

  ProbePlatform platform_;
};

}  // namespace movaro::runner
