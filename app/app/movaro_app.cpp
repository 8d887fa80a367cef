/*
 * Root widget that turns the controller's settings and the system appearance into a theme and a
 * language. The language is resolved from the controller setting and the system's preferred
 * locales, and dark mode from the controller's theme mode or the system preference. attach() gives
 * this widget and its top-level window theme animators, a scope locale and the UI environment.
 * Each controller or appearance change runs rebuild(), which animates to a new theme when it
 * differs; only on a language change does it switch locales and notify the shell. Reparenting
 * drops the host animator and attaches to the new window.
 */
#include "app/movaro_app.h"

#include <QEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "app/movaro_shell.h"
#include "app/system_appearance.h"
#include "l10n/app_language.h"
#include "l10n/l10n.h"
#include "state/movaro_controller.h"
#include "theme/movaro_colors.h"
#include "theme/movaro_theme.h"
#include "theme/theme_animator.h"
#include "ui/system_accessibility.h"

namespace movaro {

namespace {

// Any mode other than dark or light follows the system preference.
bool darkFor(Appearance mode, bool systemDark) {
  switch (mode) {
    case Appearance::dark:
      return true;
    case Appearance::light:
      return false;
    default:
      return systemDark;
  }
}

MovaroThemeData themed(bool dark, AppLanguage language) {
  return MovaroTheme::forLanguage(dark ? MovaroTheme::dark() : MovaroTheme::light(), language);
}

}  // namespace

MovaroApp::MovaroApp(MovaroController& controller, WindowControl& window, WindowLifecycle& lifecycle,
                     SystemAppearance& appearance, Scheduler& scheduler, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      window_(window),
      lifecycle_(lifecycle),
      appearance_(appearance),
      scheduler_(scheduler),
      language_(l10n::resolveAppLanguage(controller.language(), appearance.preferredLocales())),
      locale_(l10n::appLanguageLocale(language_)),
      dark_(darkFor(controller.themeMode(), appearance.prefersDark())) {
  // Opaque painting is declared because paintEvent fills the whole rect.
  setAttribute(Qt::WA_OpaquePaintEvent);
  qtTexts_.use(locale_);
  attach();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  shell_ = new MovaroShell(controller_, window_, lifecycle_, scheduler_, this);
  layout->addWidget(shell_);
  // Called once after construction so the shell picks up the scope locale set in attach().
  shell_->localeChanged();
  connect(&controller_, &ChangeNotifier::changed, this, [this] { rebuild(); });
  appearanceChanges_ = appearance_.changes([this] { rebuild(); });
}

MovaroApp::~MovaroApp() {
  // The shell reads the controller and the window until it is gone.
  delete std::exchange(shell_, nullptr);
}

bool MovaroApp::themeChanging() const {
  return (ownTheme_ && ownTheme_->isAnimating()) || (hostTheme_ && hostTheme_->isAnimating());
}

void MovaroApp::attach() {
  QWidget* host = window();
  const MovaroThemeData theme = themed(dark_, language_);
  // Created only once; later attach calls keep it.
  if (!ownTheme_) ownTheme_ = std::make_unique<ThemeAnimator>(this, &scheduler_, theme);
  l10n::MovaroL10n::setScopeLocale(this, locale_);
  UiEnvironment::install(this, &appearance_.accessibility(), &scheduler_);
  // When this widget is its own top-level window, or its window is already attached, there is
  // nothing more to install.
  if (host == this || host == host_) return;
  host_ = host;
  // The host's animator starts at the same target as this widget's, so both show one theme.
  hostTheme_ = std::make_unique<ThemeAnimator>(host, &scheduler_, ownTheme_->target());
  l10n::MovaroL10n::setScopeLocale(host, locale_);
  UiEnvironment::install(host, &appearance_.accessibility(), &scheduler_);
}

void MovaroApp::rebuild() {
  const AppLanguage language =
      l10n::resolveAppLanguage(controller_.language(), appearance_.preferredLocales());
  const bool dark = darkFor(controller_.themeMode(), appearance_.prefersDark());
  const bool languageChanged = language != language_;
  language_ = language;
  dark_ = dark;
  const MovaroThemeData theme = themed(dark, language);
  // The full theme data is compared, so a change notice that leaves the theme unchanged does not
  // restart the animation.
  if (!(ownTheme_->target() == theme)) {
    ownTheme_->setTheme(theme);
    if (hostTheme_ && host_) hostTheme_->setTheme(theme);
  }
  // A theme change alone leaves locales and the shell untouched.
  if (!languageChanged) return;
  locale_ = l10n::appLanguageLocale(language);
  qtTexts_.use(locale_);
  l10n::MovaroL10n::setScopeLocale(this, locale_);
  if (host_) l10n::MovaroL10n::setScopeLocale(host_, locale_);
  if (shell_) shell_->localeChanged();
}

bool MovaroApp::event(QEvent* event) {
  if (event->type() == QEvent::ParentChange) {
    // Clearing host_ makes attach() rebuild the host animator even if the new window is the old
    // one.
    hostTheme_.reset();
    host_ = nullptr;
    attach();
  }
  return QWidget::event(event);
}

void MovaroApp::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), MovaroColors::of(this).background);
}

}  // namespace movaro
