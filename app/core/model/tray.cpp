/*
 * Maps tray pages and connection statuses to and from their wire names, and flattens TrayLabels
 * into an ordered key/text map. Equality and hashing of labels both work on that map, not on the
 * fields, so two labels with the same entries in a different menu order compare and hash alike.
 */
#include "core/model/tray.h"

#include <array>

#include <QHash>

#include "core/model/enum_names.h"
#include "core/model/hashing.h"

namespace movaro {

namespace {

// The names are listed in the same order as the TrayPage and TrayConnStatus enumerators they name.
constexpr std::array<const char*, 3> kPages = {"home", "subscriptions", "settings"};
constexpr std::array<const char*, 4> kStatuses = {"running", "starting", "stopped", "stopping"};

// A linear search keeps the first position of a key; a second "menu.x" with another label
// overwrites the earlier value instead of adding a row.
void setEntry(OrderedTextMap& map, const QString& key, const QString& value) {
  for (auto& entry : map) {
    if (entry.first == key) {
      entry.second = value;
      return;
    }
  }
  map.append({key, value});
}

}  // namespace

QString toName(TrayPage value) { return enum_names::nameOf(kPages, value); }
QString toName(TrayConnStatus value) { return enum_names::nameOf(kStatuses, value); }
std::optional<TrayPage> trayPageFromName(const QString& name) { return enum_names::valueOf<TrayPage>(kPages, name); }
std::optional<TrayConnStatus> trayConnStatusFromName(const QString& name) {
  return enum_names::valueOf<TrayConnStatus>(kStatuses, name);
}

std::size_t qHash(const TrayModel& value, std::size_t seed) noexcept {
  return hashing::combine(seed, value.connStatus, value.canConnect, value.node);
}

OrderedTextMap TrayLabels::toWire() const {
  OrderedTextMap wire = {
      {QStringLiteral("connect"), connect},
      {QStringLiteral("disconnect"), disconnect},
      {QStringLiteral("open"), open},
      {QStringLiteral("subscriptions"), subscriptions},
      {QStringLiteral("settings"), settings},
      {QStringLiteral("quit"), quit},
      {QStringLiteral("tooltip"), tooltip},
      {QStringLiteral("statusRunning"), statusRunning},
      {QStringLiteral("statusStarting"), statusStarting},
      {QStringLiteral("statusStopping"), statusStopping},
      {QStringLiteral("statusStopped"), statusStopped},
      {QStringLiteral("statusUnknown"), statusUnknown},
      {QStringLiteral("disconnectFailed"), disconnectFailed},
      {QStringLiteral("closeHintTitle"), closeHintTitle},
      {QStringLiteral("closeHintBody"), closeHintBody},
      {QStringLiteral("helperInstallPrompt"), helperInstallPrompt},
  };
  // No fixed key starts with "menu.", so menu ids never overwrite a fixed text; only repeated menu
  // ids collapse, to the last label.
  for (const auto& [id, label] : menu) setEntry(wire, QStringLiteral("menu.") + id, label);
  return wire;
}

bool operator==(const TrayLabels& a, const TrayLabels& b) {
  const OrderedTextMap left = a.toWire();
  const OrderedTextMap right = b.toWire();
  // toWire keys are unique, so equal sizes plus every left key found with the same value on the
  // right proves the maps hold the same entries.
  if (left.size() != right.size()) return false;
  QHash<QString, QString> rightByKey;
  for (const auto& [key, value] : right) rightByKey.insert(key, value);
  for (const auto& [key, value] : left) {
    const auto it = rightByKey.constFind(key);
    if (it == rightByKey.constEnd() || *it != value) return false;
  }
  return true;
}

std::size_t qHash(const TrayLabels& value, std::size_t seed) noexcept {
  std::size_t sum = 0;
  // Summing per-entry hashes makes the result independent of entry order, which matches
  // operator==; the seed is mixed in only once, at the end.
  for (const auto& [key, text] : value.toWire()) sum += hashing::combine(0, key, text);
  return ::qHash(sum, seed);
}

}  // namespace movaro
