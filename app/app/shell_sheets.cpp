/*
 * Builds the content of the about and menu-bar sheets and the functions that open those sheets,
 * the diagnostic log sheet and two notice sheets. Each show function creates its content widget
 * and passes it, with a localized title, to MovaroSheet::open, which returns the sheet. The two
 * content widgets set all their text in retranslate, which the constructor calls last and which
 * runs again on each LanguageChange event. The menu-bar rows close their sheet before acting. The
 * link-error and stored-state notices share one builder and differ only by title, text and the
 * object name of their button.
 */
#include "app/shell_sheets.h"

#include <QPointer>
#include <QVBoxLayout>

#include "app/diagnostic_log_view.h"
#include "core/async/detach.h"
#include "core/model/kernel_version.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "pages/save_notice.h"
#include "pages/update_sheet.h"
#include "state/movaro_controller.h"
#include "theme/movaro_colors.h"
#include "theme/movaro_theme.h"
#include "theme/theme_scope.h"
#include "ui/list_keys.h"
#include "ui/movaro_button.h"
#include "ui/movaro_card.h"
#include "ui/movaro_logo.h"
#include "ui/movaro_row.h"
#include "ui/movaro_sheet.h"
#include "ui/movaro_text.h"

namespace movaro {

namespace {

// Fills only size, weight and colour; every other field of the style keeps its default.
MovaroTextStyle styleOf(double size, std::optional<int> weight, QColor color) {
  MovaroTextStyle s;
  s.fontSize = size;
  s.weight = weight;
  s.color = color;
  return s;
}

// Maps the theme scope's platform for the widget through LayoutProfile, so the check follows the
// theme rather than the build; callers use it to choose between the menu-bar and system-tray
// wording.
bool onMac(const QWidget* context) {
  return LayoutProfile::platformOf(MovaroThemeScope::of(context).platform) == MovaroPlatform::macos;
}

}  // namespace

// Lays out, top to bottom: a 72 px logo, then name, tagline, version line and core version, with 8
// px below the column. Each text style is a lambda of the widget, so its colour comes from that
// widget's MovaroColors.
AboutContent::AboutContent(MovaroController& controller, LayoutProfile profile,
                           std::function<void()> openDiagnostics, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 8);
  column->setSpacing(6);
  column->addWidget(new MovaroLogo(72), 0, Qt::AlignHCenter);
  column->addSpacing(8);
  name_ = new MovaroText({}, [](const QWidget* w) { return styleOf(20, 700, MovaroColors::of(w).text); });
  tagline_ =
      new MovaroText({}, [](const QWidget* w) { return styleOf(14, 400, MovaroColors::of(w).textMuted); });
  // The version line gets the diagnostics callback; it is the only route from this content to the
  // diagnostic log.
  version_ = new AboutVersionLine(controller, profile, std::move(openDiagnostics));
  kernel_ =
      new MovaroText({}, [](const QWidget* w) { return styleOf(12, 400, MovaroColors::of(w).textMuted); });
  // version_ is left out here because the layout centres it by alignment at addWidget instead.
  for (MovaroText* text : {name_, tagline_, kernel_}) text->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  column->addWidget(name_);
  column->addWidget(tagline_);
  column->addSpacing(6);
  column->addWidget(version_, 0, Qt::AlignHCenter);
  column->addWidget(kernel_);
  // Runs after all four text widgets exist, because retranslate writes into name_, tagline_ and
  // kernel_.
  retranslate();
}

void AboutContent::retranslate() {
  const auto l10n = l10n::MovaroL10n::l10n(this);
  name_->setText(l10n->appName());
  tagline_->setText(l10n->appTagline());
  // When kernelDisplayVersion gives no value, the common "unknown" text is placed into the core
  // version sentence.
  const std::optional<QString> kernel = kernelDisplayVersion(controller_.kernelVersion());
  kernel_->setText(l10n->aboutKernelVersion(kernel.value_or(l10n->commonUnknown())));
}

// Retranslates before the base handler runs, and still passes every event on.
bool AboutContent::event(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  return QWidget::event(event);
}

// connected_ is read from the phase once, at construction, so both the first row's title and the
// direction of its toggle are fixed while the sheet is open.
MenuBarContent::MenuBarContent(MovaroController& controller, std::function<void(MovaroPage)> navigate,
                               QWidget* parent)
    : QWidget(parent), controller_(controller), connected_(controller.phase() == ConnectionPhase::connected) {
  auto* inner = new QWidget;
  auto* rows = new QVBoxLayout(inner);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  MovaroController* owner = &controller;
  // Copied into a local so the toggle lambda captures the bool by value and not through this.
  const bool connected = connected_;
  // Each row closes the sheet first, then acts.
  const auto add = [&](std::function<void()> action) {
    // If the content has already been deleted, the close is skipped but the action still runs.
    QPointer<MenuBarContent> self(this);
    auto* row = new MovaroRow({}, std::nullopt, {}, [self, action = std::move(action)] {
      if (self) closeMovaroSheet(self.data(), true);
      action();
    });
    // rows_ follows the order of add: 0 toggle, 1 home, 2 subscriptions, 3 settings; retranslate
    // indexes by that order.
    rows_ << row;
    rows->addWidget(row);
  };
  // Passes the opposite of the phase at open: when connected it asks for false (disconnect),
  // otherwise true.
  add([owner, connected] { detach(owner->toggleConnection(!connected)); });
  add([navigate] { navigate(MovaroPage::home); });
  add([navigate] { navigate(MovaroPage::subscriptions); });
  add([navigate] { navigate(MovaroPage::settings); });
  ListKeys::install(inner);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(new MovaroCard(inner, QMargins(0, 0, 0, 0)));
  retranslate();
}

void MenuBarContent::retranslate() {
  const auto l10n = l10n::MovaroL10n::l10n(this);
  // Shows "disconnect" when the sheet opened while connected, matching what row 0 does.
  rows_[0]->setTitle(connected_ ? l10n->trayDisconnect() : l10n->trayConnect());
  rows_[1]->setTitle(l10n->trayOpenApp());
  rows_[2]->setTitle(l10n->navSubscriptions());
  rows_[3]->setTitle(l10n->navSettings());
}

bool MenuBarContent::event(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  return QWidget::event(event);
}

MovaroSheet* showMenuBarSheet(QWidget* context, MovaroController& controller, const LayoutProfile& profile,
                              std::function<void(MovaroPage)> navigate) {
  const auto l10n = l10n::MovaroL10n::l10n(context);
  // The content is parented to the window of context before the sheet takes it.
  auto* content = new MenuBarContent(controller, std::move(navigate), context->window());
  return MovaroSheet::open(context, content, profile, onMac(context) ? l10n->menuBar() : l10n->systemTray());
}

MovaroSheet* showAboutSheet(QWidget* context, MovaroController& controller, const LayoutProfile& profile,
                            std::function<void()> openDiagnostics) {
  const auto l10n = l10n::MovaroL10n::l10n(context);
  auto* content = new AboutContent(controller, profile, std::move(openDiagnostics), context->window());
  return MovaroSheet::open(context, content, profile, l10n->aboutTitle());
}

MovaroSheet* showDiagnosticLogSheet(QWidget* context, MovaroController& controller,
                                    const LayoutProfile& profile) {
  const auto l10n = l10n::MovaroL10n::l10n(context);
  MovaroSheetOptions options;
  options.description = l10n->diagWarning();
  // The log view has no parent here; the warning reaches the user as the sheet's description, not
  // inside the view.
  auto* content = new DiagnosticLogView(controller);
  return MovaroSheet::open(context, content, profile, l10n->diagTitle(), std::move(options));
}

namespace {

// A sheet that only tells something: its text and a button that closes it.
MovaroSheet* showNoticeSheet(QWidget* context, const LayoutProfile& profile, const QString& title,
                             const QString& text, const QString& buttonName, Scheduler* unprompted) {
  const auto l10n = l10n::MovaroL10n::l10n(context);
  MovaroSheetOptions options;
  options.description = text;
  // A null scheduler (the header's default) is stored as is.
  options.unprompted = unprompted;
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  // Guards the button's lambda so a click after the content is deleted does nothing.
  QPointer<QWidget> inside(content);
  auto* gotIt = new MovaroButton(
      l10n->commonGotIt(),
      [inside] {
        if (inside) closeMovaroSheet(inside.data(), true);
      },
      {}, false, true);
  // The object name tells the two notices' buttons apart, for example "link-error-got-it".
  gotIt->setObjectName(buttonName);
  column->addWidget(gotIt);
  return MovaroSheet::open(context, content, profile, title, std::move(options));
}

}  // namespace

MovaroSheet* showLinkErrorSheet(QWidget* context, const LayoutProfile& profile, const QString& message,
                                Scheduler* unprompted) {
  const auto l10n = l10n::MovaroL10n::l10n(context);
  // The controller's untranslated message is turned into text for the context's language by
  // coreText.
  return showNoticeSheet(context, profile, l10n->linkErrorTitle(), l10n::MovaroL10n::coreText(context, message),
                         QStringLiteral("link-error-got-it"), unprompted);
}

MovaroSheet* showStoredStateSheet(QWidget* context, const LayoutProfile& profile, const StoredStateNotice& notice,
                                  Scheduler* unprompted) {
  const auto l10n = l10n::MovaroL10n::l10n(context);
  // Both the title and the body are derived from the notice through the current localizations.
  return showNoticeSheet(context, profile, storedStateTitle(*l10n, notice), storedStateText(*l10n, notice),
                         QStringLiteral("stored-state-got-it"), unprompted);
}

}  // namespace movaro
