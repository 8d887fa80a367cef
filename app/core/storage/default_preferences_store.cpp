#include "core/storage/default_preferences_store.h"

#include <array>
#include <variant>
#include <vector>

#include "core/storage/key_value_store.h"

namespace movaro {
namespace {

// A field's stored form: a bool or a text; none where the value is kept by leaving the key out.
using Stored = std::variant<std::monostate, bool, QString>;

// One key of the settings: read, written and compared back through this entry alone, so that no
// key can be written without being checked.
struct Field {
  const char* key;
  bool flag;  // stored as a bool, else as a text
  Stored (*of)(const AppPreferences&);
  // Takes what the store holds (none when absent or of another type).
  void (*take)(AppPreferences&, const Stored&);
};

QString textOf(const Stored& stored) {
  const QString* text = std::get_if<QString>(&stored);
  return text ? *text : QString();
}

template <bool AppPreferences::*member>
constexpr Field flag(const char* key) {
  return Field{key, true, [](const AppPreferences& p) -> Stored { return p.*member; },
               [](AppPreferences& p, const Stored& stored) {
                 if (const bool* on = std::get_if<bool>(&stored)) p.*member = *on;
               }};
}

const std::array<Field, 12>& fields() {
  static const std::array<Field, 12> table{{
      {"movaro.theme", false, [](const AppPreferences& p) -> Stored { return toName(p.appearance); },
       [](AppPreferences& p, const Stored& s) { p.appearance = appearanceFromName(textOf(s)).value_or(p.appearance); }},
      {"movaro.mode", false,
       [](const AppPreferences& p) -> Stored {
         return p.routingMode == RoutingMode::global ? QStringLiteral("global") : QStringLiteral("smart");
       },
       [](AppPreferences& p, const Stored& s) {
         p.routingMode = textOf(s) == QStringLiteral("global") ? RoutingMode::global : RoutingMode::rule;
       }},
      {"movaro.ruleSource", false, [](const AppPreferences& p) -> Stored { return toName(p.ruleSource); },
       [](AppPreferences& p, const Stored& s) {
         p.ruleSource = userRuleSourceFromName(textOf(s)).value_or(p.ruleSource);
       }},
      flag<&AppPreferences::automaticSelection>("movaro.automaticSelection"),
      flag<&AppPreferences::autoConnect>("movaro.autoConnect"),
      flag<&AppPreferences::launchAtLogin>("movaro.launchAtLogin"),
      flag<&AppPreferences::keepRunningOnClose>("movaro.keepRunningOnClose"),
      {"movaro.connectionMethod", false, [](const AppPreferences& p) -> Stored { return toName(p.tunnelMethod); },
       [](AppPreferences& p, const Stored& s) {
         p.tunnelMethod = tunnelMethodFromName(textOf(s)).value_or(p.tunnelMethod);
       }},
      flag<&AppPreferences::autoSelectFastestOnLaunch>("movaro.autoSelectFastestOnLaunch"),
      flag<&AppPreferences::allowLocalNetwork>("movaro.network.allowLocalNetwork"),
      {"movaro.language", false,
       [](const AppPreferences& p) -> Stored {
         if (p.language == AppLanguage::system) return std::monostate();
         return codeOf(p.language);
       },
       [](AppPreferences& p, const Stored& s) { p.language = appLanguageFromCode(textOf(s)); }},
      flag<&AppPreferences::notificationsEnabled>("movaro.notifications.enabled"),
  }};
  return table;
}

}  // namespace

AppPreferences DefaultPreferencesStore::read() const {
  AppPreferences p;
  for (const Field& field : fields()) {
    const QString key = QString::fromLatin1(field.key);
    Stored stored;
    if (field.flag) {
      if (const auto on = store_.getBool(key)) stored = *on;
    } else if (auto text = store_.getString(key)) {
      stored = std::move(*text);
    }
    field.take(p, stored);
  }
  return p;
}

std::optional<UnreadableStoreFile> DefaultPreferencesStore::unreadableAtOpen() const {
  return store_.unreadableAtOpen();
}

QCoro::Task<std::optional<StorageFailure>> DefaultPreferencesStore::write(AppPreferences next) {
  const AppPreferences stored = read();
  // Every write is started before any is awaited, so they run side by side.
  std::vector<QCoro::Task<>> writes;
  std::vector<const Field*> written;
  for (const Field& field : fields()) {
    const Stored value = field.of(next);
    if (value == field.of(stored)) continue;
    const QString key = QString::fromLatin1(field.key);
    written.push_back(&field);
    if (const bool* on = std::get_if<bool>(&value)) {
      writes.push_back(store_.setBool(key, *on));
    } else if (const QString* text = std::get_if<QString>(&value)) {
      writes.push_back(store_.setString(key, *text));
    } else {
      writes.push_back(store_.remove(key));
    }
  }
  for (auto& w : writes) co_await std::move(w);

  // Told as saved only when the store reads back what was asked.
  const AppPreferences now = read();
  for (const Field* field : written) {
    if (field->of(now) == field->of(next)) continue;
    const QString key = QString::fromLatin1(field->key);
    co_return store_.writeFailure(key).value_or(
        StorageFailure{StorageFailureKind::other, QStringLiteral("not stored: ") + key});
  }
  co_return std::nullopt;
}

}  // namespace movaro
