/*
 * Tests how MacFailures turns failures of the macOS platform channel and the tunnel's last-error
 * text into MovaroFailure values with a code, a message for the user and a detail for diagnostics.
 * Each case feeds one input and compares all three parts.
 */
#include "platform/macos/mac_failures.h"

#include <gtest/gtest.h>

#include "channels/channel_error.h"
#include "printers.h"

namespace movaro {
namespace {

QString t(const char* text) {
  return QString::fromUtf8(text);
}

// The channel code picks the failure code by exact, case-sensitive match, and unknown codes become
// platformCallFailed; in these cases a message is shown only when it holds Chinese text, after a
// lower-case prefix ending in a colon and surrounding spaces are cut, while Busy with a capital
// stays part of the text.
TEST(MacFailures, ChannelErrorsByCodeAndMessage) {
  struct Case {
    std::string code;
    std::string message;
    channels::Value details;
    FailureCode expected;
    QString shown;
  };
  const std::vector<Case> cases = {
      {"helper_unreachable", "busy: 小助手正忙", nullptr, FailureCode::helperNotInstalled, t("小助手正忙")},
      {"start_failed", "engine refused", nullptr, FailureCode::tunnelStartFailed, QString()},
      {"start_failed", "Busy: 引擎拒绝", nullptr, FailureCode::tunnelStartFailed, t("Busy: 引擎拒绝")},
      {"helper_no_answer", "unauthorized:没回话", nullptr, FailureCode::helperNoAnswer, t("没回话")},
      {"helper_install_cancelled", "  foreign_owner:  别人的隧道 ", nullptr,
       FailureCode::helperInstallCancelled, t("别人的隧道")},
      {"helper_install_failed", "bad request: 请求不对", nullptr, FailureCode::helperNotInstalled,
       t("请求不对")},
      {"weird_code", "出错了", nullptr, FailureCode::platformCallFailed, t("出错了")},
      {"Start_Failed", "出错了", nullptr, FailureCode::platformCallFailed, t("出错了")},
      {"malformed_reply", "cbor: bad", nullptr, FailureCode::platformCallFailed, QString()},
      {"start_failed", "", 5, FailureCode::tunnelStartFailed, QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + " / " + c.message);
    const MovaroFailure failure =
        MacFailures::fromPlatformException(channels::ChannelError(c.code, c.message, c.details));
    EXPECT_EQ(failure.code(), c.expected);
    EXPECT_EQ(failure.message(), c.shown);
    // The detail always quotes the raw code and message, untrimmed.
    EXPECT_EQ(failure.detail(), t("PlatformException(") + QString::fromStdString(c.code) + t("): ") +
                                    QString::fromStdString(c.message));
  }
  // String details are appended on a new line; the numeric details of the last case above add
  // nothing.
  const MovaroFailure withDetails =
      MacFailures::fromPlatformException(channels::ChannelError("start_failed", "x", "helper said no"));
  EXPECT_EQ(withDetails.detail(), t("PlatformException(start_failed): x\nhelper said no"));
}

TEST(MacFailures, LastErrorKinds) {
  struct Case {
    std::optional<QString> text;
    std::optional<MovaroFailure> expected;
  };
  // Last-error text reads kind|text with an exact kind before the bar: helperExited carries
  // nothing more, dropped keeps only the trimmed text after the bar in its detail, fatal shows
  // that text and quotes the whole raw string, and a space before the bar, an empty kind or no bar
  // falls back to tunnelStartFailed.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {t("   "), std::nullopt},
      {t("helperExited|"), MovaroFailure(FailureCode::helperExitedUnexpectedly)},
      {t("dropped| utun gone "),
       MovaroFailure(FailureCode::tunnelDroppedBySystem, QString(), t("macos lastError: utun gone"))},
      {t("fatal|FATAL bind: address in use"),
       MovaroFailure(FailureCode::kernelFatal, t("FATAL bind: address in use"),
                     t("macos lastError: fatal|FATAL bind: address in use"))},
      {t("fatal|"), MovaroFailure(FailureCode::kernelFatal, QString(), t("macos lastError: fatal|"))},
      {t("fatal |x"),
       MovaroFailure(FailureCode::tunnelStartFailed, QString(), t("macos lastError: fatal |x"))},
      {t("|dropped"),
       MovaroFailure(FailureCode::tunnelStartFailed, QString(), t("macos lastError: |dropped"))},
      {t("something odd"),
       MovaroFailure(FailureCode::tunnelStartFailed, QString(), t("macos lastError: something odd"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or(t("<none>")).toStdString());
    EXPECT_EQ(MacFailures::fromLastError(c.text), c.expected);
  }
}

TEST(MacFailures, ChannelFailureAndChineseTest) {
  // A channel failure has no user message; its detail names the method and the reason.
  const MovaroFailure failure = MacFailures::channelFailure(t("prepare"), t("no handler"));
  EXPECT_EQ(failure.code(), FailureCode::platformCallFailed);
  EXPECT_TRUE(failure.message().isEmpty());
  EXPECT_EQ(failure.detail(), t("平台调用失败：prepare: no handler"));
  EXPECT_TRUE(MacFailures::hasChinese(t("a一")));
  // U+9FFF, the last code point of the CJK Unified Ideographs block, counts, while the ideographic
  // zero and full-width Latin letters below do not.
  EXPECT_TRUE(MacFailures::hasChinese(t("鿿")));
  EXPECT_FALSE(MacFailures::hasChinese(t("〇 ＡＢ")));
}

}  // namespace
}  // namespace movaro
