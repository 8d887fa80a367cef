#pragma once

#include <memory>
#include <optional>

#include <QPointer>
#include <QWidget>

#include "core/async/registration.h"
#include "core/model/app_language.h"
#include "l10n/app_locale.h"
#include "l10n/qt_translations.h"

namespace movaro {

class MovaroController;
class MovaroShell;
class Scheduler;
class SystemAppearance;
class ThemeAnimator;
class WindowControl;
class WindowLifecycle;

// The root of App's interface: resolves the language, keeps the light or dark theme (with the
// language's fonts) and the catalogue's locale on the window that holds it, and hosts the
// shell. Rebuilt on every controller notification and every change of the system's locales or
// brightness. It creates no application object and no window: the host places it in its
// window, the one that `window` controls.
class MovaroApp : public QWidget {
  Q_OBJECT

 public:
  MovaroApp(MovaroController& controller, WindowControl& window, WindowLifecycle& lifecycle,
            SystemAppearance& appearance, Scheduler& scheduler, QWidget* parent = nullptr);
  ~MovaroApp() override;

  MovaroShell* shell() const { return shell_; }
  AppLanguage language() const { return language_; }
  bool dark() const { return dark_; }
  // While the palette moves from one theme to the next.
  bool themeChanging() const;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void rebuild();
  // Gives theme, locale and widget environment to this widget and to its window, where the
  // sheets open.
  void attach();

  MovaroController& controller_;
  WindowControl& window_;
  WindowLifecycle& lifecycle_;
  SystemAppearance& appearance_;
  Scheduler& scheduler_;
  AppLanguage language_;
  l10n::AppLocale locale_;
  bool dark_ = false;
  // Qt's own dialogs and menus speak the interface language too.
  l10n::QtTranslations qtTexts_;
  QPointer<QWidget> host_;
  std::unique_ptr<ThemeAnimator> ownTheme_;
  std::unique_ptr<ThemeAnimator> hostTheme_;
  MovaroShell* shell_ = nullptr;
  Registration appearanceChanges_;
};

}  // namespace movaro
