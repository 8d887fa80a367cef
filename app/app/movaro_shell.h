#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QWidget>

#include "app/desktop_title_bar.h"
#include "app/shell_drawer.h"
#include "core/async/registration.h"
#include "core/async/timer.h"
#include "models/movaro_models.h"
#include "state/app_lifecycle.h"
#include "ui/coalesced_call.h"
#include "ui/layout_profile.h"

class QScrollArea;

namespace movaro {

class MovaroController;
class MovaroSheet;
class Scheduler;
class Subscription;
class WindowControl;
class WindowLifecycle;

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
  bool showingStoredState() const { return showingStoredState_; }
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
  void focusAfterNavigation(QWidget* oldPage, MovaroPage page);
  void afterFirstFrame();
  void pendingImportStep();
  void linkErrorStep();
  void storedStateStep();
  // One sheet of a kind at a time, for what waits in the controller: `open` opens the next one
  // (none when nothing waits) unless `showing` is set; once it closes, `again` runs.
  void oneSheetAtATime(bool MovaroShell::*showing, const std::function<MovaroSheet*()>& open,
                       void (MovaroShell::*again)());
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
  bool showingStoredState_ = false;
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
  Registration storedStateSubscription_;
  Registration updateSubscription_;
  Registration lifecycleSubscription_;
};

}  // namespace movaro
