/*
 * Checks how locale tags are resolved to the generated localization classes and what those classes
 * return. A tag is parsed into an AppLocale with its language, script and country codes, and
 * deprecated codes are replaced first. An unsupported result throws UnsupportedLocaleError.
 * zh_Hant and pt_BR extend zh and pt, and every other language holds all of its own entries. The
 * tests also cover plural and select forms and how arguments are inserted into texts.
 */
#include "l10n/generated/app_localizations.h"
#include "l10n/generated/app_localizations_pt.h"
#include "l10n/generated/app_localizations_zh.h"
#include "l10n/generated/catalogue_tables.h"
#include "l10n/unsupported_locale_error.h"

#include <gtest/gtest.h>

namespace movaro::l10n {
namespace {

// Each call builds a new object that the caller owns. fromLatin1 makes this helper suitable only
// for ASCII tags.
std::unique_ptr<AppLocalizations> lookup(const char* tag) {
  return lookupAppLocalizations(AppLocale::fromTag(QString::fromLatin1(tag)));
}

// Only an explicit Hant script selects zh_Hant: zh-TW falls to zh, and zh-Hans-HK stays zh. pt-BR
// is the only country that selects a class of its own.
TEST(CatalogueLookup, PicksTheLanguageClassByLanguageScriptAndCountry) {
  const struct {
    const char* tag;
    const char* localeName;
  } cases[] = {
      {"zh-Hant-TW", "zh_Hant"},
      {"zh-Hant", "zh_Hant"},
      {"zh-TW", "zh"},
      {"zh-CN", "zh"},
      {"zh-Hans-HK", "zh"},
      {"pt-BR", "pt_BR"},
      {"pt-PT", "pt"},
      {"pt", "pt"},
      {"en-US", "en"},
      {"de-AT", "de"},
      {"es-419", "es"},
      {"fr-CA", "fr"},
      {"ja", "ja"},
      {"ko-KR", "ko"},
      {"ru-RU", "ru"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lookup(c.tag)->localeName(), QString::fromLatin1(c.localeName)) << c.tag;
}

TEST(CatalogueLookup, ScriptMustBeSpelledHant) {
  // The script code is compared exactly, so a lowercase "hant" is not Hant and the lookup falls
  // back to zh.
  EXPECT_EQ(lookupAppLocalizations({QStringLiteral("zh"), QStringLiteral("hant"), {}})->localeName(), u"zh");
}

// xx and nb-NO have no catalogue either, so every tag listed here must be rejected both by the
// support check and by the lookup.
TEST(CatalogueLookup, ReplacesDeprecatedCodesBeforeChoosing) {
  // "iw" becomes "he" and "in" becomes "id": neither has a catalogue.
  for (const char* tag : {"iw", "in", "he", "nb-NO", "xx"}) {
    EXPECT_FALSE(isSupportedAppLocale(AppLocale::fromTag(QString::fromLatin1(tag)))) << tag;
    EXPECT_THROW(lookup(tag), UnsupportedLocaleError) << tag;
  }
  try {
    lookup("iw");
    FAIL();
  } catch (const UnsupportedLocaleError& e) {
    // The message quotes the replaced code "he", not the tag as written.
    EXPECT_NE(std::string(e.what()).find("\"he\""), std::string::npos) << e.what();
  }
  // A deprecated country is replaced too: pt-BR stays pt-BR, but script and country are
  // read after canonicalisation.
  EXPECT_EQ(canonicalCountryCode(QStringLiteral("DD")), u"DE");
  EXPECT_EQ(canonicalCountryCode(QStringLiteral("ZR")), u"CD");
  EXPECT_EQ(canonicalLanguageCode(QStringLiteral("mo")), u"ro");
  EXPECT_TRUE(isSupportedAppLocale({QStringLiteral("zh"), QStringLiteral("Hant"), QStringLiteral("TW")}));
}

TEST(CatalogueLookup, InheritanceOfTraditionalChineseAndBrazilianPortuguese) {
  const auto zh = lookup("zh");
  const auto hant = lookup("zh-Hant-TW");
  // The zh_Hant class derives from AppLocalizationsZh, so the cast succeeds. The brand texts below
  // show its own Traditional forms, with 嵐 instead of 岚.
  EXPECT_NE(dynamic_cast<AppLocalizationsZh*>(hant.get()), nullptr);
  EXPECT_EQ(hant->appName(), u"Movaro 沐嵐");
  EXPECT_EQ(hant->appNameShort(), u"沐嵐");
  EXPECT_EQ(hant->macMenuSettings(), u"設定⋯");
  // Texts without a Traditional form are inherited from Simplified Chinese.
  EXPECT_EQ(hant->coreUnknownReason(), u"未知原因");
  EXPECT_EQ(hant->macMenuRedo(), u"重做");

  const auto pt = lookup("pt");
  const auto br = lookup("pt-BR");
  EXPECT_NE(dynamic_cast<AppLocalizationsPt*>(br.get()), nullptr);
  // messageFor returns a pointer into a table, as the check on &own[i] below shows. This test
  // therefore proves that pt_BR serves every index from pt's very entries, not from equal copies.
  for (int i = 0; i < kMessageCount; ++i) EXPECT_EQ(br->messageFor(i), pt->messageFor(i)) << i;
  // The quit menu item and quitApp stay two separate texts, which the linter also enforces.
  EXPECT_EQ(br->macMenuQuit(), u"Encerrar Movaro");
  EXPECT_EQ(br->quitApp(), u"Sair do Movaro");
}

TEST(CatalogueLookup, EveryLanguageAnswersInItsOwnWords) {
  const auto de = lookup("de");
  const auto en = lookup("en");
  EXPECT_EQ(de->statusConnected(), u"Verbunden");
  EXPECT_EQ(de->homeWait(), u"Bitte warten");
  EXPECT_NE(de->homeWait(), en->homeWait());
  EXPECT_EQ(lookup("ko")->coreCheckTimeout(), u"시간 초과");
  // Only Traditional Chinese and Brazilian Portuguese take texts from another
  // language, the one they extend; every other language holds every key.
  for (const QString& lang : catalogueLocaleNames()) {
    if (lang == u"zh_Hant" || lang == u"pt_BR") continue;
    const auto l10n = lookupAppLocalizations(AppLocale::fromTag(lang));
    // The language's own table is indexed from 0 to kMessageCount-1. MessageForm::absent marks an
    // entry left to the extended language, which no language reaching this loop may have.
    const CatalogueMessage* own = ownCatalogueTable(lang);
    for (int i = 0; i < kMessageCount; ++i) {
      EXPECT_NE(own[i].form, MessageForm::absent) << lang.toStdString() << " " << i;
      EXPECT_EQ(l10n->messageFor(i), &own[i]) << lang.toStdString() << " " << i;
    }
  }
}

// Forms are chosen by CLDR rules. French 0 and Portuguese 0 take one. Russian 21 takes one, 3 and
// 24 take few, and 0, 11, 12 and 111 take many. English 0 takes other.
TEST(CataloguePlural, CountOnePicksTheOneFormAndCldrDecidesTheRest) {
  const struct {
    const char* lang;
    int count;
    const char* text;
  } cases[] = {
      {"en", 1, "1 server"},        {"en", 0, "0 servers"},
      {"en", 2, "2 servers"},       {"en", 1000000, "1000000 servers"},
      {"fr", 0, "0 serveur"},       {"fr", 1, "1 serveur"},
      {"fr", 2, "2 serveurs"},      {"fr", 1000000, "1000000 serveurs"},
      {"es", 0, "0 servidores"},    {"es", 1, "1 servidor"},
      {"pt", 0, "0 servidor"},      {"pt-BR", 0, "0 servidor"},
      {"pt-BR", 5, "5 servidores"}, {"de", 1, "1 Server"},
      {"de", 7, "7 Server"},        {"ru", 1, "1 сервер"},
      {"ru", 21, "21 сервер"},      {"ru", 3, "3 сервера"},
      {"ru", 24, "24 сервера"},     {"ru", 11, "11 серверов"},
      {"ru", 0, "0 серверов"},      {"ru", 111, "111 серверов"},
      {"ru", 12, "12 серверов"},    {"zh", 1, "1 条线路"},
      {"zh", 2, "2 条线路"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lookup(c.lang)->serverCount(c.count), QString::fromUtf8(c.text)) << c.lang << " " << c.count;
}

TEST(CataloguePlural, FixedOneFormsAndTheOtherPluralKeys) {
  const auto en = lookup("en");
  EXPECT_EQ(en->detailHours(1), u"1 hour");
  EXPECT_EQ(en->detailHours(24), u"24 hours");
  EXPECT_EQ(en->detailHoursRecommended(24), u"24 hours (recommended)");
  EXPECT_EQ(en->detailHoursRecommended(1), u"1 hour (recommended)");
  EXPECT_EQ(en->subsImported(1), u"1 subscription imported");
  EXPECT_EQ(en->subsImported(3), u"3 subscriptions imported");
  EXPECT_EQ(lookup("zh")->detailHours(24), u"24 小时");
  EXPECT_EQ(lookup("zh")->detailHoursRecommended(24), u"24 小时（推荐）");
  EXPECT_EQ(lookup("ko")->detailHours(24), u"24시간");
  EXPECT_EQ(lookup("ru")->subsImported(5), u"Импортировано 5 подписок");
  EXPECT_EQ(lookup("ru")->detailHoursRecommended(2), u"2 часа (рекомендуется)");
  EXPECT_EQ(lookup("fr")->subsImported(0), u"0 abonnement importé");
}

// Outside Chinese the select ignores its argument: any detail, including "other", gives the same
// fixed text and none of the detail appears. In Chinese the detail follows the "。".
TEST(CatalogueSelect, CoreRefusedShowsItsDetailOnlyInChinese) {
  for (const char* lang : {"de", "en", "es", "fr", "ja", "ko", "pt", "pt-BR", "ru"}) {
    const auto l = lookup(lang);
    const QString fixed = l->coreCoreRefused(QStringLiteral("端口被占用"));
    EXPECT_FALSE(fixed.isEmpty()) << lang;
    EXPECT_FALSE(fixed.contains(u"端口")) << lang;
    EXPECT_EQ(l->coreCoreRefused(QStringLiteral("other")), fixed) << lang;
    EXPECT_EQ(l->coreCoreRefused(QStringLiteral("a.other")), fixed) << lang;
  }
  EXPECT_EQ(lookup("en")->coreCoreRefused(QStringLiteral("x")),
            u"The connection service refused to start — see the diagnostic log for details.");
  EXPECT_EQ(lookup("zh")->coreCoreRefused(QStringLiteral("x")), u"连接服务拒绝启动。x");
  EXPECT_EQ(lookup("zh-Hant")->coreCoreRefused(QStringLiteral("x")), u"連線服務拒絕啟動。x");
}

// Values are inserted verbatim. "07" keeps its leading zero, and a value written like a
// placeholder, such as "{server}", is not filled again.
TEST(CatalogueConcatenation, ArgumentsAreInsertedUnchanged) {
  const auto en = lookup("en");
  const auto zh = lookup("zh");
  EXPECT_EQ(en->durationMinutesSeconds(3, QStringLiteral("07")), u"3 min 07 s");
  EXPECT_EQ(zh->durationHoursMinutes(2, 5), u"2 时 5 分");
  EXPECT_EQ(en->detailServerCountValue(12), u"12");
  EXPECT_EQ(zh->detailServerCountValue(12), u"12 条");
  EXPECT_EQ(en->homeSelectedServer(QStringLiteral("HK")), en->groupSelected(QStringLiteral("HK")));
  EXPECT_EQ(zh->homeSelectedServer(QStringLiteral("HK")), u"已选 HK");
  EXPECT_EQ(zh->groupSelected(QStringLiteral("HK")), u"已选：HK");
  EXPECT_EQ(en->homeStatusSemantics(QStringLiteral("Connected"), QStringLiteral("{server}")),
            u"Connected, {server}. Show current server");
  EXPECT_EQ(en->trafficTooltip(QStringLiteral("1 MB/s"), QStringLiteral("2 KB/s")),
            u"Download 1 MB/s · Upload 2 KB/s");
  // The notification bodies keep their marks whatever the arguments.
  EXPECT_EQ(
      en->notifyExpiredBody(QStringLiteral("A")),
      u"“{name}” has expired — the servers may no longer connect. After renewing, open Movaro and update the "
      u"subscription.");
}

// Every language except zh_Hant returns the Simplified brand name 沐岚. Other texts, such as
// aboutTitle, carry the Latin product name only.
TEST(CatalogueConcatenation, ProductNameIsChineseOnlyInTheBrandTexts) {
  for (const char* lang : {"zh", "en", "de", "es", "fr", "ja", "ko", "pt", "pt-BR", "ru"}) {
    EXPECT_EQ(lookup(lang)->appName(), u"Movaro 沐岚") << lang;
    EXPECT_EQ(lookup(lang)->appNameShort(), u"沐岚") << lang;
  }
  EXPECT_EQ(lookup("en")->aboutTitle(), u"About Movaro");
}

}  // namespace
}  // namespace movaro::l10n
