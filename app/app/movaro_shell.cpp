/*
 * Builds the window's frame around one page: a title bar, a sidebar (or, on narrow layouts, a
 * drawer overlay), and a scroll area whose host widget centres the current page between two
 * stretches. Every controller change and every resize requests a build. The build resolves the
 * layout profile, replaces the page when the controller's page differs from the one last shown,
 * pushes the profile to the children, and lays them out through place. Sheets that wait in the
 * controller (imports, link errors, stored-state notices, update offers) are checked once after
 * the first frame and again whenever the controller announces one. Sheet openers do nothing while
 * profile_ is empty, and build is what fills it.
 */
#include "app/movaro_shell.h"

#include <algorithm>

#include <QApplication>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/shell_sheets.h"
#include "app/window_control.h"
#include "app/window_lifecycle.h"
#include "core/async/detach.h"
#include "core/async/scheduler.h"
#include "core/async/settle.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "l10n/native_labels.h"
#include "l10n/notification_texts.h"
#include "pages/connection_check_sheet.h"
#include "pages/home_page.h"
#include "pages/rules_sheet.h"
#include "pages/settings_page.h"
#include "pages/subscription_detail_sheet.h"
#include "pages/subscription_flow.h"
#include "pages/subscriptions_page.h"
#include "pages/update_sheet.h"
#include "state/movaro_controller.h"
#include "theme/movaro_colors.h"
#include "theme/movaro_theme.h"
#include "theme/theme_scope.h"
#include "ui/focus_follower.h"
#include "ui/movaro_sheet.h"
#include "ui/movaro_text.h"
#include "ui/page_parts.h"

namespace movaro {

// --- shell ---

MovaroShell::MovaroShell(MovaroController& controller, WindowControl& window, WindowLifecycle& lifecycle,
                         Scheduler& scheduler, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      window_(window),
      lifecycle_(lifecycle),
      scheduler_(scheduler) {
  ensureShellAccessibility();
  // paintEvent fills the whole rectangle, so Qt need not erase the widget before painting.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Creation order is the tab order: title bar, sidebar, page.
  titleBar_ = new DesktopTitleBar(
      window_,
      [this] {
        // The title bar's menu button toggles the drawer.
        if (drawer_) {
          closeDrawer();
        } else {
          openDrawer();
        }
      },
      this);
  // The drawer makes a second ShellSidebar with true for this flag. This one is the persistent
  // sidebar, which build shows only when the profile asks for it.
  sidebar_ = new ShellSidebar(controller_, sidebarActions(), false, this);
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Tab moves between the page's controls and never stops on the scroll area itself.
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->viewport()->setAutoFillBackground(false);
  pageHost_ = new QWidget;
  pageHost_->setAutoFillBackground(false);
  // showPage relies on this layout's first item being the horizontal row. The trailing stretch
  // keeps a short page at the top.
  auto* host = new QVBoxLayout(pageHost_);
  host->setSpacing(0);
  auto* row = new QHBoxLayout;
  row->setSpacing(0);
  host->addLayout(row);
  host->addStretch(1);
  scroll_->setWidget(pageHost_);
  // setWidget turns the fill on; the shell paints the background behind the page.
  pageHost_->setAutoFillBackground(false);
  new FocusFollower(scroll_);

  // Requests go through buildCall_, and build marks the request done when it starts.
  connect(&controller_, &ChangeNotifier::changed, this, [this] { scheduleBuild(); });
  // Listeners first, then the active state, then what waited for the first frame.
  lifecycleSubscription_ = lifecycle_.changes([this](AppLifecycleState state) { onLifecycle(state); });
  importSubscription_ = controller_.importRequests([this](const QString&) { pendingImportStep(); });
  linkErrorSubscription_ = controller_.linkErrors([this](const QString&) { linkErrorStep(); });
  storedStateSubscription_ = controller_.storedStateNotices([this](const StoredStateNotice&) { storedStateStep(); });
  updateSubscription_ = controller_.update().listen([this](const auto&) { updateStateStep(); });
  // Tells the controller whether the app starts out in the resumed state.
  controller_.noteAppActive(lifecycle_.current() == AppLifecycleState::resumed);
  // Set before the first build; every step that opens a sheet returns early while it is false.
  mounted_ = true;
  build();
  // Queued, so the waiting sheets are looked at only after the constructor returns, when build has
  // already set profile_.
  QMetaObject::invokeMethod(
      this, [this] { afterFirstFrame(); }, Qt::QueuedConnection);
}

MovaroShell::~MovaroShell() {
  mounted_ = false;
  // The periodic retry started in promptStep captures a raw pointer to this shell, so it has to be
  // stopped here.
  updateRetry_.cancel();
}

// The rules, check and menu-bar entries close the drawer first so the sheet opens over the bare
// window; navigate and openStatus close it themselves.
ShellSidebar::Actions MovaroShell::sidebarActions() {
  ShellSidebar::Actions a;
  a.navigate = [this](MovaroPage page) { navigate(page); };
  a.openRules = [this] {
    closeDrawer();
    openRules();
  };
  a.openCheck = [this] {
    closeDrawer();
    openConnectionCheck();
  };
  a.openStatus = [this] { openStatus(); };
  a.openMenuBar = [this] {
    closeDrawer();
    openMenuBarSheet();
  };
  return a;
}

void MovaroShell::scheduleBuild() {
  buildCall_.request(this, [this] { build(); });
}

void MovaroShell::build() {
  // Marked done first, so a change that arrives during this build schedules a fresh one.
  buildCall_.done();
  const LayoutProfile profile = LayoutProfile::resolve(this);
  profile_ = profile;
  // lastPage_ is empty on the first build, so that build always creates a page; after that, a page
  // is rebuilt only when the controller's page changes.
  if (!lastPage_ || *lastPage_ != controller_.page()) {
    lastPage_ = controller_.page();
    showPage(*lastPage_);
    // The scroll reset is queued so it lands after the new page is laid out; the QPointer skips it
    // if the shell is gone.
    QPointer<MovaroShell> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
          if (self) self->scroll_->verticalScrollBar()->setValue(0);
        },
        Qt::QueuedConnection);
    // Opening the settings page asks the controller to reconcile notifications.
    if (*lastPage_ == MovaroPage::settings) controller_.reconcileNotifications();
  }
  if (profile.desktop()) {
    // wide_ still holds the previous build's value here, so the drawer closes only on the
    // transition. Example: 600 to 700 px closes it once, and a later 700 to 720 px does nothing.
    if (profile.width >= kWideWidth && !wide_) {
      QPointer<MovaroShell> self(this);
      QMetaObject::invokeMethod(
          this,
          [self] {
            if (self) self->closeDrawer();
          },
          Qt::QueuedConnection);
    }
  }
  wide_ = profile.desktop() && profile.width >= kWideWidth;

  if (auto* home = qobject_cast<HomePage*>(page_)) home->setProfile(profile);
  if (auto* subs = qobject_cast<SubscriptionsPage*>(page_)) subs->setProfile(profile);
  if (auto* settings = qobject_cast<SettingsPage*>(page_)) settings->setProfile(profile);
  // pageMaxWidth reads profile_ and lastPage_, both updated above.
  page_->setMaximumWidth(static_cast<int>(pageMaxWidth()));
  const QMarginsF padding = profile.contentPadding();
  // The bottom margin is 32 px on desktop and 130 px otherwise.
  pageHost_->layout()->setContentsMargins(static_cast<int>(padding.left()), static_cast<int>(padding.top()),
                                          static_cast<int>(padding.right()), profile.desktop() ? 32 : 130);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  restyleScrollBar();

  const auto l10n = l10n::MovaroL10n::l10n(this);
  titleBar_->setTexts(*l10n);
  titleBar_->setProfile(profile);
  // place reads this visibility to decide whether the scroll area starts after the sidebar.
  sidebar_->setVisible(profile.persistentSidebar());
  sidebar_->refresh();
  if (drawer_) drawer_->sidebar()->refresh();
  place();
}

void MovaroShell::restyleScrollBar() {
  restyleThinScrollBar(scroll_->verticalScrollBar(), MovaroColors::of(this));
}

double MovaroShell::pageMaxWidth() const {
  // Before the first build this falls back to a default profile and the home page.
  const LayoutProfile profile = profile_.value_or(LayoutProfile{});
  const MovaroPage page = lastPage_.value_or(MovaroPage::home);
  // Desktop limits are fixed per page: settings 620, subscriptions 760, others 680. A tablet
  // subscriptions page gets 1040; everything else uses the profile's own maximum.
  if (profile.desktop()) {
    switch (page) {
      case MovaroPage::settings:
        return 620;
      case MovaroPage::subscriptions:
        return 760;
      default:
        return 680;
    }
  }
  if (page == MovaroPage::subscriptions && profile.tablet()) return 1040;
  return profile.maxContentWidth();
}

void MovaroShell::showPage(MovaroPage page) {
  const LayoutProfile profile = profile_.value_or(LayoutProfile::resolve(this));
  // Pages are made inside the shell so that their first texts already read its locale.
  QWidget* next = nullptr;
  switch (page) {
    case MovaroPage::settings:
      next = new SettingsPage(
          controller_, profile, [this] { openRules(); }, [this] { openConnectionCheck(); },
          [this] { openAbout(); }, pageHost_);
      break;
    case MovaroPage::subscriptions:
      next = new SubscriptionsPage(
          controller_, profile, [this] { openAddSubscription(); },
          [this](std::shared_ptr<Subscription> subscription) { openDetail(std::move(subscription)); },
          pageHost_);
      break;
    default:
      next = new HomePage(
          controller_, profile, [this] { openRules(); }, [this] { openAddSubscription(); }, pageHost_);
      break;
  }
  next->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The row created in the constructor, taken as the first item of the host's layout.
  auto* row = static_cast<QHBoxLayout*>(pageHost_->layout()->itemAt(0)->layout());
  QWidget* old = std::exchange(page_, next);
  if (old) row->removeWidget(old);
  while (row->count() > 0) delete row->takeAt(0);
  row->addStretch(1);
  row->addWidget(next, 1000);
  row->addStretch(1);
  page_->show();
  if (old) {
    // Before the old page hides: hiding it would pass the focus on as if Tab had been pressed.
    focusAfterNavigation(old, page);
    old->hide();
    // Deleted from the event loop, so a call stack still running inside the old page, such as one
    // of its buttons navigating, is not left pointing at a freed widget.
    old->deleteLater();
  }
}

void MovaroShell::focusAfterNavigation(QWidget* oldPage, MovaroPage page) {
  QWidget* focus = QApplication::focusWidget();
  // With nothing focused there is nothing to move.
  if (!focus) return;
  // On another page's entry in the sidebar (a menu command or an engine request navigated):
  // the entry of the page now shown takes it, with the ring if the keyboard had one.
  if (auto* entry = qobject_cast<SidebarButton*>(focus); entry && sidebar_->isAncestorOf(entry)) {
    SidebarButton* shown = sidebar_->navButton(page);
    const bool onAPageEntry = entry == sidebar_->navButton(MovaroPage::home) ||
                              entry == sidebar_->navButton(MovaroPage::subscriptions) ||
                              entry == sidebar_->navButton(MovaroPage::settings);
    // Only when focus sat on one of the three page entries other than the shown page's entry, and
    // that entry is visible. The sidebar branch always returns, whichever way this test goes.
    if (onAPageEntry && entry != shown && shown->isVisible())
      shown->setFocus(entry->showsFocusRing() ? Qt::ShortcutFocusReason : Qt::OtherFocusReason);
    return;
  }
  // Focus outside the old page, for example in a sheet, stays where it is.
  if (!oldPage->isAncestorOf(focus)) return;
  // Walks the focus chain from the new page to its first enabled, visible, tab-focusable
  // descendant; if none exists, the shell itself takes focus.
  for (QWidget* w = page_->nextInFocusChain(); w && w != page_; w = w->nextInFocusChain()) {
    if (page_->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisible()) {
      w->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
  setFocus(Qt::OtherFocusReason);
}

void MovaroShell::place() {
  titleBar_->setGeometry(0, 0, width(), DesktopTitleBar::kHeight);
  const int top = DesktopTitleBar::kHeight;
  int left = 0;
  if (sidebar_->isVisibleTo(this)) {
    // The sidebar is 208 px wide when the profile is at least 900 px wide, and 192 px otherwise.
    // Example: at 1000 px the scroll area starts at x = 208.
    const int sideWidth = profile_ && profile_->width >= 900 ? 208 : 192;
    sidebar_->setGeometry(0, top, sideWidth, height() - top);
    left = sideWidth;
  }
  // The zero clamps keep sizes valid when the window is shorter than the title bar.
  scroll_->setGeometry(left, top, std::max(0, width() - left), std::max(0, height() - top));
  // Below the title bar, so that the window's own buttons stay in reach while it is open.
  if (drawer_) drawer_->setGeometry(0, top, width(), std::max(0, height() - top));
}

void MovaroShell::paintEvent(QPaintEvent*) {
  // The window's background is transparent: the shell paints every pixel of it.
  QPainter p(this);
  p.fillRect(rect(), MovaroColors::of(this).background);
}

void MovaroShell::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
  scheduleBuild();
}

bool MovaroShell::event(QEvent* event) {
  // The colours of the background, the scroll bar and the sidebar come from the palette, so they
  // are redrawn.
  if (event->type() == QEvent::PaletteChange) {
    update();
    restyleScrollBar();
    if (sidebar_) sidebar_->update();
  }
  return QWidget::event(event);
}

void MovaroShell::localeChanged() {
  build();
  if (auto* home = qobject_cast<HomePage*>(page_)) home->rebuild();
  if (auto* subs = qobject_cast<SubscriptionsPage*>(page_)) subs->rebuild();
  if (auto* settings = qobject_cast<SettingsPage*>(page_)) settings->rebuild();
  // Sheets over the window render their texts again as well, and so do the page's parts that
  // follow the controller on their own (they may have heard of this change before the scope did).
  QEvent change(QEvent::LanguageChange);
  for (QWidget* w : window()->findChildren<QWidget*>()) {
    if (MovaroSheet::enclosing(w) || (page_ && page_->isAncestorOf(w))) QCoreApplication::sendEvent(w, &change);
  }

  const auto l10n = l10n::MovaroL10n::l10n(this);
  controller_.setTrayLabels(l10n::nativeLabelsFor(*l10n, true));
  controller_.setNotificationTexts(l10n::notificationTextsFor(*l10n));

  const QString title = l10n->appName();
  // An unchanged title ends here, after the texts have been pushed.
  if (windowTitle_ == title) return;
  const std::optional<QString> old = std::exchange(windowTitle_, title);
  // Start-up already set the simplified Chinese name.
  if (!old && title == l10n::lookupAppLocalizations(l10n::AppLocale{QStringLiteral("zh"), {}, {}})->appName())
    return;
  // Only a native desktop window gets a title.
  if (DesktopTitleBar::nativeDesktop()) window_.setTitle(title);
}

void MovaroShell::navigate(MovaroPage page) {
  closeDrawer();
  controller_.setPage(page);
}

void MovaroShell::openDrawer() {
  // At most one drawer exists; a second open does nothing.
  if (drawer_) return;
  drawer_ = new ShellDrawer(
      controller_, sidebarActions(), [this] { closeDrawer(); }, this);
  place();
  drawer_->show();
  drawer_->raise();
  // Focus goes to the drawer's entry for the current page.
  drawer_->sidebar()->navButton(controller_.page())->setFocus(Qt::OtherFocusReason);
}

void MovaroShell::closeDrawer() {
  if (!drawer_) return;
  ShellDrawer* drawer = std::exchange(drawer_, nullptr);
  drawer->hide();
  drawer->deleteLater();
  // Focus returns to the menu button only if it is visible.
  if (titleBar_->menuButton()->isVisible()) titleBar_->menuButton()->setFocus(Qt::OtherFocusReason);
}

ShellSidebar* MovaroShell::sidebar() const {
  // Null when the persistent sidebar is hidden by the current profile.
  return sidebar_->isVisibleTo(this) ? sidebar_ : nullptr;
}

bool MovaroShell::routeIsCurrent() const {
  for (const MovaroSheet* sheet : window()->findChildren<MovaroSheet*>()) {
    // Any open sheet anywhere in the window means the route is not current.
    if (!sheet->isClosed()) return false;
  }
  return true;
}

void MovaroShell::openStatus() {
  closeDrawer();
  controller_.setPage(MovaroPage::home);
  if (auto current = controller_.currentSubscription()) {
    // toggleGroup would collapse an already expanded group, hence the check.
    if (!controller_.expandedGroups().contains(current->id())) controller_.toggleGroup(current->id());
  }
}

MovaroSheet* MovaroShell::openMenuBarSheet() {
  // Returns null until the first build has set a profile.
  if (!profile_) return nullptr;
  return showMenuBarSheet(this, controller_, *profile_, [this](MovaroPage page) { navigate(page); });
}

MovaroSheet* MovaroShell::openAbout() {
  if (!profile_) return nullptr;
  return showAboutSheet(this, controller_, *profile_, [this] { openDiagnosticLog(); });
}

MovaroSheet* MovaroShell::openDiagnosticLog() {
  if (!profile_) return nullptr;
  return showDiagnosticLogSheet(this, controller_, *profile_);
}

void MovaroShell::openRules() {
  // detach starts the sheet's task without waiting for it.
  if (profile_) detach(showRulesSheet(this, controller_, *profile_));
}

void MovaroShell::openConnectionCheck() {
  if (profile_) detach(showConnectionCheck(this, controller_, *profile_));
}

void MovaroShell::openAddSubscription() {
  if (profile_) detach(showAddSubscription(this, controller_, *profile_));
}

void MovaroShell::openDetail(std::shared_ptr<Subscription> subscription) {
  if (profile_) detach(showSubscriptionDetail(this, controller_, *profile_, std::move(subscription)));
}

void MovaroShell::afterFirstFrame() {
  pendingImportStep();
  linkErrorStep();
  storedStateStep();
  // An offer that came while no window was built.
  updateStateStep();
}

void MovaroShell::pendingImportStep() {
  if (!mounted_ || !profile_) return;
  // Taking the import consumes it, so it is shown only once.
  const std::optional<QString> url = controller_.takePendingImport();
  if (!url) return;
  // A link handed over by another program: what the user types at the window stays out of it.
  detach(showImportSubscription(this, controller_, *profile_, nullptr, *url, SubscriptionFlowPlatform::system(),
                                &scheduler_));
}

void MovaroShell::linkErrorStep() {
  oneSheetAtATime(&MovaroShell::showingLinkError_, [this]() -> MovaroSheet* {
    const std::optional<QString> message = controller_.takePendingLinkError();
    // Dereferencing profile_ is valid because oneSheetAtATime checks it before calling open.
    return message ? showLinkErrorSheet(this, *profile_, *message, &scheduler_) : nullptr;
  }, &MovaroShell::linkErrorStep);
}

void MovaroShell::storedStateStep() {
  oneSheetAtATime(&MovaroShell::showingStoredState_, [this]() -> MovaroSheet* {
    const std::optional<StoredStateNotice> notice = controller_.takePendingStoredStateNotice();
    return notice ? showStoredStateSheet(this, *profile_, *notice, &scheduler_) : nullptr;
  }, &MovaroShell::storedStateStep);
}

void MovaroShell::oneSheetAtATime(bool MovaroShell::*showing, const std::function<MovaroSheet*()>& open,
                                  void (MovaroShell::*again)()) {
  // Returns while a sheet of this kind is open; the flag clears when that sheet's result settles.
  if (!mounted_ || !profile_ || this->*showing) return;
  MovaroSheet* sheet = open();
  if (!sheet) return;
  this->*showing = true;
  // Everything the coroutine needs is passed as parameters, not captures, because the lambda
  // temporary dies before the coroutine finishes.
  auto wait = [](QPointer<MovaroShell> self, bool MovaroShell::*showing, void (MovaroShell::*again)(),
                 SharedFuture<std::any> closed) -> QCoro::Task<> {
    co_await closed;
    // The shell may have been destroyed while the sheet was open.
    if (!self) co_return;
    self->*showing = false;
    (self.data()->*again)();
  };
  detach(wait(QPointer<MovaroShell>(this), showing, again, sheet->result()));
}

void MovaroShell::updateStateStep() {
  // Acts only when the current update offer asks to be prompted.
  if (controller_.update().value()->prompt()) promptStep();
}

void MovaroShell::promptStep() {
  auto run = [](QPointer<MovaroShell> self) -> QCoro::Task<> {
    // Stops when the shell is gone or unmounted, or when an update sheet is already open.
    if (!self || !self->mounted_ || self->showingUpdate_) co_return;
    MovaroController& controller = self->controller_;
    // A withdrawn offer also stops the retry timer.
    if (!controller.update().value()->prompt()) {
      self->updateRetry_.cancel();
      co_return;
    }
    const AppLifecycleState life = self->lifecycle_.current();
    // Ready means a profile exists, no sheet is open, no connection is being made, and the app is
    // resumed.
    bool ready = self->profile_ && self->routeIsCurrent() &&
                 controller.phase() != ConnectionPhase::connecting && life == AppLifecycleState::resumed;
    if (ready && DesktopTitleBar::nativeDesktop()) {
      auto query = self->window_.isVisible();
      // A failing query counts as visible.
      ready = (co_await settle(std::move(query))).value.value_or(true);
    }
    // The visibility query may have suspended, so the shell and the flag are checked again.
    if (!self || !self->mounted_ || self->showingUpdate_) co_return;
    if (!ready) {
      // Starts at most one timer. Every kUpdateRetry (2 s) it calls promptStep, which starts a new
      // run; the destructor's cancel keeps the raw pointer from outliving the shell.
      if (!self->updateRetry_.isActive()) {
        MovaroShell* shell = self;
        self->updateRetry_ = self->scheduler_.periodic(kUpdateRetry, [shell] { shell->promptStep(); });
      }
      co_return;
    }
    self->updateRetry_.cancel();
    if (!controller.update().value()->prompt()) co_return;
    // The controller is told before the sheet opens, and showingUpdate_ keeps further runs from
    // opening a second sheet.
    controller.updatePromptShown();
    self->showingUpdate_ = true;
    // It opens by itself: keys the user is typing at the window stay out of it.
    auto sheet = showUpdateSheet(self, controller, *self->profile_, true);
    co_await std::move(sheet);
    if (self) self->showingUpdate_ = false;
  };
  detach(run(QPointer<MovaroShell>(this)));
}

void MovaroShell::onLifecycle(AppLifecycleState state) {
  // Traffic counts as active only while the app is resumed.
  controller_.setTrafficActive(state == AppLifecycleState::resumed);
}

}  // namespace movaro
