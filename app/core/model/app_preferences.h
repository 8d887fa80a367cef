#pragma once

#include <cstddef>
#include <optional>

#include <QString>

#include "core/model/app_language.h"

namespace movaro {

enum class Appearance { system, light, dark };
enum class RoutingMode { rule, global };
enum class UserRuleSource { system, custom };
enum class TunnelMethod { tun, quick };
enum class StateLoadStatus { ok, unreadable, unavailable };

QString toName(Appearance value);
QString toName(RoutingMode value);
QString toName(UserRuleSource value);
QString toName(TunnelMethod value);
QString toName(StateLoadStatus value);
std::optional<Appearance> appearanceFromName(const QString& name);
std::optional<RoutingMode> routingModeFromName(const QString& name);
std::optional<UserRuleSource> userRuleSourceFromName(const QString& name);
std::optional<TunnelMethod> tunnelMethodFromName(const QString& name);
std::optional<StateLoadStatus> stateLoadStatusFromName(const QString& name);

// The word the engine's controller takes for the mode.
QString kernelNameOf(RoutingMode mode);

// The user's settings; the defaults are those applied when a key is absent. Change a copy field
// by field: `autoSelectFastestOnLaunch` and `allowLocalNetwork` only ever come from the store.
struct AppPreferences {
  Appearance appearance = Appearance::system;
  RoutingMode routingMode = RoutingMode::rule;
  UserRuleSource ruleSource = UserRuleSource::system;
  bool automaticSelection = true;
  bool autoConnect = false;
  bool launchAtLogin = false;
  bool keepRunningOnClose = true;
  TunnelMethod tunnelMethod = TunnelMethod::quick;
  bool autoSelectFastestOnLaunch = true;
  bool allowLocalNetwork = true;
  AppLanguage language = AppLanguage::system;
  bool notificationsEnabled = false;

  friend bool operator==(const AppPreferences&, const AppPreferences&) = default;
};

std::size_t qHash(TunnelMethod value, std::size_t seed = 0) noexcept;
std::size_t qHash(const AppPreferences& value, std::size_t seed = 0) noexcept;

}  // namespace movaro

// StateLoadResult carries the persisted state; kept beside its status for the store's users.
#include "core/model/state_load_result.h"
