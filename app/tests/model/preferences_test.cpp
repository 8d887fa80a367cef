/*
 * Checks the app preference models. AppLanguage values must map exactly to their codes and native
 * names, and an app language must be chosen correctly from the system's locale list. The tests
 * also cover AppPreferences defaults, equality and hashing, the initial stored state, enum name
 * round trips, and the user agent strings AppInfo builds from the version.
 */
#include "core/model/app_info.h"
#include "core/model/app_preferences.h"

#include <QSet>
#include <gtest/gtest.h>

namespace movaro {
namespace {

TEST(AppLanguage, FromCodeIsExact) {
  EXPECT_EQ(appLanguageFromCode(QStringLiteral("zh-Hans")), AppLanguage::simplifiedChinese);
  // Codes match case-sensitively; anything unknown, including a lower-case script tag, falls back
  // to system.
  EXPECT_EQ(appLanguageFromCode(QStringLiteral("zh-hans")), AppLanguage::system);
  EXPECT_EQ(appLanguageFromCode(QStringLiteral("pt-BR")), AppLanguage::brazilianPortuguese);
  EXPECT_EQ(appLanguageFromCode(QString()), AppLanguage::system);
  EXPECT_EQ(appLanguageFromCode(QStringLiteral("xx")), AppLanguage::system);
  for (AppLanguage language : allAppLanguages()) EXPECT_EQ(appLanguageFromCode(codeOf(language)), language);
  EXPECT_EQ(allAppLanguages().size(), 11);
  // The system choice has no native name of its own.
  EXPECT_FALSE(nativeNameOf(AppLanguage::system));
  EXPECT_EQ(nativeNameOf(AppLanguage::brazilianPortuguese), QStringLiteral("Português (Brasil)"));
  EXPECT_EQ(nativeNameOf(AppLanguage::traditionalChinese), QStringLiteral("繁體中文"));
}

TEST(AppLanguage, ResolveSystemLocales) {
  using L = LocaleCandidate;
  struct Case {
    QList<LocaleCandidate> locales;
    AppLanguage language;
  };
  // Candidates are tried in order and the first supported one wins, so Swedish is skipped for
  // Japanese; with no candidates, English is used. Language and script compare without regard to
  // case. An explicit script outranks the region, so tw with Hans is simplified. zh with HK is
  // traditional, bare zh is simplified, and pt with any region gives Brazilian Portuguese. The
  // language field is never split, so "pt-BR" and "system" are unsupported.
  const QList<Case> cases = {
      {{L{"zh", QStringLiteral("HK"), std::nullopt}}, AppLanguage::traditionalChinese},
      {{L{"zh", QStringLiteral("tw"), QStringLiteral("Hans")}}, AppLanguage::simplifiedChinese},
      {{L{"ZH", std::nullopt, QStringLiteral("HANT")}}, AppLanguage::traditionalChinese},
      {{L{"zh", std::nullopt, std::nullopt}}, AppLanguage::simplifiedChinese},
      {{L{"pt", QStringLiteral("PT"), std::nullopt}}, AppLanguage::brazilianPortuguese},
      {{L{"sv", {}, {}}, L{"ja", {}, {}}}, AppLanguage::japanese},
      {{L{"sv", {}, {}}}, AppLanguage::english},
      {{}, AppLanguage::english},
      {{L{"pt-BR", {}, {}}}, AppLanguage::english},
      {{L{"system", {}, {}}}, AppLanguage::english},
      {{L{"DE", QStringLiteral("AT"), {}}}, AppLanguage::german},
  };
  for (const Case& c : cases) EXPECT_EQ(resolveSystemAppLanguage(c.locales), c.language);
}

TEST(AppPreferences, DefaultsNamesAndHash) {
  const AppPreferences defaults;
  EXPECT_EQ(defaults.routingMode, RoutingMode::rule);
  EXPECT_EQ(defaults.tunnelMethod, TunnelMethod::quick);
  EXPECT_TRUE(defaults.keepRunningOnClose);
  EXPECT_FALSE(defaults.notificationsEnabled);
  AppPreferences changed = defaults;
  changed.language = AppLanguage::korean;
  // Language takes part in both equality and the hash, and system is its default value.
  EXPECT_NE(changed, defaults);
  EXPECT_NE(qHash(changed), qHash(defaults));
  changed.language = AppLanguage::system;
  EXPECT_EQ(changed, defaults);
  EXPECT_EQ(qHash(changed), qHash(defaults));

  EXPECT_EQ(kernelNameOf(RoutingMode::rule), QStringLiteral("rule"));
  EXPECT_EQ(kernelNameOf(RoutingMode::global), QStringLiteral("global"));
  EXPECT_EQ(toName(StateLoadStatus::unavailable), QStringLiteral("unavailable"));
  EXPECT_EQ(tunnelMethodFromName(QStringLiteral("tun")), TunnelMethod::tun);
  // Names are exact, so "Dark" with a capital does not parse.
  EXPECT_FALSE(appearanceFromName(QStringLiteral("Dark")));
  EXPECT_EQ(userRuleSourceFromName(QStringLiteral("custom")), UserRuleSource::custom);
  const QSet<TunnelMethod> methods{TunnelMethod::tun};
  EXPECT_TRUE(methods.contains(TunnelMethod::tun));

  const StateLoadResult initial;
  EXPECT_EQ(initial.state.schemaVersion, 1);
  EXPECT_EQ(initial.state.subscriptionFetchRevision, 2);
  // A fresh load result starts with no selected node.
  EXPECT_FALSE(initial.state.selectedTag);
}

TEST(AppInfo, UserAgents) {
  struct Case {
    QString version;
    QString legacy;
  };
  // The version is trimmed, and a blank version falls back to 0.1.0.
  const QList<Case> cases = {
      {QStringLiteral("0.2.0"), QStringLiteral("Movaro/0.2.0")},
      {QStringLiteral(" 1.0 \n"), QStringLiteral("Movaro/1.0")},
      {QStringLiteral("  "), QStringLiteral("Movaro/0.1.0")},
      {QString(), QStringLiteral("Movaro/0.1.0")},
  };
  for (const Case& c : cases) {
    const AppInfo info{c.version, QStringLiteral("2"), QString(), QStringLiteral("macos")};
    EXPECT_EQ(info.legacyUserAgent(), c.legacy);
    // The full user agent is the legacy one plus " (clash.meta)"; the other AppInfo fields change
    // neither string in these cases.
    EXPECT_EQ(info.userAgent(), c.legacy + QStringLiteral(" (clash.meta)"));
  }
}

}  // namespace
}  // namespace movaro
