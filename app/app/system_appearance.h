#pragma once

#include <functional>
#include <optional>

#include <QList>
#include <QObject>
#include <QString>

#include "core/async/registration.h"
#include "core/async/sync_broadcast.h"
#include "l10n/app_locale.h"

class QProcessEnvironment;

namespace movaro {

class SystemAccessibility;

// What the system says about how the interface should look: the preferred locales, light or
// dark, and the accessibility requests.
class SystemAppearance {
 public:
  virtual ~SystemAppearance() = default;

  // Most preferred first.
  virtual QList<l10n::AppLocale> preferredLocales() const = 0;
  virtual bool prefersDark() const = 0;
  // Kept up to date by the implementation; given to the window's widget environment.
  virtual SystemAccessibility& accessibility() = 0;
  // Told when the locales or the brightness change (accessibility has its own signal).
  [[nodiscard]] virtual Registration changes(std::function<void()> listener) = 0;
};

// Values a development build takes from the sandbox's environment instead of the system:
//   MOVARO_DEV_LOCALES        "zh-Hant-TW,en" (BCP 47 tags, most preferred first)
//   MOVARO_DEV_APPEARANCE     "light" or "dark"
//   MOVARO_DEV_ACCESSIBILITY  "high-contrast,accessible-navigation,reduce-motion,text-scale=1.3"
// Unknown or malformed parts are ignored.
struct AppearanceOverrides {
  std::optional<QList<l10n::AppLocale>> locales;
  std::optional<bool> dark;
  std::optional<bool> highContrast;
  std::optional<bool> accessibleNavigation;
  std::optional<bool> reduceMotion;
  std::optional<double> textScale;

  static AppearanceOverrides fromEnvironment(const QProcessEnvironment& environment);
};

// The toolkit's answers: QLocale::uiLanguages(), the application palette's brightness; in
// development builds overridden by AppearanceOverrides from the process environment.
class QtSystemAppearance final : public QObject, public SystemAppearance {
  Q_OBJECT

 public:
  explicit QtSystemAppearance(QObject* parent = nullptr);
  // Takes `overrides` in place of the environment's (tests, the sandbox).
  QtSystemAppearance(AppearanceOverrides overrides, QObject* parent = nullptr);
  ~QtSystemAppearance() override;

  QList<l10n::AppLocale> preferredLocales() const override;
  bool prefersDark() const override;
  SystemAccessibility& accessibility() override { return *accessibility_; }
  Registration changes(std::function<void()> listener) override {
    return changes_.listen([listener = std::move(listener)](const int&) { listener(); });
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  AppearanceOverrides overrides_;
  SystemAccessibility* accessibility_;
  SyncBroadcast<int> changes_;
};

}  // namespace movaro
