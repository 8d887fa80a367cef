#pragma once

#include <exception>
#include <optional>
#include <stdexcept>

#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>

#include <nlohmann/json_fwd.hpp>

#include "core/async/instant.h"
#include "core/config/kernel_config_constants.h"
#include "core/model/app_preferences.h"
#include "core/model/connection.h"
#include "core/model/connection_check.h"
#include "core/model/failure.h"
#include "core/model/network.h"
#include "core/model/physical_probe.h"
#include "core/model/tunnel.h"
#include "core/contracts/runtime/clock_calibrator.h"
#include "core/runtime/connection_check_types.h"

namespace movaro {

class LocalCalendar;

// One row of the check's template table.
struct CheckTemplate {
  CheckRowState state = CheckRowState::passed;
  int priority = 0;
  QString detail{};
  std::optional<QString> advice{};
  std::optional<QString> compactDetail{};
};

// Raised by `row` for a code outside the table.
class CheckCodeError : public std::invalid_argument {
 public:
  explicit CheckCodeError(const QString& code);
  const QString& name() const { return name_; }
  const QString& value() const { return value_; }

 private:
  QString name_;
  QString value_;
};

// Values for the placeholders of a template: "{name}", "{ms}", "{alt}", "{n}", "{gb}", "{date}".
using CheckArgs = QMap<QString, QString>;

// The pure rules of the connection check: which row each set of facts gives, with its Chinese
// texts, and the small decisions the checker needs. The texts are fixed character for character:
// the interface translates them through the core-text table.
class ConnectionCheckRules {
 public:
  static const QMap<QString, CheckTemplate>& templates();
  // Throws CheckCodeError for an unknown code. A placeholder without an argument stays as it is.
  static CheckRow row(const QString& code, const std::optional<QString>& advice = std::nullopt,
                      const CheckArgs& args = {}, const std::optional<QString>& detail = std::nullopt);

  static CheckPhase checkPhaseOf(const ConnectionSnapshot& snapshot);
  static std::optional<FailureCode> lastFailureOf(const ConnectionSnapshot& snapshot);
  static std::optional<CheckSlot> failureSlot(FailureCode code);

  static CheckRow localNetworkRow(PlatformKind kind, const std::optional<PhysicalProbeResult>& result,
                                  const std::optional<NetworkSnapshot>& snapshot,
                                  const KernelConfigConstants& constants = KernelConfigConstants::standard());
  static CheckRow subscriptionRow(const CheckSubscriptionFacts& facts, Instant now,
                                  const std::optional<SubscriptionProbeOutcome>& outcome,
                                  const LocalCalendar& calendar);
  static bool shouldProbeSubscription(const CheckSubscriptionFacts& facts, bool probeStarted, bool escalate,
                                      const std::optional<FailureCode>& lastFailure, bool localFailed, Instant now,
                                      CheckPhase phase);
  // None for a cancellation.
  static std::optional<SubscriptionProbeOutcome> probeOutcomeOfError(const std::exception_ptr& error);
  // The target, then up to two more nodes of its subscription and the rest from others: at most 5.
  static QStringList pickCandidates(const CheckLineFacts& facts);

  struct LineRowOptions {
    bool certificateDateSeen = false;
    std::optional<ClockReading> clock{};
    bool localNetworkPassed = true;
    std::optional<LineMeasurement> measurement{};
    std::optional<bool> targetTimeSensitive{};
  };
  static CheckRow lineRow(const CheckLineFacts& facts, bool localFailed, CheckPhase phase,
                          const LineRowOptions& options);
  static CheckRow proxyBusyRow(CheckPhase phase);
  static CheckRow proxyConnectedRow(const QStringList& conflictingApps, AccessOutcome domestic,
                                    const std::optional<QString>& localAdvice, AccessOutcome overseas,
                                    const std::optional<bool>& localOk, bool systemProxyTaken);
  static CheckRow preflightRow(const TunnelPreflight& preflight, const std::optional<FailureCode>& lastFailure,
                               const std::optional<QString>& failureText, TunnelMethod method, PlatformKind kind);

  // The probe over the physical interface: DNS and plain HTTP of the captive-portal page, TCP to
  // the two mainland DNS-over-HTTPS resolvers and the IPv6 resolver.
  static PhysicalProbeRequest physicalProbeRequest(
      const KernelConfigConstants& constants = KernelConfigConstants::standard());
  static bool isTimeSensitiveOutbound(const nlohmann::json& outbound);

  // The helper's texts by key; the key must exist.
  static QString windowsText(const QString& key);
  static QString windowsOtherVpnTunnel(const QString& where);
  static QString windowsOtherVpnQuick(const QString& where);

  // Local date "Y-MM-DD"; whole local calendar days from b's date to a's; GiB with one decimal.
  static QString formatDate(Instant t, const LocalCalendar& calendar);
  static int calendarDaysUntil(Instant a, Instant b, const LocalCalendar& calendar);
  static QString gigabytes(std::int64_t bytes);
};

}  // namespace movaro
