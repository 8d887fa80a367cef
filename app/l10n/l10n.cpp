/*
 * Keeps a localization scope on the widget tree. A widget's locale is stored as a dynamic property
 * holding three strings. Lookups walk up the parent chain to the nearest such property and pick
 * that catalogue, or "zh" when none is found.
 */
#include "l10n/l10n.h"

#include "l10n/core_texts.h"
#include "l10n/generated/app_localizations.h"

#include <QStringList>
#include <QVariant>
#include <QWidget>

namespace movaro::l10n {

namespace {

constexpr char kScopeProperty[] = "movaroL10nLocale";

}  // namespace

void MovaroL10n::setScopeLocale(QWidget* scope, const AppLocale& locale) {
  // The order here is language, script, country; scopeLocale reads the parts back in the same
  // order.
  scope->setProperty(kScopeProperty, QStringList{locale.languageCode, locale.scriptCode, locale.countryCode});
}

std::optional<AppLocale> MovaroL10n::scopeLocale(const QWidget* context) {
  for (const QWidget* w = context; w; w = w->parentWidget()) {
    const QVariant value = w->property(kScopeProperty);
    if (!value.isValid()) continue;
    const QStringList parts = value.toStringList();
    // A property value that is not three strings is skipped, and the walk goes on to the parent.
    if (parts.size() == 3) return AppLocale{parts[0], parts[1], parts[2]};
  }
  return std::nullopt;
}

std::unique_ptr<AppLocalizations> MovaroL10n::l10n(const QWidget* context) {
  const auto locale = scopeLocale(context);
  return lookupAppLocalizations(locale ? *locale : AppLocale{QStringLiteral("zh"), {}, {}});
}

QString MovaroL10n::coreText(const QWidget* context, const QString& text) {
  // A fresh catalogue object is built for each call and released when the call returns.
  return CoreTexts::localize(*l10n(context), text);
}

}  // namespace movaro::l10n
