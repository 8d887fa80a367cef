/*
 * Maps the reload trigger, clock source and latency round kind enums to their names through shared
 * name tables. Triggers and sources can also be read back from a name into an optional value;
 * round kinds have no reverse lookup.
 */
#include <array>

#include "core/contracts/runtime/clock_calibrator.h"
#include "core/contracts/runtime/connection_service.h"
#include "core/contracts/runtime/latency_service.h"
#include "core/model/enum_names.h"

namespace movaro {

namespace {
// Each table lists its names in the order its enum declares the values.
constexpr std::array<const char*, 3> kReloadTriggerNames{"subscriptionsChanged", "rulesChanged", "tunnelCameUp"};
constexpr std::array<const char*, 2> kClockSourceNames{"ntp", "httpDate"};
constexpr std::array<const char*, 2> kLatencyRoundKindNames{"preconnect", "viaTunnel"};
}  // namespace

QString toName(ReloadTrigger value) { return enum_names::nameOf(kReloadTriggerNames, value); }
std::optional<ReloadTrigger> reloadTriggerFromName(const QString& name) {
  return enum_names::valueOf<ReloadTrigger>(kReloadTriggerNames, name);
}

QString toName(ClockSource value) { return enum_names::nameOf(kClockSourceNames, value); }
std::optional<ClockSource> clockSourceFromName(const QString& name) {
  return enum_names::valueOf<ClockSource>(kClockSourceNames, name);
}

QString toName(LatencyRoundKind value) { return enum_names::nameOf(kLatencyRoundKindNames, value); }

}  // namespace movaro
