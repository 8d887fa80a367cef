/*
 * Converts the preference enums to and from their stored names through enum_names, each with its
 * own name table, and hashes AppPreferences field by field.
 */
#include "core/model/app_preferences.h"

#include <array>

#include "core/model/enum_names.h"
#include "core/model/hashing.h"

namespace movaro {

namespace {
// Each table lists the names in the same order as its enum's values, and these names are the
// stored form of the values.
constexpr std::array<const char*, 3> kAppearance = {"system", "light", "dark"};
constexpr std::array<const char*, 2> kRoutingMode = {"rule", "global"};
constexpr std::array<const char*, 2> kRuleSource = {"system", "custom"};
constexpr std::array<const char*, 2> kTunnelMethod = {"tun", "quick"};
constexpr std::array<const char*, 3> kStateLoad = {"ok", "unreadable", "unavailable"};
}  // namespace

QString toName(Appearance value) { return enum_names::nameOf(kAppearance, value); }
QString toName(RoutingMode value) { return enum_names::nameOf(kRoutingMode, value); }
QString toName(UserRuleSource value) { return enum_names::nameOf(kRuleSource, value); }
QString toName(TunnelMethod value) { return enum_names::nameOf(kTunnelMethod, value); }
QString toName(StateLoadStatus value) { return enum_names::nameOf(kStateLoad, value); }

std::optional<Appearance> appearanceFromName(const QString& name) {
  return enum_names::valueOf<Appearance>(kAppearance, name);
}
std::optional<RoutingMode> routingModeFromName(const QString& name) {
  return enum_names::valueOf<RoutingMode>(kRoutingMode, name);
}
std::optional<UserRuleSource> userRuleSourceFromName(const QString& name) {
  return enum_names::valueOf<UserRuleSource>(kRuleSource, name);
}
std::optional<TunnelMethod> tunnelMethodFromName(const QString& name) {
  return enum_names::valueOf<TunnelMethod>(kTunnelMethod, name);
}
std::optional<StateLoadStatus> stateLoadStatusFromName(const QString& name) {
  return enum_names::valueOf<StateLoadStatus>(kStateLoad, name);
}

// Spelled out rather than taken from toName, so the controller word stays separate from the stored
// name. Any mode but global yields "rule".
QString kernelNameOf(RoutingMode mode) {
  return mode == RoutingMode::global ? QStringLiteral("global") : QStringLiteral("rule");
}

// Hashes the enumerator's int value with the given seed, so tun and quick hash like 0 and 1.
std::size_t qHash(TunnelMethod value, std::size_t seed) noexcept {
  return ::qHash(static_cast<int>(value), seed);
}

// Hashes all twelve fields, each of which the defaulted operator== also compares, so equal
// preferences always hash alike.
std::size_t qHash(const AppPreferences& v, std::size_t seed) noexcept {
  return hashing::combine(seed, v.appearance, v.routingMode, v.ruleSource, v.automaticSelection,
                          v.autoConnect, v.launchAtLogin, v.keepRunningOnClose, v.tunnelMethod,
                          v.autoSelectFastestOnLaunch, v.allowLocalNetwork, v.language,
                          v.notificationsEnabled);
}

}  // namespace movaro
