/*
 * Tests how an app language setting is turned into a concrete language, which locale and catalogue
 * each language loads, how languages are labelled, and how a widget finds its catalogue through
 * scope locales. The `locales` helper turns tag strings into the ordered `AppLocale` list that
 * `resolveAppLanguage` reads as the user's preferences. The scope test builds a three-level widget
 * tree and sets locales on ancestors. It shows that the nearest scope decides, and that Simplified
 * Chinese applies when nothing is set or the widget is null. The tag tests cover both separators,
 * numeric regions, extensions and letter case.
 */
#include "l10n/app_language.h"
#include "l10n/core_texts.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"

#include <QWidget>

#include <gtest/gtest.h>

namespace movaro::l10n {
namespace {

// Keeps the tags in the given order, because resolution takes the first supported preference:
// {"nb-NO", "de-AT"} skips nb and yields German.
QList<AppLocale> locales(std::initializer_list<const char*> tags) {
  QList<AppLocale> out;
  for (const char* t : tags) out << AppLocale::fromTag(QString::fromLatin1(t));
  return out;
}

// The cases show the fallbacks. A list with no supported tag, or an empty one, gives English.
// Chinese with script Hant or region TW, MO or HK becomes Traditional, unless Hans is stated;
// every other Chinese is Simplified. Any Portuguese becomes Brazilian Portuguese. The tags "iw"
// and "in" match nothing, so "ja" wins in the first case and English in the second.
TEST(AppLanguageResolution, SystemFollowsThePreferredLocales) {
  const struct {
    std::initializer_list<const char*> tags;
    AppLanguage expected;
  } cases[] = {
      {{"fr-CA", "en-US"}, AppLanguage::french},
      {{"nb-NO", "de-AT"}, AppLanguage::german},
      {{"nb-NO"}, AppLanguage::english},
      {{}, AppLanguage::english},
      {{"zh-Hant-HK"}, AppLanguage::traditionalChinese},
      {{"zh-TW"}, AppLanguage::traditionalChinese},
      {{"zh-MO"}, AppLanguage::traditionalChinese},
      {{"zh-Hans-HK"}, AppLanguage::simplifiedChinese},
      {{"zh-SG"}, AppLanguage::simplifiedChinese},
      {{"zh"}, AppLanguage::simplifiedChinese},
      {{"pt-PT"}, AppLanguage::brazilianPortuguese},
      {{"pt"}, AppLanguage::brazilianPortuguese},
      {{"iw", "ja"}, AppLanguage::japanese},
      {{"in"}, AppLanguage::english},
      {{"ko-KR"}, AppLanguage::korean},
      {{"ru"}, AppLanguage::russian},
      {{"es-MX"}, AppLanguage::spanish},
  };
  // Each case uses the system setting so that only the preference list decides the result.
  for (const auto& c : cases) EXPECT_EQ(resolveAppLanguage(AppLanguage::system, locales(c.tags)), c.expected);
}

// A concrete setting ignores the preferences, whether they name other languages or are empty.
TEST(AppLanguageResolution, ConcreteSettingIsKept) {
  EXPECT_EQ(resolveAppLanguage(AppLanguage::japanese, locales({"fr-CA", "zh-CN"})), AppLanguage::japanese);
  EXPECT_EQ(resolveAppLanguage(AppLanguage::simplifiedChinese, {}), AppLanguage::simplifiedChinese);
}

// The locale string and the catalogue name differ: zh_CN loads catalogue "zh" and zh_Hant_TW loads
// "zh_Hant". The system setting gives the same zh_CN as Simplified Chinese here.
TEST(AppLanguageResolution, LocalesAndCatalogues) {
  const struct {
    AppLanguage language;
    const char* locale;
    const char* catalogue;
  } cases[] = {
      {AppLanguage::system, "zh_CN", "zh"},
      {AppLanguage::simplifiedChinese, "zh_CN", "zh"},
      {AppLanguage::traditionalChinese, "zh_Hant_TW", "zh_Hant"},
      {AppLanguage::english, "en", "en"},
      {AppLanguage::german, "de", "de"},
      {AppLanguage::brazilianPortuguese, "pt_BR", "pt_BR"},
      {AppLanguage::russian, "ru", "ru"},
  };
  for (const auto& c : cases) {
    const AppLocale locale = appLanguageLocale(c.language);
    EXPECT_EQ(locale.toString(), QString::fromLatin1(c.locale));
    EXPECT_EQ(lookupAppLocalizations(locale)->localeName(), QString::fromLatin1(c.catalogue));
  }
  // Ten supported locales, ordered from zh_CN to ru, and each must pass `isSupportedAppLocale`.
  ASSERT_EQ(appLocales().size(), 10);
  EXPECT_EQ(appLocales().first().toString(), u"zh_CN");
  EXPECT_EQ(appLocales().last().toString(), u"ru");
  for (const AppLocale& locale : appLocales()) EXPECT_TRUE(isSupportedAppLocale(locale));
}

// The system entry is translated into the viewing catalogue's language, while a language's own
// name stays native in every catalogue ("Deutsch" under both English and Chinese).
TEST(AppLanguageResolution, Labels) {
  const auto en = lookupAppLocalizations(appLanguageLocale(AppLanguage::english));
  const auto zh = lookupAppLocalizations(appLanguageLocale(AppLanguage::simplifiedChinese));
  EXPECT_EQ(appLanguageLabel(AppLanguage::system, *en), u"Follow system");
  EXPECT_EQ(appLanguageLabel(AppLanguage::system, *zh), u"跟随系统");
  EXPECT_EQ(appLanguageLabel(AppLanguage::german, *en), u"Deutsch");
  EXPECT_EQ(appLanguageLabel(AppLanguage::german, *zh), u"Deutsch");
}

TEST(LocalizationScope, NearestScopeWinsAndNoneMeansSimplifiedChinese) {
  // `root` lives on the stack and owns `page` and `row` through Qt parenting, so both are deleted
  // with it at the end of the test.
  QWidget root;
  auto* page = new QWidget(&root);
  auto* row = new QWidget(page);
  // With no scope set on any ancestor the lookup falls back to the "zh" catalogue, and `coreText`
  // returns the Chinese source unchanged.
  EXPECT_EQ(MovaroL10n::l10n(row)->localeName(), u"zh");
  EXPECT_EQ(appLanguageOf(row), AppLanguage::simplifiedChinese);
  EXPECT_EQ(MovaroL10n::coreText(row, QStringLiteral("超时")), u"超时");

  // A scope on `root` reaches `row` by walking up through `page`.
  MovaroL10n::setScopeLocale(&root, appLanguageLocale(AppLanguage::english));
  EXPECT_EQ(MovaroL10n::l10n(row)->localeName(), u"en");
  EXPECT_EQ(appLanguageOf(row), AppLanguage::english);
  EXPECT_EQ(MovaroL10n::coreText(row, QStringLiteral("超时")), u"Timed out");

  // `page` is nearer to `row` than `root`, so `row` turns Traditional while `root` keeps English.
  // A null widget still gets "zh".
  MovaroL10n::setScopeLocale(page, appLanguageLocale(AppLanguage::traditionalChinese));
  EXPECT_EQ(MovaroL10n::l10n(row)->localeName(), u"zh_Hant");
  EXPECT_EQ(appLanguageOf(row), AppLanguage::traditionalChinese);
  EXPECT_EQ(MovaroL10n::l10n(&root)->localeName(), u"en");
  EXPECT_EQ(MovaroL10n::l10n(nullptr)->localeName(), u"zh");
}

// `fromTag` accepts '-' and '_', keeps a numeric region such as 419, drops the extension after the
// region, and fixes case: "zh-hans-cn" gives script Hans and region CN.
TEST(AppLocaleTags, ParsesLanguageScriptAndCountry) {
  EXPECT_EQ(AppLocale::fromTag(u"zh-Hant-TW"),
            (AppLocale{QStringLiteral("zh"), QStringLiteral("Hant"), QStringLiteral("TW")}));
  EXPECT_EQ(AppLocale::fromTag(u"pt_BR"), (AppLocale{QStringLiteral("pt"), {}, QStringLiteral("BR")}));
  EXPECT_EQ(AppLocale::fromTag(u"es-419"), (AppLocale{QStringLiteral("es"), {}, QStringLiteral("419")}));
  EXPECT_EQ(AppLocale::fromTag(u"en-US-u-ca-gregory"),
            (AppLocale{QStringLiteral("en"), {}, QStringLiteral("US")}));
  EXPECT_EQ(AppLocale::fromTag(u"zh-hans-cn"),
            (AppLocale{QStringLiteral("zh"), QStringLiteral("Hans"), QStringLiteral("CN")}));
}

}  // namespace
}  // namespace movaro::l10n
