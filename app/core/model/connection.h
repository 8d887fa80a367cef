#pragma once

#include <optional>
#include <variant>

#include <QString>

#include "core/async/instant.h"
#include "core/model/app_preferences.h"
#include "core/model/failure.h"

namespace movaro {

// Readers compare by index and order.
enum class ConnectionLayerPhase { off = 0, connecting = 1, on = 2, disconnecting = 3 };

enum class DropKindHint { kernelFatal, helperExited, dropped };
// The names travel on the tunnel channel as the start and stop reasons.
enum class StartReason { user, autoReconnect, autoConnectOnLaunch };
enum class StopReason { user, removingSubscription, switchingMethod, reconnecting };

QString toName(ConnectionLayerPhase value);
QString toName(DropKindHint value);
QString toName(StartReason value);
QString toName(StopReason value);
std::optional<ConnectionLayerPhase> connectionLayerPhaseFromName(const QString& name);
std::optional<DropKindHint> dropKindHintFromName(const QString& name);
std::optional<StartReason> startReasonFromName(const QString& name);
std::optional<StopReason> stopReasonFromName(const QString& name);

// An automatic reconnect waiting for its timer.
struct ReconnectWait {
  int attempt = 1;  // within its episode, from 1
  Instant dueAt{};

  friend bool operator==(const ReconnectWait&, const ReconnectWait&) = default;
};

// One state of the connection service.
struct ConnectionSnapshot {
  ConnectionLayerPhase phase = ConnectionLayerPhase::off;
  bool busy = false;
  std::optional<MovaroFailure> failure{};
  std::optional<QString> note{};
  std::optional<Instant> connectedSince{};
  std::optional<QString> activeTag{};
  RoutingMode routingMode = RoutingMode::rule;
  std::optional<ReconnectWait> reconnectWait{};

  friend bool operator==(const ConnectionSnapshot&, const ConnectionSnapshot&) = default;
};

struct TunnelDroppedIncident {
  DropKindHint hint = DropKindHint::dropped;
  friend bool operator==(const TunnelDroppedIncident&, const TunnelDroppedIncident&) = default;
};
struct TunnelCameUpIncident {
  friend bool operator==(const TunnelCameUpIncident&, const TunnelCameUpIncident&) = default;
};
struct ReconnectPausedIncident {
  friend bool operator==(const ReconnectPausedIncident&, const ReconnectPausedIncident&) = default;
};
struct UserStoppedIncident {
  friend bool operator==(const UserStoppedIncident&, const UserStoppedIncident&) = default;
};

using ConnectionIncident =
    std::variant<TunnelDroppedIncident, TunnelCameUpIncident, ReconnectPausedIncident, UserStoppedIncident>;

// The text form used in log lines, e.g. "TunnelDroppedIncident(dropped)".
QString toString(const ConnectionIncident& incident);

}  // namespace movaro
