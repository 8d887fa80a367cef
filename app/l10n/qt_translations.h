#pragma once

#include <memory>

#include <QString>

#include "l10n/app_locale.h"

class QTranslator;

namespace movaro::l10n {

// The name of Qt's own translation file for a locale of the language list: "qtbase_de",
// "qtbase_zh_TW" (the country is kept, the script is not).
QString qtTranslationName(const AppLocale& locale);

// Qt's own texts (the file dialog's, a text field's context menu) in the interface language:
// Qt's translation of its base module for the locale, installed on the application while this
// lives. English, or a locale without a file, leaves Qt's own English.
class QtTranslations {
 public:
  QtTranslations();
  ~QtTranslations();
  QtTranslations(const QtTranslations&) = delete;
  QtTranslations& operator=(const QtTranslations&) = delete;

  // Installs the translation for `locale` in place of the previous one; false when none was found.
  bool use(const AppLocale& locale);

 private:
  std::unique_ptr<QTranslator> translator_;
  QString loaded_;
};

}  // namespace movaro::l10n
