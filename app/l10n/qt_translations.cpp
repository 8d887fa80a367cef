/*
 * Loads Qt's own qtbase translations for the application locale from Qt's translations directory.
 * At most one translator is installed at a time, and the destructor removes it from the
 * application.
 */
#include "l10n/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace movaro::l10n {

QString qtTranslationName(const AppLocale& locale) {
  // The script is ignored: "pt" with country "BR" gives "qtbase_pt_BR", and no country gives
  // "qtbase_pt".
  QString name = QStringLiteral("qtbase_") + locale.languageCode;
  if (!locale.countryCode.isEmpty()) name += u'_' + locale.countryCode;
  return name;
}

QtTranslations::QtTranslations() = default;

QtTranslations::~QtTranslations() {
  if (translator_) QCoreApplication::removeTranslator(translator_.get());
}

bool QtTranslations::use(const AppLocale& locale) {
  const QString name = qtTranslationName(locale);
  // If the same file is already installed, nothing is reloaded.
  if (translator_ && name == loaded_) return true;
  // The old translator is removed before the new load is tried, so a failed load leaves none
  // installed and returns false.
  if (translator_) QCoreApplication::removeTranslator(translator_.get());
  translator_.reset();
  loaded_.clear();
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(name, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) return false;
  QCoreApplication::installTranslator(translator.get());
  translator_ = std::move(translator);
  loaded_ = name;
  return true;
}

}  // namespace movaro::l10n
