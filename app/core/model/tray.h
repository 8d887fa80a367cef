#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <variant>

#include <QList>
#include <QString>

namespace movaro {

// Its value name is the page name of the engine's open-page event.
enum class TrayPage { home, subscriptions, settings };
enum class TrayConnStatus { running, starting, stopped, stopping };

QString toName(TrayPage value);
QString toName(TrayConnStatus value);
std::optional<TrayPage> trayPageFromName(const QString& name);
std::optional<TrayConnStatus> trayConnStatusFromName(const QString& name);

// Commands from the menu bar.
struct TrayToggle {
  friend bool operator==(const TrayToggle&, const TrayToggle&) = default;
};
struct TrayOpen {
  TrayPage page = TrayPage::home;
  friend bool operator==(const TrayOpen&, const TrayOpen&) = default;
};
using TrayCommand = std::variant<TrayToggle, TrayOpen>;

struct TrayModel {
  TrayConnStatus connStatus = TrayConnStatus::stopped;
  bool canConnect = false;  // a node to connect to exists
  QString node{};             // display name of the node, "" when none

  friend bool operator==(const TrayModel&, const TrayModel&) = default;
};

std::size_t qHash(const TrayModel& value, std::size_t seed = 0) noexcept;

// A map of text to text that keeps its insertion order; setting an existing key replaces its
// value in place.
using OrderedTextMap = QList<std::pair<QString, QString>>;

// Localized texts of the menu-bar item and the main menu. Equal when their wire maps are.
struct TrayLabels {
  QString connect{};
  QString disconnect{};
  QString open{};
  QString subscriptions{};
  QString settings{};
  QString quit{};
  QString tooltip{};
  QString statusRunning{};
  QString statusStarting{};
  QString statusStopping{};
  QString statusStopped{};
  QString statusUnknown{};
  QString disconnectFailed{};
  QString closeHintTitle{};
  QString closeHintBody{};
  QString helperInstallPrompt{};
  OrderedTextMap menu{};  // main-menu item id -> label

  // The sixteen texts under their own names, then "menu." + id for every menu entry.
  OrderedTextMap toWire() const;

  friend bool operator==(const TrayLabels& a, const TrayLabels& b);
};

// Unordered over the wire map's entries.
std::size_t qHash(const TrayLabels& value, std::size_t seed = 0) noexcept;

}  // namespace movaro
