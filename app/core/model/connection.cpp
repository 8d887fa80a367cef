/*
 * Gives each connection enum a text name and maps names back, and renders connection incidents as
 * log text. Each name table is indexed by the enum's underlying value through enum_names, so its
 * entries must follow the enum's declaration order. An out-of-range value names as an empty
 * string, and an unknown or differently cased name parses to nullopt.
 */
#include "core/model/connection.h"

#include <array>

#include "core/model/enum_names.h"

namespace movaro {

namespace {
constexpr std::array<const char*, 4> kPhases = {"off", "connecting", "on", "disconnecting"};
constexpr std::array<const char*, 3> kHints = {"kernelFatal", "helperExited", "dropped"};
constexpr std::array<const char*, 3> kStartReasons = {"user", "autoReconnect", "autoConnectOnLaunch"};
constexpr std::array<const char*, 4> kStopReasons = {"user", "removingSubscription", "switchingMethod",
                                                     "reconnecting"};

// There is one overload per ConnectionIncident alternative, so std::visit in toString stops
// compiling if an alternative is added without its text.
struct IncidentText {
  QString operator()(const TunnelDroppedIncident& i) const {
    // Only the dropped incident carries data, and its hint appears by name: helperExited gives
    // "TunnelDroppedIncident(helperExited)".
    return QStringLiteral("TunnelDroppedIncident(") + toName(i.hint) + u')';
  }
  QString operator()(const TunnelCameUpIncident&) const { return QStringLiteral("TunnelCameUpIncident()"); }
  QString operator()(const ReconnectPausedIncident&) const { return QStringLiteral("ReconnectPausedIncident()"); }
  QString operator()(const UserStoppedIncident&) const { return QStringLiteral("UserStoppedIncident()"); }
};
}  // namespace

QString toName(ConnectionLayerPhase value) { return enum_names::nameOf(kPhases, value); }
QString toName(DropKindHint value) { return enum_names::nameOf(kHints, value); }
QString toName(StartReason value) { return enum_names::nameOf(kStartReasons, value); }
QString toName(StopReason value) { return enum_names::nameOf(kStopReasons, value); }
std::optional<ConnectionLayerPhase> connectionLayerPhaseFromName(const QString& name) {
  return enum_names::valueOf<ConnectionLayerPhase>(kPhases, name);
}
std::optional<DropKindHint> dropKindHintFromName(const QString& name) {
  return enum_names::valueOf<DropKindHint>(kHints, name);
}
std::optional<StartReason> startReasonFromName(const QString& name) {
  return enum_names::valueOf<StartReason>(kStartReasons, name);
}
std::optional<StopReason> stopReasonFromName(const QString& name) {
  return enum_names::valueOf<StopReason>(kStopReasons, name);
}

QString toString(const ConnectionIncident& incident) { return std::visit(IncidentText{}, incident); }

}  // namespace movaro
