#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include "core/async/registration.h"
#include "core/async/timer.h"
#include "models/movaro_models.h"
#include "state/app_lifecycle.h"
#include "ui/coalesced_call.h"
#include "ui/layout_profile.h"

class QScrollArea;

namespace movaro {

class MovaroController;
class MovaroFitLabel;
class MovaroSheet;
class MovaroText;
class Scheduler;
class Subscription;
class WindowControl;
class WindowLifecycle;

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
  void setSelected(bool selected);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;

 private:
  void placeLabel();

  Icon icon_;
  bool selected_ = false;
  bool keyboardFocus_ = false;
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

// One of the three round stand-ins for the system's window buttons in the frameless window.
class WindowButton : public QAbstractButton {
  Q_OBJECT

 public:
  enum class Kind { close, minimize, zoom };
  WindowButton(Kind kind, QWidget* parent = nullptr);
  Kind kind() const { return kind_; }
  QSize sizeHint() const override { return {14, 14}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  Kind kind_;
};

// The 44 px bar at the top of the frameless window: room for the window buttons on both sides,
// the menu button when there is no persistent sidebar, the application name centred. Dragging
// it moves the window.
class DesktopTitleBar : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kHeight = 44;
  // Room for the three window buttons, kept on both sides so that the name stays centred.
  static constexpr int kButtonRoom = 78;

  DesktopTitleBar(WindowControl& window, std::function<void()> openDrawer, QWidget* parent = nullptr);
  // Always a native desktop window in this program.
  static bool nativeDesktop() { return true; }

  void setProfile(const LayoutProfile& profile);
  // The application name and the menu button's tooltip.
  void setTexts(const QString& title, const QString& menuTooltip);
  QAbstractButton* menuButton() const { return menu_; }
  WindowButton* windowButton(WindowButton::Kind kind) const;
  MovaroText* titleText() const { return title_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void place();
  void zoom();

  WindowControl& window_;
  LayoutProfile profile_;
  QAbstractButton* menu_;
  WindowButton* close_;
  WindowButton* minimize_;
  WindowButton* zoom_;
  MovaroText* title_;
  std::optional<QPoint> pressGlobal_;
  QPoint pressWindow_;
  bool dragging_ = false;
  bool movingByHand_ = false;
};

// The drawer over the window below 680 px: a barrier and the sidebar at the left edge.
class ShellDrawer : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 208;
  ShellDrawer(MovaroController& controller, ShellSidebar::Actions actions, std::function<void()> onClose,
              QWidget* parent);
  ShellSidebar* sidebar() const { return sidebar_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  ShellSidebar* sidebar_;
  std::function<void()> onClose_;
};

// The window's interface around the pages: the title bar, the sidebar or drawer, the page in a
// scroll area shared by the pages, and the sheets that belong to no page (menu bar, about,
// diagnostic log, link errors, pending imports, the update prompt).
class MovaroShell : public QWidget {
  Q_OBJECT

 public:
  static constexpr auto kUpdateRetry = std::chrono::seconds(2);
  static constexpr int kWideWidth = 680;

  MovaroShell(MovaroController& controller, WindowControl& window, WindowLifecycle& lifecycle,
              Scheduler& scheduler, QWidget* parent = nullptr);
  ~MovaroShell() override;

  // After start-up and whenever the locale changes: renders every text again, pushes the
  // menu-bar labels and notification texts, and sets the window title.
  void localeChanged();

  void navigate(MovaroPage page);
  void openDrawer();
  void closeDrawer();
  bool isDrawerOpen() const { return drawer_ != nullptr; }

  MovaroSheet* openMenuBarSheet();
  MovaroSheet* openAbout();
  MovaroSheet* openDiagnosticLog();
  void openRules();
  void openConnectionCheck();

  const std::optional<LayoutProfile>& profile() const { return profile_; }
  DesktopTitleBar* titleBar() const { return titleBar_; }
  // The persistent sidebar; none below 680 px.
  ShellSidebar* sidebar() const;
  ShellDrawer* drawer() const { return drawer_; }
  QScrollArea* scrollArea() const { return scroll_; }
  QWidget* page() const { return page_; }
  // The page area's width limit for the current page.
  double pageMaxWidth() const;
  bool showingLinkError() const { return showingLinkError_; }
  bool showingUpdate() const { return showingUpdate_; }
  bool updateRetryActive() const { return updateRetry_.isActive(); }
  const std::optional<QString>& windowTitle() const { return windowTitle_; }
  // No sheet is open in the window.
  bool routeIsCurrent() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void scheduleBuild();
  void build();
  void place();
  void restyleScrollBar();
  void showPage(MovaroPage page);
  void afterFirstFrame();
  void pendingImportStep();
  void linkErrorStep();
  void updateStateStep();
  void promptStep();
  void onLifecycle(AppLifecycleState state);
  ShellSidebar::Actions sidebarActions();
  void openAddSubscription();
  void openDetail(std::shared_ptr<Subscription> subscription);
  void openStatus();

  MovaroController& controller_;
  WindowControl& window_;
  WindowLifecycle& lifecycle_;
  Scheduler& scheduler_;
  CoalescedCall buildCall_;

  std::optional<MovaroPage> lastPage_;
  bool wide_ = false;
  std::optional<LayoutProfile> profile_;
  bool showingLinkError_ = false;
  std::optional<QString> windowTitle_;
  bool showingUpdate_ = false;
  Timer updateRetry_;
  bool mounted_ = false;

  DesktopTitleBar* titleBar_;
  ShellSidebar* sidebar_;
  QScrollArea* scroll_;
  QWidget* pageHost_;
  QWidget* page_ = nullptr;
  ShellDrawer* drawer_ = nullptr;

  Registration importSubscription_;
  Registration linkErrorSubscription_;
  Registration updateSubscription_;
  Registration lifecycleSubscription_;
};

}  // namespace movaro
