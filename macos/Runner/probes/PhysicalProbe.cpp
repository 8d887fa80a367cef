/*
 * Runs one physical probe. It picks the first physical, non-tunnel interface from a short-lived
 * path monitor, then finds that interface's DNS servers in the dynamic store. DNS and HTTP then
 * run on detached threads that share ownership of the probe. A TCP step runs only when HTTP did
 * not prove the connection. Diagnostic lines and step words are gathered into a JSON map, but the
 * result becomes none when a connection was seen off the chosen interface (offPath) or no step saw
 * any sign of the network (sawSignal). ProbePlatform::system wires the seams to the kernel and the
 * simulated machine.
 */
#include "PhysicalProbe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "DynamicStore.h"
#include "InterfaceAddresses.h"
#include "RunnerLog.h"
#include "bundle_id.h"

namespace movaro::runner {

namespace Rules = ConnectionCheckRules;
using nlohmann::ordered_json;

namespace {

using Clock = std::chrono::steady_clock;

// Loopback and other both give "other".
QString kindWord(InterfaceType type) {
  switch (type) {
    case InterfaceType::wifi:
      return QStringLiteral("wifi");
    case InterfaceType::cellular:
      return QStringLiteral("cellular");
    case InterfaceType::wiredEthernet:
      return QStringLiteral("ethernet");
    default:
      return QStringLiteral("other");
  }
}

std::int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Only IPv4 and IPv6 addresses are rendered, numerically and with no lookup, and the text is
// normalized so that it compares equal to the normalized server and socket addresses.
std::optional<QString> numericText(const sockaddr* address) {
  if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) return std::nullopt;
  char host[1025];
  const socklen_t length = address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return std::nullopt;
  return Rules::normalizeAddress(QString::fromLatin1(host));
}

// For each service id in order, reads "<prefix>:/Network/Service/<id>/DNS". It skips a value that
// is not an object or that lacks a ServerAddresses array, and keeps string entries that the rules
// accept as usable outside the tunnel, each once.
QStringList serverList(DynamicStore& store, const QString& prefix, const QStringList& serviceIds,
                       const QSet<QString>& tunnelAddresses) {
  QStringList servers;
  for (const auto& id : serviceIds) {
    const ordered_json value =
        store.value(prefix + QStringLiteral(":/Network/Service/") + id + QStringLiteral("/DNS"));
    if (!value.is_object()) continue;
    const auto it = value.find("ServerAddresses");
    if (it == value.end() || !it->is_array()) continue;
    for (const auto& entry : *it) {
      if (!entry.is_string()) continue;
      const QString server = Rules::normalizeAddress(QString::fromStdString(entry.get<std::string>()));
      if (Rules::isUsablePhysicalDNS(server, tunnelAddresses) && !servers.contains(server))
        servers.append(server);
    }
  }
  // More than four servers are cut to the first four; six usable servers give the first four.
  if (servers.size() >= 5) servers = servers.mid(0, 4);
  return servers;
}

}  // namespace

// The path monitor factory builds a new monitor on each call and reads MACSIM_ROOT at that time.
// queryId stays empty, so queryServer falls back to random ids.
ProbePlatform ProbePlatform::system(std::shared_ptr<RunnerLog> log) {
  ProbePlatform platform;
  platform.sockets = std::make_shared<KernelBoundSocketOpener>();
  platform.pathMonitor = [] {
    const QByteArray root = qgetenv("MACSIM_ROOT");
    std::optional<std::filesystem::path> macsimRoot;
    if (!root.isEmpty()) macsimRoot = std::filesystem::path(root.toStdString());
    return std::make_unique<KernelPathMonitor>(macsimRoot);
  };
  platform.dynamicStore = [](const QString& name) { return MacsimDynamicStore::open(name); };
  platform.socketPath = kernelSocketPath;
  platform.log = std::move(log);
#if !defined(MOVARO_RELEASE_PATHS)
  const QString ca = qEnvironmentVariable("MOVARO_DEV_PROBE_CA_FILE");
  if (!ca.isEmpty()) platform.caFile = ca;
#endif
  return platform;
}

PhysicalProbe::PhysicalProbe(Rules::ProbeRequest request, ProbePlatform platform)
    : request(std::move(request)), sawSignal(false), offPath(false), platform_(std::move(platform)) {}

// The thread holds a shared_ptr to the probe, so the probe outlives run() until the last detached
// step ends. This needs the probe to be owned by a shared_ptr already. A failure to create a
// thread is reported as false.
bool PhysicalProbe::spawn(std::function<void(const std::shared_ptr<PhysicalProbe>&)> task) {
  try {
    std::thread([self = shared_from_this(), task = std::move(task)] { task(self); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Starts a fresh monitor, waits up to the timeout for its first report, then cancels it. The first
// wifi, ethernet or cellular interface in path order whose name is not a tunnel's is chosen.
std::optional<NetworkInterface> PhysicalProbe::physicalInterface(double timeoutSeconds) const {
  if (!platform_.pathMonitor) return std::nullopt;
  auto monitor = platform_.pathMonitor();
  if (!monitor) return std::nullopt;
  // The handler runs on the monitor's thread. The PathMonitor contract that no report comes after
  // cancel() returns keeps its references to these locals valid.
  LockedBox<std::optional<NetworkPath>> latest;
  std::binary_semaphore updated{0};
  monitor->start([&](const NetworkPath& path) {
    latest.set(path);
    updated.release();
  });
  (void)updated.try_acquire_for(std::chrono::duration<double>(timeoutSeconds));
  monitor->cancel();
  const auto path = latest.get();
  if (!path) return std::nullopt;
  for (const auto& candidate : path->availableInterfaces) {
    const bool physical = candidate.type == InterfaceType::wifi ||
                          candidate.type == InterfaceType::wiredEthernet ||
                          candidate.type == InterfaceType::cellular;
    if (physical && !Rules::isTunnelInterfaceName(candidate.name)) return candidate;
  }
  return std::nullopt;
}

// With a name, only that interface matches; with none, every tunnel-named interface matches. Both
// the local and the destination address of each entry are collected.
QSet<QString> PhysicalProbe::interfaceAddresses(const std::optional<QString>& name) {
  QSet<QString> addresses;
  for (const InterfaceAddress& entry : systemInterfaceAddresses()) {
    if (name ? entry.name != *name : !Rules::isTunnelInterfaceName(entry.name)) continue;
    for (const auto& address : {entry.address, entry.destination})
      if (address)
        if (const auto text = numericText(reinterpret_cast<const sockaddr*>(&*address)))
          addresses.insert(*text);
  }
  return addresses;
}

// Returns the servers and a source word for the diagnostic line; an empty list makes run() give
// none.
std::pair<QStringList, QString> PhysicalProbe::dnsServers(const QString& interfaceName) const {
  auto store = platform_.dynamicStore
                   ? platform_.dynamicStore(QStringLiteral(MOVARO_BUNDLE_ID ".conncheck"))
                   : nullptr;
  if (!store) return {{}, QStringLiteral("问不出来")};
  const auto entries = store->copyMultiple({QStringLiteral("State:/Network/Service/[^/]+/IPv4"),
                                            QStringLiteral("State:/Network/Service/[^/]+/IPv6")});
  QStringList serviceIds;
  if (entries) {
    // std::map keeps the keys in ascending order.
    for (const auto& [key, value] : *entries) {
      if (!value.is_object()) continue;
      const auto name = value.find("InterfaceName");
      if (name == value.end() || !name->is_string() ||
          QString::fromStdString(name->get<std::string>()) != interfaceName)
        continue;
      // "State:/Network/Service/ABC/IPv4" splits into ["State:", "Network", "Service", "ABC",
      // "IPv4"], so the service id is piece 3.
      const auto pieces = key.split(u'/', Qt::SkipEmptyParts);
      if (pieces.size() >= 4 && !serviceIds.contains(pieces[3])) serviceIds.append(pieces[3]);
    }
  }
  // The tunnels' own addresses are passed to the rules' check, so a server on a tunnel address is
  // not taken as a physical one.
  const QSet<QString> tunnelAddresses = interfaceAddresses(std::nullopt);
  // Manually set Setup servers win over the State servers the network handed out; the State ones
  // are read only when Setup gives none.
  const QStringList manual = serverList(*store, QStringLiteral("Setup"), serviceIds, tunnelAddresses);
  if (!manual.isEmpty()) return {manual, QStringLiteral("手填")};
  const QStringList handedOut = serverList(*store, QStringLiteral("State"), serviceIds, tunnelAddresses);
  if (!handedOut.isEmpty()) return {handedOut, QStringLiteral("网卡下发")};
  return {{}, QStringLiteral("无")};
}

// A missing socket path means nothing can be checked and passes. Otherwise the path fails when any
// of its interfaces has a tunnel name or the chosen name is absent. It also fails when the local
// address is known and not among the chosen interface's addresses, a test skipped when those
// addresses are empty.
bool PhysicalProbe::verifyPath(const std::optional<SocketPath>& path) {
  if (!path) return true;
  const QString chosen = iface ? iface->name : QString();
  bool matches = true;
  for (const auto& name : path->interfaces)
    if (Rules::isTunnelInterfaceName(name)) matches = false;
  if (!path->interfaces.contains(chosen)) matches = false;
  if (matches && path->localAddress && !ifaceAddresses.isEmpty() &&
      !ifaceAddresses.contains(Rules::normalizeAddress(*path->localAddress)))
    matches = false;
  if (matches) return true;
  // offPath is read by run() after DNS and HTTP and again after TCP, and also by http() between
  // its DNS and HTTP steps.
  offPath.set(true);
  if (platform_.log)
    platform_.log->write(QStringLiteral("连接检查:物理探测的连接没走 %1（实际 %2），整轮回 nil")
                             .arg(chosen, path->interfaces.join(u',')));
  return false;
}

void PhysicalProbe::noteError(std::optional<int> posix) {
  // Any error whose word is not "offline" shows that the network answered in some way; a missing
  // errno is passed to the rules as none.
  if (Rules::failureWord(posix) != QLatin1String("offline")) sawSignal.set(true);
}

std::optional<sockaddr_storage> PhysicalProbe::endpointHost(const QString& text) const {
  // An IPv6 link-local address needs a scope id to choose an interface, so it gets the chosen
  // interface's index; other addresses pass through unchanged.
  std::optional<sockaddr_storage> host = numericAddress(Rules::normalizeAddress(text).toLatin1().constData());
  if (host && host->ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&*host);
    if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) && iface) in6->sin6_scope_id = interfaceIndex(iface->name);
  }
  return host;
}

std::optional<QString> PhysicalProbe::addressString(const sockaddr_storage& host) {
  if (host.ss_family == AF_INET) {
    const auto* bytes =
        reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in&>(host).sin_addr);
    return QStringLiteral("%1.%2.%3.%4").arg(bytes[0]).arg(bytes[1]).arg(bytes[2]).arg(bytes[3]);
  }
  if (host.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(host);
    return Rules::ipv6String(QByteArray(reinterpret_cast<const char*>(&in6.sin6_addr), 16));
  }
  return std::nullopt;
}

bool PhysicalProbe::isIPLiteral(const QString& text) {
  const QByteArray address = Rules::normalizeAddress(text).toLatin1();
  unsigned char buffer[16];
  return inet_pton(AF_INET, address.constData(), buffer) == 1 ||
         inet_pton(AF_INET6, address.constData(), buffer) == 1;
}

QStringList PhysicalProbe::mergeAddresses(const QList<ServerOutcome>& outcomes) {
  QStringList all;
  for (const auto& outcome : outcomes)
    for (const auto& address : outcome.addresses)
      if (!all.contains(address)) all.append(address);
  std::stable_sort(all.begin(), all.end(),
                   [](const QString& a, const QString& b) { return !a.contains(u':') && b.contains(u':'); });
  return all;
}

std::optional<ordered_json> PhysicalProbe::run() {
  const auto chosen = physicalInterface(1.0);
  if (!chosen) return std::nullopt;
  // iface and ifaceAddresses are set before any step thread exists, and the threads only read them
  // afterwards.
  iface = chosen;
  ifaceAddresses = interfaceAddresses(chosen->name);
  QStringList lines;
  lines.append(QStringLiteral("物理网卡: %1(%2)").arg(chosen->name, kindWord(chosen->type)));

  const auto [servers, source] = dnsServers(chosen->name);
  if (servers.isEmpty()) {
    if (platform_.log)
      platform_.log->write(
          QStringLiteral("连接检查:物理网卡 %1 的 DNS 服务器问不出来，物理探测回 nil").arg(chosen->name));
    return std::nullopt;
  }
  lines.append(QStringLiteral("DNS 服务器: %1 台（%2）").arg(servers.size()).arg(source));

  // A single start time serves both steps, so the HTTP time shown includes any wait for DNS.
  const auto start = Clock::now();
  // The HTTP thread waits on the same DNS future when its host matches the DNS host. If the DNS
  // thread cannot start, the future is filled with "failed" so that neither HTTP nor run() waits
  // forever.
  auto dnsFuture = std::make_shared<Future<DNSOutcome>>();
  auto httpFuture = std::make_shared<Future<HTTPOutcome>>();
  auto dnsMillis = std::make_shared<LockedBox<std::int64_t>>(0);
  const QStringList serverCopy = servers;
  if (!spawn([=](const std::shared_ptr<PhysicalProbe>& self) {
        auto outcome = self->resolve(self->request.dnsHost, serverCopy, self->request.dnsTimeout);
        dnsMillis->set(millisSince(start));
        dnsFuture->set(std::move(outcome));
      })) {
    dnsFuture->set({QStringLiteral("failed"), {}});
  }
  if (!spawn([=](const std::shared_ptr<PhysicalProbe>& self) {
        httpFuture->set(self->http(*dnsFuture, serverCopy));
      }))
    httpFuture->set({std::nullopt, QStringLiteral("other")});
  // Neither wait has a limit here; each step is bounded by its own deadlines.
  const DNSOutcome dns = dnsFuture->wait();
  const HTTPOutcome http = httpFuture->wait();
  // DNS can set offPath through a fake IP, and either step through a failed path check.
  if (offPath.get()) return std::nullopt;

  // Addresses without a colon count as IPv4: two IPv4 and one IPv6 address give "v4=2 v6=1".
  const auto v4 = std::count_if(dns.addresses.begin(), dns.addresses.end(),
                                [](const QString& a) { return !a.contains(u':'); });
  lines.append(QStringLiteral("dns=%1 v4=%2 v6=%3 %4ms")
                   .arg(dns.word)
                   .arg(v4)
                   .arg(dns.addresses.size() - v4)
                   .arg(dnsMillis->get()));
  ordered_json result = ordered_json::object();
  result["dns"] = dns.word.toStdString();
  bool proven = false;
  if (http.reply) {
    const ordered_json& reply = *http.reply;
    const auto status = reply.find("status");
    const auto matched = reply.find("bodyMatched");
    const bool bodyMatched = matched != reply.end() && matched->is_boolean() && matched->get<bool>();
    // The status shows "?" when it is missing or not an integer. The connection counts as proven
    // only for exactly 200 with a matched body.
    const QString statusText = status != reply.end() && status->is_number_integer()
                                   ? QString::number(status->get<std::int64_t>())
                                   : QStringLiteral("?");
    lines.append(QStringLiteral("http=%1 matched=%2 redirect=%3 %4ms")
                     .arg(statusText, bodyMatched ? QStringLiteral("true") : QStringLiteral("false"),
                          reply.contains("location") ? QStringLiteral("yes") : QStringLiteral("none"))
                     .arg(millisSince(start)));
    result["http"] = reply;
    proven = statusText == QLatin1String("200") && bodyMatched;
  } else {
    lines.append(QStringLiteral("http=%1 %2ms").arg(http.failure).arg(millisSince(start)));
    result["http"] = {{"error", http.failure.toStdString()}};
  }

  // A proven HTTP exchange already shows the path works, so the TCP connects are skipped.
  if (proven) {
    lines.append(QStringLiteral("tcp=skipped"));
  } else {
    const auto tcpStart = Clock::now();
    const auto [word, okCount] = tcpStep();
    const auto tcpMillis = millisSince(tcpStart);
    if (offPath.get()) return std::nullopt;
    result["tcp"] = word.toStdString();
    lines.append(QStringLiteral("tcp=%1 %2/%3 %4ms")
                     .arg(word)
                     .arg(okCount)
                     .arg(request.tcpTargets.size())
                     .arg(tcpMillis));
  }

  // When no step saw any sign of the network, every error read as offline, as when binding to the
  // interface makes everything unreachable, so the result is dropped.
  if (!sawSignal.get()) {
    if (platform_.log)
      platform_.log->write(
          QStringLiteral("连接检查:绑 %1 后处处「网络不可达」，物理探测回 nil").arg(chosen->name));
    return std::nullopt;
  }
  lines.append(QStringLiteral("路径: 已核对，全程走 %1").arg(chosen->name));
  ordered_json diag = ordered_json::array();
  for (const auto& line : lines) diag.push_back(line.toStdString());
  result["diag"] = std::move(diag);
  return result;
}

}  // namespace movaro::runner
