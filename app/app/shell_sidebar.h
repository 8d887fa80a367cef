#pragma once

#include <functional>

#include <QAbstractButton>
#include <QWidget>

#include "models/movaro_models.h"
#include "ui/thin_scroll_bar.h"

class QScrollArea;
class QScrollBar;

namespace movaro {

class MovaroController;
class MovaroFitLabel;
class MovaroText;
struct MovaroColors;

// A button of the sidebar: an icon and a label that shrinks to fit; accent on a tinted
// background when selected. Announced as a button with its label and selected state.
class SidebarButton : public QAbstractButton {
  Q_OBJECT

 public:
  enum class Icon { home, subscriptions, settings, rules, check, menuBar };

  SidebarButton(Icon icon, QWidget* parent = nullptr);
  void setLabel(const QString& label);
  QString label() const;
  bool isSelected() const { return selected_; }
  // Focused while the keyboard leads: the ring is drawn.
  bool showsFocusRing() const;
  void setSelected(bool selected);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void placeLabel();

  Icon icon_;
  bool selected_ = false;
  MovaroFitLabel* label_;
};

// The status row at the foot of the sidebar: a dot, the status and the current server.
class SidebarStatus : public QAbstractButton {
  Q_OBJECT

 public:
  explicit SidebarStatus(QWidget* parent = nullptr);
  void set(const QColor& dot, const QString& status, const QString& server);
  MovaroText* statusText() const { return status_; }
  MovaroText* serverText() const { return server_; }
  QColor dotColour() const { return dot_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QColor dot_;
  MovaroText* status_;
  MovaroText* server_;
};

// The navigation column: header, page buttons, tools, status and the menu-bar button. The
// shell shows one beside the page or one inside the drawer.
class ShellSidebar : public QWidget {
  Q_OBJECT

 public:
  struct Actions {
    std::function<void(MovaroPage)> navigate;
    std::function<void()> openRules;
    std::function<void()> openCheck;
    std::function<void()> openStatus;
    std::function<void()> openMenuBar;
  };

  ShellSidebar(MovaroController& controller, Actions actions, bool drawer, QWidget* parent = nullptr);
  // Reads the controller and the catalogue again.
  void refresh();

  SidebarButton* navButton(MovaroPage page) const;
  SidebarButton* rulesButton() const { return rules_; }
  SidebarButton* checkButton() const { return check_; }
  SidebarStatus* statusRow() const { return status_; }
  SidebarButton* menuBarButton() const { return menuBar_; }
  MovaroText* toolsLabel() const { return tools_; }
  MovaroText* brandLine() const { return brand_; }
  MovaroText* shortNameLine() const { return shortName_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  MovaroController& controller_;
  Actions actions_;
  bool drawer_;
  QScrollArea* scroll_;
  MovaroText* brand_;
  MovaroText* shortName_;
  SidebarButton* home_;
  SidebarButton* subscriptions_;
  SidebarButton* settings_;
  MovaroText* tools_;
  SidebarButton* rules_;
  SidebarButton* check_;
  SidebarStatus* status_;
  SidebarButton* menuBar_;
};
// Installs the accessibility of the sidebar's own widgets once per process.
void ensureShellAccessibility();

}  // namespace movaro
