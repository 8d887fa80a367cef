/*
 * Declares the values passed between the runtime and the platform tunnel layer: enums with channel
 * names, start requests, status reports, capability flags, platform events, directory paths,
 * preflight findings and pre-connect URL test messages. Every struct is a plain value with
 * defaulted equality, so any two instances compare member by member.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include "core/async/instant.h"
#include "core/model/app_preferences.h"
#include "core/model/connection.h"
#include "core/model/failure.h"
#include "core/model/network.h"

namespace movaro {

// The same words travel on the channel.
enum class TunnelState { disconnected, connecting, connected, disconnecting };
enum class PlatformKind { android, windows, macos, fake };
enum class PhysicalProbeSupport { none, whenDisconnected, always };
enum class VpnConsent { granted, notYet, unknown };
// The enumerator order here is the order of the name table in tunnel.cpp; the two must change
// together.
enum class HelperVerdict { ready, notInstalled, helperTooOld, quarantined, installFailed, noAnswer, stopped, appTooOld, unverified };

QString toName(TunnelState value);
QString toName(PlatformKind value);
QString toName(PhysicalProbeSupport value);
QString toName(VpnConsent value);
QString toName(HelperVerdict value);
std::optional<TunnelState> tunnelStateFromName(const QString& name);
std::optional<PlatformKind> platformKindFromName(const QString& name);
std::optional<PhysicalProbeSupport> physicalProbeSupportFromName(const QString& name);
std::optional<VpnConsent> vpnConsentFromName(const QString& name);
std::optional<HelperVerdict> helperVerdictFromName(const QString& name);

struct TunnelStartRequest {
  QString config{};
  // With only config set, a request is a user-started start over the tun method with no clock
  // offset.
  StartReason reason = StartReason::user;
  TunnelMethod method = TunnelMethod::tun;
  // Signed, so an offset can be ahead or behind; 0 is the default.
  std::int64_t clockOffsetMs = 0;

  friend bool operator==(const TunnelStartRequest&, const TunnelStartRequest&) = default;
};

// Another VPN holds the virtual interface.
struct ForeignTunnelNotice {
  QString message{};
  // None when there is nothing beyond the message.
  std::optional<QString> detail{};

  friend bool operator==(const ForeignTunnelNotice&, const ForeignTunnelNotice&) = default;
};

struct TunnelStatusReport {
  TunnelState state = TunnelState::disconnected;
  // DropVerdict::classify reads an optional failure like this one: none counts as an intentional
  // drop.
  std::optional<MovaroFailure> lastError{};
  // Defaults describe a disconnected tunnel with no error, start time, active tag, phase or
  // foreign tunnel.
  std::optional<Instant> connectedSince{};
  std::optional<QString> activeTag{};
  std::optional<QString> phase{};
  std::optional<ForeignTunnelNotice> foreignTunnel{};

  friend bool operator==(const TunnelStatusReport&, const TunnelStatusReport&) = default;
};

// What the platform supports; the runtime branches on this, never on the platform's name.
struct TunnelCapabilities {
  // By default the kind is fake, every feature flag is false and methods holds only tun, so
  // default capabilities offer nothing beyond a tun start.
  PlatformKind kind = PlatformKind::fake;
  bool supportsHotReload = false;
  bool supportsPreconnectUrlTest = false;
  bool supportsConnectedUrlTest = false;
  bool supportsNtpProbe = false;
  // Being a QSet, the list has no order and no duplicates.
  QSet<TunnelMethod> methods{TunnelMethod::tun};
  bool honoursClockOffset = false;
  bool supportsRestoreStore = false;
  // Defaults to none; the other two values say when probing is possible.
  PhysicalProbeSupport physicalProbe = PhysicalProbeSupport::none;
  bool supportsConnectedSingleUrlTest = false;

  friend bool operator==(const TunnelCapabilities&, const TunnelCapabilities&) = default;
};

struct NetworkChanged {
  NetworkSnapshot network{};
  friend bool operator==(const NetworkChanged&, const NetworkChanged&) = default;
};
struct DeviceWoke {
  friend bool operator==(const DeviceWoke&, const DeviceWoke&) = default;
};
struct SystemClockChanged {
  friend bool operator==(const SystemClockChanged&, const SystemClockChanged&) = default;
};
// The native side saw a tunnel state change; the runtime re-reads the status.
struct TunnelStateHint {
  friend bool operator==(const TunnelStateHint&, const TunnelStateHint&) = default;
};

using PlatformEvent = std::variant<NetworkChanged, DeviceWoke, SystemClockChanged, TunnelStateHint>;

// Absolute directory paths: state file and rule sets, diagnostic logs, exported file.
struct AppDirectories {
  QString support{};
  QString logs{};
  QString cache{};

  friend bool operator==(const AppDirectories&, const AppDirectories&) = default;
};

// What stands in the way of connecting. The default value is the neutral preflight.
struct TunnelPreflight {
  // Defaults to unknown, not notYet, so a default preflight makes no claim about VPN consent
  // either way.
  VpnConsent consent = VpnConsent::unknown;
  // An optional flag separates no finding (none) from an explicit false.
  std::optional<bool> otherVpn{};
  std::optional<HelperVerdict> helperVerdict{};
  std::optional<QString> helperCode{};
  std::optional<QString> installFailure{};
  std::optional<bool> coreMissing{};
  std::optional<QString> proxyPolicy{};
  std::optional<bool> noFreePort{};
  // These lists are empty in the neutral preflight, like every optional finding above being none.
  QStringList conflictingApps{};
  std::optional<bool> foreignSystemProxy{};
  QStringList otherTunnels{};
  std::optional<bool> forwarding{};
  std::optional<bool> deadProxy{};
  QStringList lines{};

  friend bool operator==(const TunnelPreflight&, const TunnelPreflight&) = default;
};

struct PreconnectUrlTestRequest {
  QString config{};
  bool cellular = false;
  // Optional here, unlike the plain 0 default of TunnelStartRequest.
  std::optional<std::int64_t> clockOffsetMs{};

  friend bool operator==(const PreconnectUrlTestRequest&, const PreconnectUrlTestRequest&) = default;
};

struct PreconnectUrlTestProgress {
  // Keyed by node tag, so each node has at most one result.
  QHash<QString, int> results{};  // node tag -> milliseconds; 0 or less for a node that failed
  // Defaults to true, so a default progress is a finished test with no results.
  bool done = true;

  friend bool operator==(const PreconnectUrlTestProgress&, const PreconnectUrlTestProgress&) = default;
};

}  // namespace movaro
