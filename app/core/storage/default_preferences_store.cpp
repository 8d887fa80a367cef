#include "core/storage/default_preferences_store.h"

#include <vector>

#include <QStringList>

#include "core/storage/key_value_store.h"

namespace movaro {
namespace {

const QString kTheme = QStringLiteral("movaro.theme");
const QString kMode = QStringLiteral("movaro.mode");
const QString kRuleSource = QStringLiteral("movaro.ruleSource");
const QString kAutomaticSelection = QStringLiteral("movaro.automaticSelection");
const QString kAutoConnect = QStringLiteral("movaro.autoConnect");
const QString kLaunchAtLogin = QStringLiteral("movaro.launchAtLogin");
const QString kKeepRunningOnClose = QStringLiteral("movaro.keepRunningOnClose");
const QString kConnectionMethod = QStringLiteral("movaro.connectionMethod");
const QString kAutoSelectFastestOnLaunch = QStringLiteral("movaro.autoSelectFastestOnLaunch");
const QString kAllowLocalNetwork = QStringLiteral("movaro.network.allowLocalNetwork");
const QString kLanguage = QStringLiteral("movaro.language");
const QString kNotificationsEnabled = QStringLiteral("movaro.notifications.enabled");

QString storedMode(RoutingMode mode) {
  return mode == RoutingMode::global ? QStringLiteral("global") : QStringLiteral("smart");
}

// The field under `key` in its stored form, for comparing what was asked with what reads back.
QString fieldOf(const AppPreferences& p, const QString& key) {
  const auto flag = [](bool on) { return on ? QStringLiteral("true") : QStringLiteral("false"); };
  if (key == kTheme) return toName(p.appearance);
  if (key == kMode) return storedMode(p.routingMode);
  if (key == kRuleSource) return toName(p.ruleSource);
  if (key == kAutomaticSelection) return flag(p.automaticSelection);
  if (key == kAutoConnect) return flag(p.autoConnect);
  if (key == kLaunchAtLogin) return flag(p.launchAtLogin);
  if (key == kKeepRunningOnClose) return flag(p.keepRunningOnClose);
  if (key == kConnectionMethod) return toName(p.tunnelMethod);
  if (key == kAutoSelectFastestOnLaunch) return flag(p.autoSelectFastestOnLaunch);
  if (key == kAllowLocalNetwork) return flag(p.allowLocalNetwork);
  if (key == kLanguage) return codeOf(p.language);
  if (key == kNotificationsEnabled) return flag(p.notificationsEnabled);
  return {};
}

}  // namespace

AppPreferences DefaultPreferencesStore::read() const {
  AppPreferences p;
  auto text = [this](const QString& key) { return store_.getString(key).value_or(QString()); };
  p.appearance = appearanceFromName(text(kTheme)).value_or(p.appearance);
  p.routingMode = text(kMode) == QStringLiteral("global") ? RoutingMode::global : RoutingMode::rule;
  p.ruleSource = userRuleSourceFromName(text(kRuleSource)).value_or(p.ruleSource);
  p.automaticSelection = store_.getBool(kAutomaticSelection).value_or(p.automaticSelection);
  p.autoConnect = store_.getBool(kAutoConnect).value_or(p.autoConnect);
  p.launchAtLogin = store_.getBool(kLaunchAtLogin).value_or(p.launchAtLogin);
  p.keepRunningOnClose = store_.getBool(kKeepRunningOnClose).value_or(p.keepRunningOnClose);
  p.tunnelMethod = tunnelMethodFromName(text(kConnectionMethod)).value_or(p.tunnelMethod);
  p.autoSelectFastestOnLaunch = store_.getBool(kAutoSelectFastestOnLaunch).value_or(p.autoSelectFastestOnLaunch);
  p.allowLocalNetwork = store_.getBool(kAllowLocalNetwork).value_or(p.allowLocalNetwork);
  p.language = appLanguageFromCode(text(kLanguage));
  p.notificationsEnabled = store_.getBool(kNotificationsEnabled).value_or(p.notificationsEnabled);
  return p;
}

std::optional<UnreadableStoreFile> DefaultPreferencesStore::unreadableAtOpen() const {
  return store_.unreadableAtOpen();
}

QCoro::Task<std::optional<StorageFailure>> DefaultPreferencesStore::write(AppPreferences next) {
  const AppPreferences stored = read();
  // Every write is started before any is awaited, so they run side by side.
  std::vector<QCoro::Task<>> writes;
  QStringList keys;
  auto put = [&](const QString& key, QCoro::Task<> write) {
    keys.append(key);
    writes.push_back(std::move(write));
  };
  auto flag = [&](bool AppPreferences::*field, const QString& key) {
    if (next.*field != stored.*field) put(key, store_.setBool(key, next.*field));
  };
  if (next.appearance != stored.appearance) put(kTheme, store_.setString(kTheme, toName(next.appearance)));
  if (next.routingMode != stored.routingMode) put(kMode, store_.setString(kMode, storedMode(next.routingMode)));
  if (next.ruleSource != stored.ruleSource) put(kRuleSource, store_.setString(kRuleSource, toName(next.ruleSource)));
  flag(&AppPreferences::automaticSelection, kAutomaticSelection);
  flag(&AppPreferences::autoConnect, kAutoConnect);
  flag(&AppPreferences::launchAtLogin, kLaunchAtLogin);
  flag(&AppPreferences::keepRunningOnClose, kKeepRunningOnClose);
  if (next.tunnelMethod != stored.tunnelMethod) {
    put(kConnectionMethod, store_.setString(kConnectionMethod, toName(next.tunnelMethod)));
  }
  flag(&AppPreferences::autoSelectFastestOnLaunch, kAutoSelectFastestOnLaunch);
  flag(&AppPreferences::allowLocalNetwork, kAllowLocalNetwork);
  if (next.language != stored.language) {
    put(kLanguage, next.language == AppLanguage::system ? store_.remove(kLanguage)
                                                        : store_.setString(kLanguage, codeOf(next.language)));
  }
  flag(&AppPreferences::notificationsEnabled, kNotificationsEnabled);
  for (auto& w : writes) co_await std::move(w);

  // Told as saved only when the store reads back what was asked.
  const AppPreferences now = read();
  for (const QString& key : std::as_const(keys)) {
    if (fieldOf(now, key) == fieldOf(next, key)) continue;
    co_return store_.writeFailure(key).value_or(
        StorageFailure{StorageFailureKind::other, QStringLiteral("not stored: ") + key});
  }
  co_return std::nullopt;
}

}  // namespace movaro
