/*
 * Builds and tears down the window for screen tests. The constructor wires a controller over the
 * harness's fake engine, update centre, scheduler and lifecycle, then themes and localizes the
 * window and installs the UI environment on it. settle pumps the Qt event queues together with
 * virtual time.
 */
#include "screen_harness.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>

#include "l10n/app_language.h"
#include "l10n/l10n.h"
#include "theme/movaro_theme.h"
#include "theme/theme_scope.h"

namespace movaro::test {

ScreenHarness::ScreenHarness(EngineState initial, AppLanguage language, bool dark)
    : engine(std::move(initial)), language_(language), dark_(dark) {
  controller = std::make_unique<MovaroController>(engine, &updates, scheduler, lifecycle);
  applyTheme();
  l10n::MovaroL10n::setScopeLocale(&window, l10n::appLanguageLocale(language_));
  UiEnvironment::install(&window, &accessibility, &scheduler);
  window.setAutoFillBackground(true);
  window.setBackgroundRole(QPalette::Window);
}

ScreenHarness::~ScreenHarness() {
  // Screens first, then the controller they read.
  qDeleteAll(window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
  // Widgets deleted above may have posted deferred deletions. They run here, while the controller
  // still exists, because members are destroyed after this body, with controller before window.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void ScreenHarness::applyTheme() {
  MovaroThemeScope::apply(&window, MovaroTheme::forLanguage(dark_ ? MovaroTheme::dark() : MovaroTheme::light(), language_));
}

void ScreenHarness::setLanguage(AppLanguage language) {
  language_ = language;
  l10n::MovaroL10n::setScopeLocale(&window, l10n::appLanguageLocale(language_));
  // The theme depends on the language through forLanguage, so it is applied again after the locale
  // changes.
  applyTheme();
}

void ScreenHarness::setDark(bool dark) {
  dark_ = dark;
  applyTheme();
}

void ScreenHarness::settle() {
  // Three rounds of 250 ms move virtual time by 750 ms in total. Each round delivers posted events
  // first, so rebuilds posted by the previous round's animation steps are handled. The final pass
  // catches whatever the last advance posted.
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
    scheduler.advance(std::chrono::milliseconds(250));
  }
  QCoreApplication::sendPostedEvents();
  QApplication::processEvents();
}

}  // namespace movaro::test
