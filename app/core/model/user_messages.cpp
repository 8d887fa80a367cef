/*
 * Turns raw error text and failure codes into one short Chinese sentence. error() first drops
 * debug and detail lines, then tests patterns in a fixed order and returns the first match's
 * sentence, or the cleaned text when nothing matches. describe() sends a non-blank failure message
 * through error() and otherwise looks up the code's sentence in a table indexed by the code's
 * value.
 */
#include "core/model/user_messages.h"

#include <array>

#include <QRegularExpression>
#include <QStringList>

#include "core/model/apple_text.h"

namespace movaro {

namespace {

// Built once as a static; the fallback for empty input and for codes whose table slot has no
// sentence.
const QString& retrySentence() {
  static const QString text = QStringLiteral("操作没有完成，请稍后重试。");
  return text;
}

// A plain substring test; error() passes lowercased text and lowercase needles, so its matching
// ignores case.
bool containsAny(const QString& text, std::initializer_list<const char16_t*> needles) {
  for (const char16_t* needle : needles) {
    if (text.contains(QStringView(needle))) return true;
  }
  return false;
}

QString cleaned(const QString& raw) {
  QStringList kept;
  // Each line is trimmed before the prefix test, so an indented "[debug]" line is dropped too; for
  // "Timed out\n [debug] x\n详情：y" only "Timed out" remains.
  for (const QString& line : raw.split(u'\n')) {
    const QString trimmed = AppleText::trimWhitespaces(line);
    if (trimmed.startsWith(QStringLiteral("[debug]")) || trimmed.startsWith(QStringLiteral("详情："))) continue;
    kept.append(trimmed);
  }
  return AppleText::trimWhitespacesAndNewlines(kept.join(u'\n'));
}

}  // namespace

QString invalidRuleDomainMessage() {
  const QString domain = QString::fromUtf16(kExampleRuleDomain);
  return QStringLiteral("请输入网站域名，例如 ") + domain + QStringLiteral(" 或 *.") + domain;
}

bool DefaultUserFacingMessages::containsChinese(const QString& text) {
  // Only the basic CJK ideograph block counts, so text whose only Chinese is full-width
  // punctuation such as "，" (U+FF0C) does not qualify.
  return AppleText::containsWhere(text, [](char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; });
}

QString DefaultUserFacingMessages::error(const QString& raw) const {
  // Matches "http" then an optional space, underscore or hyphen and three digits, such as
  // "http-502" or "http500"; static so it is compiled once.
  static const QRegularExpression httpStatus(QStringLiteral(R"(http[ _-]?\d{3})"));
  const QString text = cleaned(raw);
  // Reached when raw was blank or held only debug and detail lines.
  if (text.isEmpty()) return retrySentence();
  const QString lower = text.toLower();
  // HTTP statuses are classified before the Chinese pass-through.
  if (containsAny(lower, {u"http 401", u"http 403", u"http_401", u"http_403"})) {
    return QStringLiteral("当前订阅已失效，请向服务商获取新的订阅。");
  }
  if (containsAny(lower, {u"http 404", u"http_404"})) {
    return QStringLiteral("找不到对应的服务。请检查地址，或联系服务商。");
  }
  // Chinese text is returned as written, apart from two word replacements applied to every
  // occurrence.
  if (containsChinese(text)) {
    QString sentence = text;
    sentence.replace(QStringLiteral("节点"), QStringLiteral("线路"));
    sentence.replace(QStringLiteral("机场"), QStringLiteral("服务商"));
    return sentence;
  }
  // "<html" catches a web page sent back in place of subscription data.
  if (containsAny(lower, {u"blockedbyfirewall", u"firewall", u"<html", u"captcha"})) {
    return QStringLiteral("服务暂时无法访问，请稍后重试。");
  }
  if (containsAny(lower, {u"json", u"yaml", u"decode", u"encode", u"unmarshal", u"malformed", u"unexpected",
                          u"stack trace", u"exception", u"panic", u"goroutine", u"utf-8"})) {
    return QStringLiteral("无法处理服务商返回的数据，请重试或联系服务商。");
  }
  // Only reached after the 401, 403 and 404 tests and the data-format words, so "http 502" lands
  // here but "http 500 json" got the data sentence above.
  if (httpStatus.match(lower).hasMatch()) return QStringLiteral("服务暂时没有正常响应，请稍后重试。");
  if (containsAny(lower, {u"nsurl", u"nserror", u"errordomain", u"operation couldn't", u"operation could not",
                          u"network connection was lost", u"timed out", u"could not connect"})) {
    return QStringLiteral("网络连接出现问题。请检查网络后重试。");
  }
  // English text matching no pattern is shown cleaned but untranslated.
  return text;
}

QString DefaultUserFacingMessages::describe(const MovaroFailure& failure) const {
  // Blankness is tested on the trimmed message, so a whitespace-only message uses the code's
  // sentence; a message of only debug lines still goes to error() and gets the retry sentence.
  if (!AppleText::trimWhitespacesAndNewlines(failure.message()).isEmpty()) return error(failure.message());
  return defaultSentence(failure.code());
}

QString DefaultUserFacingMessages::defaultSentence(FailureCode code) {
  // Slot i holds the sentence for the code whose numeric value is i, so the order must follow
  // FailureCode's declaration; kFailureCodeCount sets the size.
  static const std::array<const char*, kFailureCodeCount> kSentences = {
      "请输入有效的 HTTP 或 HTTPS 订阅链接",
      "这份订阅已经添加",
      "这份订阅已被移除",
      nullptr,  // invalidRuleDomain: names the shared example domain
      "这个网站已经有一条规则",
      "这条规则已被移除",
      "订阅地址无效，需以 http:// 或 https:// 开头",
      "服务暂时没有正常响应，请稍后重试。",
      "订阅内容为空，可能是套餐已到期或地址填错了",
      "设备没有联网，请检查网络",
      "连接订阅服务器超时，稍后再试一次",
      "连不上订阅服务器，请确认地址没写错",
      "订阅地址是 http 明文，请向服务商索取 https 地址",
      "返回的是网页而不是订阅内容，请换个网络再试",
      "订阅内容异常地大，已停止解析。",
      "网络连接出现问题。请检查网络后重试。",
      "无法识别的订阅格式，请确认地址是订阅链接。",
      "订阅里没有可用线路，多半是套餐到期。",
      "无法处理服务商返回的数据，请重试或联系服务商。",
      "内核输出损坏，请重试或更新 App。",
      "内核返回格式不符，请更新 App。",
      "订阅格式有问题，换一份或让服务商检查配置。",
      "没有可用线路，请先导入订阅或检查套餐是否已到期",
      "线路数据格式不对，请刷新一次订阅再试。",
      "所选线路已不在当前订阅里，请重新选择",
      "先添加订阅并选择一条线路",
      "当前没有网络连接。",
      "隧道没能启动，原因见诊断日志。",
      "隧道被内核中止，请重新连接。",
      "隧道在后台被内核中止，这期间流量没有走代理，请重新连接。",
      "套餐已到期，线路可能都连不上了。",
      "套餐流量已用尽，线路可能都连不上了。",
      "线路不在当前订阅里，刷新一次订阅再试。",
      "切换线路失败：扩展响应异常。",
      "切换分流模式失败：扩展响应异常。",
      "已暂停自动重连：隧道在短时间内被系统反复中断。请手动重新连接。",
      "上次连接被系统断开，这期间流量没有走代理。",
      "你刚才拒绝了系统的 VPN 授权。请再点一次连接，在弹出的系统提示里选「允许」。",
      "上一次的授权还没完成，稍等一下再点连接。",
      "系统的 VPN 授权界面没能打开。请重启一下 App 再试；如果还不行，去系统设置里检查是否有别的 VPN 应用占用。",
      "系统现在不允许启动 VPN 服务（常见于 App 在后台或被省电策略限制）。请把 App 切到前台，再点一次连接。",
      "VPN 权限被其他应用接管，这期间流量没有走代理。",
      "连接服务还没有安装，请重新连接一次以完成安装。",
      "已取消安装连接服务，需要安装后才能连接。",
      "连接服务没有响应，请稍后重试。",
      "连接服务校验没有通过，请重新安装沐岚。",
      "连接服务已停止，请重新连接。",
      "连接服务意外退出，这期间流量没有走代理。",
      "内核文件缺失，请重新安装沐岚。",
      "本地端口被占用，请关闭冲突的软件后再连接。",
      "系统代理被策略锁定，无法开启快速模式。",
      "操作没有完成，请稍后重试。",
      "操作没有完成，请稍后重试。",
      "操作没有完成，请稍后重试。",
      "连接超时：等了 60 秒还没连上，已停止。请再试一次。",
      "检测到另一个 VPN 的虚拟网卡正在使用，沐岚没法同时连接。请先断开那个 VPN，再连接沐岚。",
      "连接服务的内核被其他程序结束了，已自动断开。请重新连接。",
      "建虚拟网卡卡住了，可能有其他软件正在安装虚拟网卡驱动。请稍后再试；一直这样就重启电脑。",
      "连接服务的内核意外退出了，已自动断开。请重新连接；一直这样请到诊断日志里看详情。",
      "虚拟网卡要用的网段都被这台电脑上的其他网卡占了（多半是别的 VPN 或虚拟机软件）。请先断开或退出那些软件，再连接沐岚。",
      "连接服务拒绝启动。详情见诊断日志。",
  };
  // Checked before the table because its text is built from kExampleRuleDomain; its table slot is
  // nullptr.
  if (code == FailureCode::invalidRuleDomain) return invalidRuleDomainMessage();
  const auto index = static_cast<std::size_t>(code);
  // A value at or past the table size, or a nullptr slot, falls back to the retry sentence instead
  // of indexing out of range.
  if (index >= kSentences.size() || kSentences[index] == nullptr) return retrySentence();
  // The literals are UTF-8 in the source, so fromUtf8 decodes the Chinese correctly.
  return QString::fromUtf8(kSentences[index]);
}

}  // namespace movaro
