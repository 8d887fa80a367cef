/*
 * Builds the network-conflict report: recognised proxy apps among the running ones, whether the
 * system proxy points at this machine, and whether the default route uses a tunnel interface.
 * Running apps are read on the calling thread. Proxy settings and the primary interface are read
 * on a detached thread, whose map is posted back to the application's event loop. A 3-second timer
 * answers with the app conflicts alone if the thread is late, and both paths go through one shared
 * reply.
 */
#include <thread>

#include <QCoreApplication>
#include <QMetaObject>

#include "ConnectionCheck.h"
#include "DynamicStore.h"
#include "ProbeSync.h"
#include "core/async/scheduler.h"
#include "bundle_id.h"

namespace movaro::runner {

using nlohmann::ordered_json;

namespace {

ordered_json textList(const QStringList& lines) {
  auto list = ordered_json::array();
  for (const auto& line : lines) list.push_back(line.toStdString());
  return list;
}

}  // namespace

std::optional<QString> primaryInterfaceName(DynamicStore* store) {
  if (!store) return std::nullopt;
  // IPv4 is asked first; IPv6 is read only when IPv4 gives no non-empty string.
  for (const auto* key : {"State:/Network/Global/IPv4", "State:/Network/Global/IPv6"}) {
    const auto value = store->value(QLatin1String(key));
    if (!value.is_object()) continue;
    const auto it = value.find("PrimaryInterface");
    // An empty name counts as absent, so the IPv6 state is still tried.
    if (it != value.end() && it->is_string() && !it->get<std::string>().empty())
      return QString::fromStdString(it->get<std::string>());
  }
  return std::nullopt;
}

void ConnectionCheck::setConflictSources(ConflictSources sources) {
  conflictSources_ = std::make_shared<const ConflictSources>(std::move(sources));
}

void ConnectionCheck::detectNetworkConflicts(std::function<void(ordered_json)> completion) {
  // Timers that are no longer active are dropped so that `timers_` does not grow with every call.
  timers_.remove_if([](const Timer& t) { return !t.isActive(); });
  // Without sources, an empty ConflictSources leaves every function empty, and each reading below
  // falls back to none.
  const auto sources = conflictSources_ ? conflictSources_ : std::make_shared<const ConflictSources>();
  // Read here, on the calling thread, before any work leaves it.
  const auto running = sources->runningApps ? sources->runningApps() : QList<ConnectionCheckRules::RunningApp>();
  const auto own = sources->ownBundleID.value_or(QStringLiteral(MOVARO_BUNDLE_ID));
  auto reply = std::make_shared<OnceReply<ordered_json>>(std::move(completion));

  // The time-out answer carries only the conflicts found from the running apps, with one detail
  // line saying the proxy and route questions got no answer within 3 s.
  timers_.push_back(scheduler_.singleShot(std::chrono::seconds(3), [reply, running, own] {
    reply->deliver(ordered_json{{"conflicts", textList(ConnectionCheckRules::conflicts(running, own))},
                                {"detail", {"系统代理与默认路由: 3 秒内没问出来"}}});
  }));

  std::weak_ptr<bool> alive = alive_;
  // The work holds its own pointer to the sources, so a later `setConflictSources` does not change
  // a run in progress.
  auto work = [sources, running, own, reply, alive] {
    const auto found = ConnectionCheckRules::conflicts(running, own);
    std::optional<ordered_json> settings = sources->proxySettings ? sources->proxySettings() : std::nullopt;
    // Settings that are not a map count as none, so the foreign-proxy flag is left out and the
    // summary reports that it could not ask.
    if (settings && !settings->is_object()) settings.reset();
    const auto foreign = ConnectionCheckRules::foreignSystemProxy(settings);
    const auto primary = sources->primaryInterface ? sources->primaryInterface() : std::nullopt;

    QStringList lines;
    lines << QStringLiteral("认出的代理软件: ") + (found.isEmpty() ? QStringLiteral("无") : found.join(QStringLiteral("、")));
    lines << ConnectionCheckRules::proxySummary(settings);
    ordered_json map{{"conflicts", textList(found)}};
    // "foreignSystemProxy" appears only when settings were read, and "otherVpn" only when the
    // default-route interface is known.
    if (foreign) map["foreignSystemProxy"] = *foreign;
    if (primary) {
      map["otherVpn"] = ConnectionCheckRules::isTunnelInterfaceName(*primary);
      lines << QStringLiteral("默认路由网卡: ") + *primary;
    } else {
      lines << QStringLiteral("默认路由网卡: 问不出来");
    }
    map["detail"] = textList(lines);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [alive, reply, map = std::move(map)]() mutable {
          // The timer is not cancelled here; it and this post both answer through the same reply.
          if (alive.lock()) reply->deliver(std::move(map));
        },
        Qt::QueuedConnection);
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    // No thread for the work: the time-out answers.
  }
}

}  // namespace movaro::runner
