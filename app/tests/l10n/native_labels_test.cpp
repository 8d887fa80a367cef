/*
 * Checks that the labels and notification texts built from the generated localizations are the
 * expected strings for each language. `lookup` resolves a tag to a fresh `AppLocalizations`, and
 * `wire` searches the key/value list that `toWire` flattens a `TrayLabels` record into. The cases
 * show three things: the macOS flag changes some texts, only the macOS record carries the main
 * menu, and notification templates keep their `{name}` and `{date}` marks until
 * `NotificationTexts::fill` replaces them.
 */
#include "l10n/native_labels.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/notification_texts.h"

#include <gtest/gtest.h>

namespace movaro::l10n {
namespace {

// Each call builds a new localization object, so the equality test below compares records built
// from two separate lookups rather than one object with itself.
std::unique_ptr<AppLocalizations> lookup(const char* tag) {
  return lookupAppLocalizations(AppLocale::fromTag(QString::fromLatin1(tag)));
}

// Scans linearly and returns the first pair whose key matches.
QString wire(const TrayLabels& labels, const char* key) {
  for (const auto& [k, v] : labels.toWire())
    if (k == QLatin1String(key)) return v;
  // A visible sentinel rather than an empty string, so an absent key fails EXPECT_EQ with a
  // readable value instead of looking like a blank translation.
  return QStringLiteral("<missing>");
}

TEST(NativeLabels, MacOsAndOtherDesktopMembers) {
  // One key can differ only by platform: zh statusStarting is "正在连接" with mac true and "连接中…" with
  // mac false. Menu entries appear on the wire with a "menu." prefix.
  const struct {
    const char* lang;
    bool mac;
    const char* key;
    const char* text;
  } cases[] = {
      {"zh", true, "statusStarting", "正在连接"},
      {"zh", true, "statusStopping", "正在断开"},
      {"zh", false, "statusStarting", "连接中…"},
      {"zh", false, "statusStopping", "断开中…"},
      {"zh", true, "disconnectFailed", "断开没有完成，请再试一次"},
      {"zh", false, "disconnectFailed", "断开失败，请再试一次"},
      {"zh", true, "closeHintBody",
       "连接保持不变，可再次打开窗口。点这个图标打开沐岚；要退出，右键选「退出沐岚」。"},
      {"zh", true, "helperInstallPrompt", "Movaro 沐岚 需要安装连接服务（只需一次）。"},
      {"en", true, "connect", "Connect"},
      {"en", true, "open", "Open Movaro"},
      {"en", true, "subscriptions", "Subscription"},
      {"en", true, "settings", "Settings"},
      {"en", true, "quit", "Quit Movaro"},
      {"en", true, "tooltip", "Movaro 沐岚"},
      {"en", true, "statusRunning", "Connected"},
      {"en", true, "statusStarting", "Connecting"},
      {"en", false, "statusStarting", "Connecting…"},
      {"en", true, "statusStopping", "Disconnecting"},
      {"en", false, "statusStopping", "Disconnecting…"},
      {"en", true, "statusStopped", "Not connected"},
      {"en", true, "statusUnknown", "Status unknown"},
      {"en", true, "closeHintTitle", "Movaro is still running in the background"},
      {"de", true, "statusStopping", "Trenne"},
      {"de", false, "statusStopping", "Trenne …"},
      {"de", false, "statusStarting", "Verbindung wird hergestellt …"},
      {"pt-BR", true, "quit", "Sair do Movaro"},
      {"pt", true, "menu.quit", "Encerrar Movaro"},
      {"zh-Hant", true, "menu.settings", "設定⋯"},
      {"zh-Hant", true, "tooltip", "Movaro 沐嵐"},
      {"ko", true, "menu.about", "Movaro에 관하여"},
      {"ru", true, "menu.minimize", "Свернуть в Dock"},
      {"zh", true, "menu.copy", "拷贝"},
      {"en", true, "menu.findEllipsis", "Find…"},
  };
  // The streamed language, flag and key identify which row failed.
  for (const auto& c : cases)
    EXPECT_EQ(wire(nativeLabelsFor(*lookup(c.lang), c.mac), c.key), QString::fromUtf8(c.text))
        << c.lang << " " << c.mac << " " << c.key;
}

// The English macOS menu has 51 entries, running from "about" to "help". The macOS record carries
// exactly that map, and the other platform gets an empty one. The wire size of 16 + 51 is the
// record's 16 other labels plus one pair per menu entry.
TEST(NativeLabels, MainMenuOnlyOnMacOs) {
  const auto en = lookup("en");
  const OrderedTextMap menu = macMainMenuLabels(*en);
  ASSERT_EQ(menu.size(), 51);
  EXPECT_EQ(menu.first().first, u"about");
  EXPECT_EQ(menu.first().second, u"About Movaro");
  EXPECT_EQ(menu.last().first, u"help");
  EXPECT_EQ(nativeLabelsFor(*en, true).menu, menu);
  EXPECT_TRUE(nativeLabelsFor(*en, false).menu.isEmpty());
  EXPECT_EQ(nativeLabelsFor(*en, true).toWire().size(), 16 + 51);
}

// The zh/en inequality at the end keeps the equality checks from passing through an operator==
// that ignores its contents.
TEST(NativeLabels, SameLanguageGivesEqualRecords) {
  for (const char* lang : {"zh", "en", "zh-Hant"}) {
    EXPECT_EQ(nativeLabelsFor(*lookup(lang), true), nativeLabelsFor(*lookup(lang), true)) << lang;
    EXPECT_EQ(notificationTextsFor(*lookup(lang)), notificationTextsFor(*lookup(lang))) << lang;
  }
  EXPECT_FALSE(nativeLabelsFor(*lookup("zh"), true) == nativeLabelsFor(*lookup("en"), true));
}

TEST(NotificationTextsBuilder, TemplatesKeepTheirMarks) {
  const NotificationTexts en = notificationTextsFor(*lookup("en"));
  EXPECT_EQ(en.expirySoonTitle, u"Your plan is about to expire");
  EXPECT_EQ(en.expirySoonBody, u"“{name}” expires on {date} — remember to renew.");
  // fill replaces {name} with "A" and {date} with "2026-01-31" and leaves the rest of the template
  // unchanged.
  EXPECT_EQ(NotificationTexts::fill(en.expirySoonBody, QStringLiteral("A"), QStringLiteral("2026-01-31")),
            u"“A” expires on 2026-01-31 — remember to renew.");
  EXPECT_EQ(en.expirySoonBodyUnnamed, u"Your subscription expires on {date} — remember to renew.");
  EXPECT_EQ(en.expiredTitle, u"Plan expired");
  EXPECT_EQ(en.expiredBodyUnnamed, u"Plan expired — the servers may no longer connect.");
  // The unnamed expired body must carry no placeholder, because nothing fills it.
  EXPECT_FALSE(en.expiredBodyUnnamed.contains(u'{'));
  EXPECT_EQ(en.tunnelDownTitle, u"Connection lost");
  EXPECT_EQ(en.reconnectPausedTitle, u"Automatic reconnection paused");

  const NotificationTexts zh = notificationTextsFor(*lookup("zh"));
  EXPECT_EQ(zh.expirySoonBody, u"「{name}」将于 {date} 到期，记得续费。");
  EXPECT_EQ(zh.expiredBody, u"「{name}」已到期，线路可能都连不上了。续费后打开沐岚更新订阅即可。");
  EXPECT_EQ(zh.expiredTitle, u"套餐已到期");
  EXPECT_EQ(zh.tunnelDownBody, u"隧道意外断开，目前流量没有走代理。打开沐岚重新连接。");
  EXPECT_EQ(zh.reconnectPausedBody,
            u"隧道在短时间内被系统反复中断，已停止自动重连，目前流量没有走代理。打开沐岚手动连接。");
}

}  // namespace
}  // namespace movaro::l10n
