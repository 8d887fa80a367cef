/*
 * Answers the app's questions about the system's locales and light or dark look, applies
 * accessibility settings, and announces when these change. fromEnvironment parses three
 * development variables into optional overrides, where an unset value means "ask the system".
 * QtSystemAppearance applies the accessibility overrides to its own SystemAccessibility at
 * construction and prefers an override, when set, for locales and darkness. An event filter on the
 * application publishes to changes_ on locale, palette and theme changes. With
 * MOVARO_RELEASE_PATHS defined, the default constructor ignores the environment.
 */
#include "app/system_appearance.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QProcessEnvironment>

#include "ui/system_accessibility.h"

namespace movaro {

namespace {

// The first matching part wins: "x" gives true, "no-x" false, and no match gives no value;
// "no-reduce-motion,reduce-motion" therefore yields false.
std::optional<bool> flagOf(const QStringList& parts, QLatin1String name) {
  for (const QString& part : parts) {
    if (part == name) return true;
    if (part == QLatin1String("no-") + name) return false;
  }
  return std::nullopt;
}

}  // namespace

AppearanceOverrides AppearanceOverrides::fromEnvironment(const QProcessEnvironment& environment) {
  AppearanceOverrides out;
  // Empty tags are skipped, locales with an empty language code and duplicates are dropped; if
  // none survive, locales stays unset and the system list is used.
  const QString locales = environment.value(QStringLiteral("MOVARO_DEV_LOCALES")).trimmed();
  if (!locales.isEmpty()) {
    QList<l10n::AppLocale> list;
    for (const QString& tag : locales.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
      const l10n::AppLocale locale = l10n::AppLocale::fromTag(tag.trimmed());
      if (!locale.languageCode.isEmpty() && !list.contains(locale)) list << locale;
    }
    if (!list.isEmpty()) out.locales = list;
  }
  // Compared case-insensitively; any value other than "dark" or "light" leaves the system to
  // decide.
  const QString appearance = environment.value(QStringLiteral("MOVARO_DEV_APPEARANCE")).trimmed().toLower();
  if (appearance == QLatin1String("dark")) out.dark = true;
  if (appearance == QLatin1String("light")) out.dark = false;
  QStringList parts;
  for (const QString& part : environment.value(QStringLiteral("MOVARO_DEV_ACCESSIBILITY"))
                                 .split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    parts << part.trimmed().toLower();
  }
  out.highContrast = flagOf(parts, QLatin1String("high-contrast"));
  out.accessibleNavigation = flagOf(parts, QLatin1String("accessible-navigation"));
  out.reduceMotion = flagOf(parts, QLatin1String("reduce-motion"));
  for (const QString& part : parts) {
    // 11 is the length of "text-scale="; "text-scale=1.5" gives 1.5, and a later valid entry
    // replaces an earlier one.
    if (!part.startsWith(QLatin1String("text-scale="))) continue;
    bool ok = false;
    const double scale = part.mid(11).toDouble(&ok);
    // A scale outside this range would make the interface unusable rather than larger.
    if (ok && scale >= 0.5 && scale <= 4) out.textScale = scale;
  }
  return out;
}

QtSystemAppearance::QtSystemAppearance(QObject* parent)
#if defined(MOVARO_RELEASE_PATHS)
    : QtSystemAppearance(AppearanceOverrides{}, parent){}
#else
    : QtSystemAppearance(AppearanceOverrides::fromEnvironment(QProcessEnvironment::systemEnvironment()),
                         parent) {
}
#endif

      QtSystemAppearance::QtSystemAppearance(AppearanceOverrides overrides, QObject * parent)
    : QObject(parent), overrides_(std::move(overrides)), accessibility_(new SystemAccessibility(this)) {
  // Only the settings that were present are applied.
  if (overrides_.highContrast) accessibility_->setHighContrast(*overrides_.highContrast);
  if (overrides_.accessibleNavigation)
    accessibility_->setAccessibleNavigation(*overrides_.accessibleNavigation);
  if (overrides_.reduceMotion) accessibility_->setReduceMotion(*overrides_.reduceMotion);
  if (overrides_.textScale) accessibility_->setTextScale(*overrides_.textScale);
  // The filter is installed only when an application object exists; the destructor removes it the
  // same way.
  if (qApp) qApp->installEventFilter(this);
}

QtSystemAppearance::~QtSystemAppearance() {
  if (qApp) qApp->removeEventFilter(this);
}

QList<l10n::AppLocale> QtSystemAppearance::preferredLocales() const {
  if (overrides_.locales) return *overrides_.locales;
  return l10n::systemPreferredLocales();
}

bool QtSystemAppearance::prefersDark() const {
  if (overrides_.dark) return *overrides_.dark;
  const QPalette palette = QGuiApplication::palette();
  // Dark when the window background is darker than its text, for example lightness 30 against 220.
  return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

bool QtSystemAppearance::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp &&
      (event->type() == QEvent::LocaleChange || event->type() == QEvent::ApplicationPaletteChange ||
       event->type() == QEvent::ThemeChange)) {
    // Each of the three application-level changes publishes one notice to the subscribers of
    // changes_, and the event still goes on to the base filter.
    changes_.publish(0);
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace movaro
