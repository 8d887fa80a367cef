/*
 * Builds the user-facing sentences of the connection runtime by joining fixed UTF-8 fragments
 * around a variable part such as a seconds count, a node tag or an error reason. The four timeout
 * texts share one prefix from waited() and differ only in the advice appended for the platform or
 * stage. durationText renders an elapsed time in at most two adjacent units, and ranFor wraps that
 * text in parentheses or yields an empty string.
 */
#include "core/runtime/runtime_texts.h"

#include <array>

namespace movaro {

namespace {
QString u8(const char* text) { return QString::fromUtf8(text); }

QString waited(int seconds) { return u8("连接超时：等了 ") + QString::number(seconds) + u8(" 秒还没连上，已停止。"); }
}  // namespace

QString RuntimeTexts::connectTimeoutMac(int seconds) {
  return waited(seconds) + u8("请再试一次；一直这样就重启电脑后再试。");
}

QString RuntimeTexts::connectTimeoutWindowsTun(int seconds) {
  return waited(seconds) + u8("请再试一次；一直这样就把连接方式改成快速模式，或重启电脑后再试。");
}

QString RuntimeTexts::connectTimeoutWindowsTunAdapter(int seconds) {
  return waited(seconds) + u8("建虚拟网卡卡住了，可能有其他软件正在安装虚拟网卡驱动。请稍后再试；一直这样就重启电脑。");
}

QString RuntimeTexts::connectTimeout(int seconds) { return waited(seconds) + u8("请再试一次。"); }

QString RuntimeTexts::subscriptionReloadFailed(const QString& reason) {
  return u8("订阅已更新，但没能热应用到当前连接：") + reason + u8("。重新连接后生效。");
}

QString RuntimeTexts::rulesReloadFailed(const QString& reason) {
  return u8("规则已保存，但没能应用到当前连接：") + reason + u8("。重新连接后生效。");
}

QString RuntimeTexts::conflictRunning(const QString& name) {
  return u8("检测到 ") + name +
         u8(" 正在运行，两个代理软件会互相抢网络：先退出它（任务管理器里也结束它的后台进程）再连接。");
}

QString RuntimeTexts::startupNodeMismatch(const QString& tag) {
  return u8("没能切到「") + tag + u8("」，本次走的是第一条线路。");
}

QString RuntimeTexts::kernelFatal(const QString& reason) {
  return u8("隧道被内核中止：") + reason + u8("，请重新连接。");
}

QString RuntimeTexts::kernelFatalInBackground(const QString& reason) {
  return u8("隧道在后台被内核中止：") + reason + u8("，这期间流量没有走代理，请重新连接。");
}

QString RuntimeTexts::setModeFailed(const QString& reason) { return u8("切换分流模式失败：") + reason; }

QString RuntimeTexts::switchNodeFailed(const QString& reason) {
  return u8("切换线路失败：") + reason + u8("，断开重连一次即可。");
}

QString RuntimeTexts::nodeNotInSubscription(const QString& tag) {
  return u8("线路「") + tag + u8("」不在当前订阅里，刷新一次订阅再试。");
}

QString RuntimeTexts::ranFor(std::chrono::microseconds duration) {
  const auto text = durationText(duration);
  return text ? u8("（当时已运行 ") + *text + u8("）") : QString();
}

std::optional<QString> RuntimeTexts::durationText(std::chrono::microseconds duration) {
  // The cast truncates toward zero, so 1.9 s counts as 1, and anything under a second, including a
  // negative duration, gives none.
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  if (seconds < 1) return std::nullopt;
  // Hours are not folded into days: 90000 s gives 25 hours.
  const std::array<long long, 3> values{seconds / 3600, seconds / 60 % 60, seconds % 60};
  const std::array<const char*, 3> units{"小时", "分钟", "秒"};
  std::size_t first = 0;
  while (values[first] == 0) ++first;  // the seconds part is above 0 when the others are not
  QString text;
  // Only the first nonzero part and its neighbour are considered, and a zero neighbour is left
  // out. 3725 s gives {1, 2, 5} and prints hours and minutes. 3605 s gives {1, 0, 5} and prints
  // hours alone. 65 s gives {0, 1, 5} and prints minutes and seconds.
  for (std::size_t i = first; i < values.size() && i <= first + 1; ++i) {
    if (values[i] != 0) text += QString::number(values[i]) + u8(units[i]);
  }
  return text;
}

}  // namespace movaro
