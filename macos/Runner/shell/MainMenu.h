#pragma once

#include <functional>
#include <optional>

#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QString>

#include "MovaroDefaults.h"

class QAction;
class QWidget;

namespace movaro::runner {

// The application's standard main menu in a QMenuBar. Every item carries the name of the macOS
// action it sends (property "macAction"), the Find items also their text-finder tag ("macTag");
// the Services and Help menus are known by identity. What Qt can do here works (editing, the
// window items, about, settings, quit); the rest is disabled.
class MainMenu {
 public:
  static constexpr const char* actionProperty = "macAction";
  static constexpr const char* tagProperty = "macTag";

  struct Hooks {
    std::function<void()> openSettings;
    std::function<void()> quit;
    // Empty: a standard about box.
    std::function<void()> about;
    // The window the window items act on; empty: the active window.
    std::function<QWidget*()> window;
  };

  // Fills `bar`, which must outlive this object.
  MainMenu(QMenuBar& bar, Hooks hooks);

  QMenuBar& bar() const { return *bar_; }
  QMenu* servicesMenu() const { return services_; }
  QMenu* helpMenu() const { return help_; }

  // The item that sends the action (and, for the Find items, has the tag); none when absent.
  QAction* item(const QString& action, std::optional<int> tag = std::nullopt) const;

 private:
  QWidget* targetWindow() const;

  QPointer<QMenuBar> bar_;
  Hooks hooks_;
  QPointer<QMenu> services_;
  QPointer<QMenu> help_;
};

// Puts App's titles ("menu." + key) on the main menu's items, found by the action they send, by
// tag within the Find submenu, and by the actions a submenu contains for the submenus.
namespace MainMenuLocalizer {

void apply(const Labels& labels, const MainMenu* menu);
// The submenu's key: "services" and "help" by identity, else by the first item whose action
// names one.
std::optional<QString> submenuKey(const QMenu& submenu, const MainMenu& app);

}  // namespace MainMenuLocalizer

}  // namespace movaro::runner
