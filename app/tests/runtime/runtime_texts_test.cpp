/*
 * Checks the runtime's user-facing Chinese sentences against literal expected text. It covers the
 * message templates filled with their variable part, the duration wording, and the ran-for suffix
 * built on that wording. Each test is table-driven or a short list of direct comparisons.
 */
#include "core/runtime/runtime_texts.h"

#include <gtest/gtest.h>

namespace movaro {
namespace {

using namespace std::chrono_literals;

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// Each case pairs the text the runtime produced with the expected UTF-8 literal, so a single loop
// compares them all.
TEST(RuntimeTexts, SentencesCarryTheirVariablePart) {
  struct Case {
    QString actual;
    const char* expected;
  };
  const Case cases[] = {
      {RuntimeTexts::connectTimeoutMac(60), "连接超时：等了 60 秒还没连上，已停止。请再试一次；一直这样就重启电脑后再试。"},
      {RuntimeTexts::connectTimeoutWindowsTun(60),
       "连接超时：等了 60 秒还没连上，已停止。请再试一次；一直这样就把连接方式改成快速模式，或重启电脑后再试。"},
      {RuntimeTexts::connectTimeoutWindowsTunAdapter(60),
       "连接超时：等了 60 秒还没连上，已停止。建虚拟网卡卡住了，可能有其他软件正在安装虚拟网卡驱动。请稍后再试；一直这样就重启电脑。"},
      {RuntimeTexts::connectTimeout(60), "连接超时：等了 60 秒还没连上，已停止。请再试一次。"},
      {RuntimeTexts::subscriptionReloadFailed(text("超时")), "订阅已更新，但没能热应用到当前连接：超时。重新连接后生效。"},
      {RuntimeTexts::rulesReloadFailed(text("超时")), "规则已保存，但没能应用到当前连接：超时。重新连接后生效。"},
      {RuntimeTexts::conflictRunning(text("ClashX")),
       "检测到 ClashX 正在运行，两个代理软件会互相抢网络：先退出它（任务管理器里也结束它的后台进程）再连接。"},
      {RuntimeTexts::startupNodeMismatch(text("Tokyo")), "没能切到「Tokyo」，本次走的是第一条线路。"},
      {RuntimeTexts::kernelFatal(text("配置无效")), "隧道被内核中止：配置无效，请重新连接。"},
      {RuntimeTexts::kernelFatalInBackground(text("配置无效")),
       "隧道在后台被内核中止：配置无效，这期间流量没有走代理，请重新连接。"},
      {RuntimeTexts::setModeFailed(text("扩展响应异常。")), "切换分流模式失败：扩展响应异常。"},
      {RuntimeTexts::switchNodeFailed(text("线路不存在")), "切换线路失败：线路不存在，断开重连一次即可。"},
      {RuntimeTexts::nodeNotInSubscription(text("Osaka")), "线路「Osaka」不在当前订阅里，刷新一次订阅再试。"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, text(c.expected));
}

// Worked cases: anything under one second gives no text, and 1500ms truncates to 1 second. At most
// two adjacent units are kept and a lower one is dropped, so 3605s (1h 0m 5s) reads as 1 hour and
// 3725s (1h 2m 5s) as 1 hour 2 minutes. Hours never roll over into days: 90061s reads as 25 hours
// 1 minute.
TEST(RuntimeTexts, DurationTextTakesAtMostTwoNeighbouringUnits) {
  struct Case {
    std::chrono::microseconds duration;
    std::optional<const char*> expected;
  };
  const Case cases[] = {
      {0s, std::nullopt},           {999ms, std::nullopt},   {1s, "1秒"},           {5s, "5秒"},
      {1500ms, "1秒"},              {61s, "1分钟1秒"},       {90s, "1分钟30秒"},   {120s, "2分钟"},
      {3600s, "1小时"},             {3605s, "1小时"},        {3725s, "1小时2分钟"}, {7200s, "2小时"},
      {86400s, "24小时"},           {90061s, "25小时1分钟"},
  };
  for (const Case& c : cases) {
    const auto actual = RuntimeTexts::durationText(c.duration);
    if (c.expected) {
      // Streaming the microsecond count identifies the failing row when the table is long.
      EXPECT_EQ(actual, text(*c.expected)) << c.duration.count();
    } else {
      EXPECT_FALSE(actual) << c.duration.count();
    }
  }
}

// ranFor returns an empty string under one second; otherwise it wraps durationText in the
// bracketed ran-for phrase.
TEST(RuntimeTexts, RanForIsEmptyBelowASecond) {
  EXPECT_EQ(RuntimeTexts::ranFor(500ms), QString());
  EXPECT_EQ(RuntimeTexts::ranFor(1s), text("（当时已运行 1秒）"));
  EXPECT_EQ(RuntimeTexts::ranFor(3725s), text("（当时已运行 1小时2分钟）"));
}

}  // namespace
}  // namespace movaro
