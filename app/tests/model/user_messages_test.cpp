/*
 * Checks how DefaultUserFacingMessages turns raw error text and MovaroFailure values into short
 * Chinese sentences for users. error() cleans and classifies raw text, and describe() prefers a
 * failure's own message over its code's default sentence. Every FailureCode must have a Chinese
 * default, and containsChinese decides which raw text may pass through as written.
 */
#include "core/model/user_messages.h"

#include <QSet>
#include <gtest/gtest.h>

namespace movaro {
namespace {

TEST(UserFacingMessages, ErrorClassifiesRawTexts) {
  const DefaultUserFacingMessages messages;
  struct Case {
    QString raw;
    QString sentence;
  };
  // Lines starting with [debug] are dropped and the rest trimmed; if nothing is left, the generic
  // retry sentence is used. HTTP statuses are read from forms such as "HTTP 403", http_401 and
  // http-502: 401 and 403 mean an expired subscription, 404 a missing service, and 5xx a server
  // fault. Blocks, HTML pages, JSON decode errors and network failures map to fixed sentences.
  // Other English text is kept, and Chinese text is kept after a word substitution, as the 机场节点
  // case shows.
  const QList<Case> cases = {
      {QStringLiteral("[debug] x\n详情：y"), QStringLiteral("操作没有完成，请稍后重试。")},
      {QStringLiteral("  \n "), QStringLiteral("操作没有完成，请稍后重试。")},
      {QStringLiteral("HTTP 403 Forbidden"), QStringLiteral("当前订阅已失效，请向服务商获取新的订阅。")},
      {QStringLiteral("http_401"), QStringLiteral("当前订阅已失效，请向服务商获取新的订阅。")},
      {QStringLiteral("订阅 HTTP 404"), QStringLiteral("找不到对应的服务。请检查地址，或联系服务商。")},
      {QStringLiteral("机场节点不可用"), QStringLiteral("服务商线路不可用")},
      // Chinese text passes even when it names a keyword class.
      {QStringLiteral("JSON 解析失败"), QStringLiteral("JSON 解析失败")},
      {QStringLiteral("Blocked by firewall"), QStringLiteral("服务暂时无法访问，请稍后重试。")},
      {QStringLiteral("<HTML><body>captcha"), QStringLiteral("服务暂时无法访问，请稍后重试。")},
      {QStringLiteral("json: cannot unmarshal"), QStringLiteral("无法处理服务商返回的数据，请重试或联系服务商。")},
      {QStringLiteral("HTTP 500"), QStringLiteral("服务暂时没有正常响应，请稍后重试。")},
      {QStringLiteral("status http-502 bad gateway"), QStringLiteral("服务暂时没有正常响应，请稍后重试。")},
      {QStringLiteral("The operation couldn't be completed"), QStringLiteral("网络连接出现问题。请检查网络后重试。")},
      {QStringLiteral("request timed out"), QStringLiteral("网络连接出现问题。请检查网络后重试。")},
      {QStringLiteral("something odd"), QStringLiteral("something odd")},
      // Debug lines go, the rest is trimmed and kept.
      {QStringLiteral("  first  \n[debug] trace\n  second "), QStringLiteral("first\nsecond")},
      // Full-width digits are no HTTP status.
      {QStringLiteral("http ５００"), QStringLiteral("http ５００")},
  };
  for (const Case& c : cases) EXPECT_EQ(messages.error(c.raw), c.sentence) << c.raw.toStdString();
}

TEST(UserFacingMessages, DescribeFallsBackToTheDefaultSentence) {
  const DefaultUserFacingMessages messages;
  EXPECT_EQ(messages.describe(MovaroFailure(FailureCode::coreMissing)), QStringLiteral("内核文件缺失，请重新安装沐岚。"));
  // A message that is not blank wins over the default sentence, after trimming.
  EXPECT_EQ(messages.describe(MovaroFailure(FailureCode::coreMissing, QStringLiteral(" x "))), QStringLiteral("x"));
  EXPECT_EQ(messages.describe(MovaroFailure(FailureCode::noNodes, QStringLiteral("  \n"))),
            QStringLiteral("订阅里没有可用线路，多半是套餐到期。"));
  // A kept message goes through the same word substitution as error().
  EXPECT_EQ(messages.describe(MovaroFailure(FailureCode::unknown, QStringLiteral("节点挂了"))), QStringLiteral("线路挂了"));
}

TEST(UserFacingMessages, EveryCodeHasItsSentence) {
  QSet<QString> distinctNames;
  // Each index below kFailureCodeCount must be a code with a non-empty Chinese sentence and a name
  // that parses back to it; 61 distinct names show that no two codes share a name.
  for (int i = 0; i < kFailureCodeCount; ++i) {
    const auto code = static_cast<FailureCode>(i);
    EXPECT_FALSE(DefaultUserFacingMessages::defaultSentence(code).isEmpty()) << i;
    EXPECT_TRUE(DefaultUserFacingMessages::containsChinese(DefaultUserFacingMessages::defaultSentence(code))) << i;
    distinctNames.insert(toName(code));
    EXPECT_EQ(failureCodeFromName(toName(code)), code);
  }
  EXPECT_EQ(distinctNames.size(), 61);
  struct Case {
    FailureCode code;
    QString sentence;
  };
  const QList<Case> spotChecks = {
      {FailureCode::invalidSubscriptionUrl, QStringLiteral("请输入有效的 HTTP 或 HTTPS 订阅链接")},
      {FailureCode::fetchTransport, QStringLiteral("网络连接出现问题。请检查网络后重试。")},
      {FailureCode::kernelPanic, QStringLiteral("订阅格式有问题，换一份或让服务商检查配置。")},
      {FailureCode::noConnectionTarget, QStringLiteral("先添加订阅并选择一条线路")},
      {FailureCode::tunnelDroppedBySystem, QStringLiteral("上次连接被系统断开，这期间流量没有走代理。")},
      {FailureCode::vpnRevoked, QStringLiteral("VPN 权限被其他应用接管，这期间流量没有走代理。")},
      {FailureCode::proxyPolicyLocked, QStringLiteral("系统代理被策略锁定，无法开启快速模式。")},
      {FailureCode::cancelled, QStringLiteral("操作没有完成，请稍后重试。")},
      {FailureCode::connectTimeout, QStringLiteral("连接超时：等了 60 秒还没连上，已停止。请再试一次。")},
      {FailureCode::coreRefused, QStringLiteral("连接服务拒绝启动。详情见诊断日志。")},
  };
  // Some codes share sentences with raw-text classes, such as fetchTransport with network failures
  // and cancelled with the generic retry sentence.
  for (const Case& c : spotChecks) EXPECT_EQ(DefaultUserFacingMessages::defaultSentence(c.code), c.sentence);
}

TEST(UserFacingMessages, RuleDomainHintNamesTheSharedExample) {
  // The same example domain feeds both the hint function and the invalidRuleDomain default
  // sentence.
  const QString domain = QString::fromUtf16(kExampleRuleDomain);
  EXPECT_EQ(domain, QStringLiteral("example.com"));
  const QString expected = QStringLiteral("请输入网站域名，例如 example.com 或 *.example.com");
  EXPECT_EQ(invalidRuleDomainMessage(), expected);
  EXPECT_EQ(DefaultUserFacingMessages::defaultSentence(FailureCode::invalidRuleDomain), expected);
}

TEST(UserFacingMessages, ContainsChineseRange) {
  EXPECT_TRUE(DefaultUserFacingMessages::containsChinese(QStringLiteral("a一")));
  EXPECT_TRUE(DefaultUserFacingMessages::containsChinese(QStringLiteral("\u9FFF")));
  // U+4E00 and U+9FFF count as Chinese, while U+3400, Hangul and half-width katakana do not.
  EXPECT_FALSE(DefaultUserFacingMessages::containsChinese(QStringLiteral("\u3400 한국어 ｱ")));
}

}  // namespace
}  // namespace movaro
