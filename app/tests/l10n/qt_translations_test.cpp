/*
 * Checks that `QtTranslations` installs Qt's own qtbase translations for each of the ten interface
 * languages. It reads two strings from Qt's translation contexts and compares them with the
 * expected text. It also checks that destroying the object brings back Qt's English source texts,
 * and that a locale with no qtbase file is refused with `false`.
 */
#include "l10n/qt_translations.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "core/model/app_language.h"
#include "l10n/app_language.h"

namespace movaro::l10n {
namespace {

// QCoreApplication::translate returns the source text when no installed translator knows the
// context, which is why English expects "Look in:" and "Cancel" unchanged.
QString lookIn() { return QCoreApplication::translate("QFileDialog", "Look in:"); }
QString cancel() { return QCoreApplication::translate("QPlatformTheme", "Cancel"); }

// Qt's own dialog texts follow the interface language, each of the ten, and a change of
// language replaces the previous one's.
TEST(QtTranslations, QtsOwnTextsSpeakTheInterfaceLanguage) {
  struct Case {
    AppLanguage language;
    const char* file;
    const char* lookIn;
    const char* cancel;
  };
  const Case cases[] = {
      {AppLanguage::simplifiedChinese, "qtbase_zh_CN", "查找范围：", "取消"},
      {AppLanguage::traditionalChinese, "qtbase_zh_TW", "尋找於：", "取消"},
      {AppLanguage::english, "qtbase_en", "Look in:", "Cancel"},
      {AppLanguage::japanese, "qtbase_ja", "アドレス:", "キャンセル"},
      {AppLanguage::korean, "qtbase_ko", "다음에서 찾기:", "취소"},
      {AppLanguage::german, "qtbase_de", "Suchen in:", "Abbrechen"},
      {AppLanguage::spanish, "qtbase_es", "Ver en:", "Cancelar"},
      {AppLanguage::french, "qtbase_fr", "Voir dans :", "Annuler"},
      {AppLanguage::brazilianPortuguese, "qtbase_pt_BR", "Procurar em:", "Cancelar"},
      {AppLanguage::russian, "qtbase_ru", "Перейти к:", "Отмена"},
  };
  // A single object serves all ten languages in turn.
  QtTranslations translations;
  for (const Case& c : cases) {
    const AppLocale locale = appLanguageLocale(c.language);
    EXPECT_EQ(qtTranslationName(locale), QLatin1String(c.file));
    // The test depends on Qt's qtbase .qm files being present on the machine, which is what the
    // failure message points to.
    EXPECT_TRUE(translations.use(locale)) << c.file << ": is Qt's translation package installed?";
    EXPECT_EQ(lookIn(), QString::fromUtf8(c.lookIn)) << c.file;
    EXPECT_EQ(cancel(), QString::fromUtf8(c.cancel)) << c.file;
  }
}

TEST(QtTranslations, GoneTheyLeaveQtsEnglish) {
  {
    QtTranslations translations;
    ASSERT_TRUE(translations.use(appLanguageLocale(AppLanguage::german)));
    ASSERT_EQ(lookIn(), QStringLiteral("Suchen in:"));
  }
  EXPECT_EQ(lookIn(), QStringLiteral("Look in:"));
  QtTranslations none;
  // "xx" has no qtbase file, so use returns false and the English source text stays in effect.
  EXPECT_FALSE(none.use(AppLocale{QStringLiteral("xx"), {}, {}}));
  EXPECT_EQ(lookIn(), QStringLiteral("Look in:"));
}

}  // namespace
}  // namespace movaro::l10n
