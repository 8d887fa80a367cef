#include "l10n/core_texts.h"
#include "l10n/core_text_entry.h"
#include "l10n/generated/app_localizations.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace movaro::l10n {
namespace {

std::unique_ptr<AppLocalizations> lookup(const char* tag) {
  return lookupAppLocalizations(AppLocale::fromTag(QString::fromLatin1(tag)));
}

QString localize(const char* tag, const QString& text) {
  return CoreTexts::localize(*lookup(tag), text);
}

TEST(CoreTextTable, HasItsFixedRowsInOrder) {
  const QList<CoreTextEntry>& rows = coreTextEntries();
  ASSERT_EQ(rows.size(), 442);
  QSet<QString> sources;
  int withPlaceholders = 0;
  for (const CoreTextEntry& row : rows) {
    sources.insert(row.source);
    withPlaceholders += row.placeholders().isEmpty() ? 0 : 1;
  }
  EXPECT_EQ(sources.size(), 442);
  EXPECT_EQ(withPlaceholders, 101);
  const struct {
    int row;
    const char* source;
  } samples[] = {
      {1, "操作没有完成，请稍后重试。"},
      {21, "订阅服务器返回 HTTP {code}"},
      {116, "连接服务拒绝启动。{detail}"},
      {141, "{hours}小时{minutes}分钟"},
      {246, "{minutes} 分钟"},
      {282, "检测到「{apps}」的虚拟网卡正在使用，沐岚没法同时连接。请先在 {apps} 里断开，再连接沐岚。"},
      {375, "已暂停自动重连:隧道在短时间内被系统反复中断。请手动重新连接。"},
      {392, "这个版本已经撤下，请稍后再检查更新"},
  };
  for (const auto& s : samples) EXPECT_EQ(rows[s.row - 1].source, QString::fromUtf8(s.source)) << s.row;
  EXPECT_EQ(rows[281].placeholders(), (QStringList{QStringLiteral("apps"), QStringLiteral("apps")}));
  EXPECT_EQ(rows[162].placeholders(),
            (QStringList{QStringLiteral("name"), QStringLiteral("signal"), QStringLiteral("reasonTail")}));
}

TEST(CoreTextTable, IndexSplitsExactSourcesFromPatterns) {
  const auto size = CoreTexts::indexSize();
  EXPECT_EQ(size.exact, 341);
  EXPECT_EQ(size.patterns, 101);
}

TEST(CoreTextTable, RowsWithTheSameArgumentTwiceShowItTwice) {
  const auto en = lookup("en");
  for (int row : {282, 284}) {
    const QString text =
        coreTextEntries()[row - 1].translate(*en, {{QStringLiteral("apps"), QStringLiteral("Zq")}});
    EXPECT_EQ(text.count(u"Zq"), 2) << row;
  }
}

struct Case {
  const char* lang;
  const char* input;
  const char* expected;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.lang << " \"" << c.input << "\"";
}

class CoreTextTranslation : public ::testing::TestWithParam<Case> {};

TEST_P(CoreTextTranslation, Translates) {
  const Case& c = GetParam();
  EXPECT_EQ(localize(c.lang, QString::fromUtf8(c.input)), QString::fromUtf8(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Examples, CoreTextTranslation,
    ::testing::Values(
        // Simplified Chinese passes every text through, rows included.
        Case{"zh", "超时", "超时"}, Case{"zh", "订阅服务器返回 HTTP 503", "订阅服务器返回 HTTP 503"},
        Case{"zh-Hant", "超时", "逾時"}, Case{"en", "", ""}, Case{"zh-Hant", "", ""},
        // A whole-text row wins over splitting at " · ".
        Case{"en", "已连接 · 超时", "Connected · Timed out"},
        Case{"zh-Hant", "已连接 · 超时", "已連線 · 逾時"}, Case{"ru", "香港 01 · 超时", "香港 01 · Тайм-аут"},
        // Plain values stay as captured; recursive ones are translated first.
        Case{"en", "订阅服务器返回 HTTP 503", "The subscription server returned HTTP 503"},
        Case{"en", "线路「香港 01」已不在当前订阅里，请重新选择",
             "Server “香港 01” is no longer in the subscription — pick another"},
        Case{"en", "（当时已运行 5分钟）", " (it had been running for 5 min)"},
        Case{"en", "（当时已运行 1小时30分钟）", " (it had been running for 1 h 30 min)"},
        Case{"en", "（当时已运行 2分钟5秒）", " (it had been running for 2 min 5 s)"},
        Case{"en", "检测到 岩雀加速", "Detected Tarnwell"},
        Case{"en", "检测到 快连 等", "Detected LetsVPN and others"},
        Case{"ja", "检测到 快连 等", "LetsVPN など を検出"},
        Case{"de", "顶层是JSON 数组，不是 JSON 对象",
             "die oberste Ebene ist ein JSON-Array, kein JSON-Objekt"},
        Case{"en", "无法连接订阅服务器：请求超时",
             "Could not reach the subscription server: the request timed out"},
        // The select ignores the detail outside Chinese; the detail is no recursive value.
        Case{"en", "连接服务拒绝启动。端口被占用",
             "The connection service refused to start — see the diagnostic log for details."},
        Case{"zh-Hant", "连接服务拒绝启动。端口被占用", "連線服務拒絕啟動。端口被占用"},
        // Most specific pattern first; equal ones in table order.
        Case{"en", "链接里的订阅地址不可用：X 版的订阅解析还在开发中",
             "The subscription URL in the link is unusable: X 版的订阅解析还在开发中"},
        Case{"en",
             "检测到 快连 "
             "正在运行，两个代理软件会互相抢网络：先退出它（任务管理器里也结束它的后台进程）再连接。",
             "Detected LetsVPN running — two proxy apps will fight over the network: quit it (also end its "
             "background "
             "processes in Task Manager), then connect."},
        // A leading sentence and its rest, joined by the language's rule.
        Case{"en", "隧道没能启动，原因见诊断日志。未知原因",
             "The tunnel failed to start — see the diagnostic log for the reason. unknown reason"},
        Case{"ja", "隧道没能启动，原因见诊断日志。未知原因",
             "トンネルを開始できませんでした。原因は診断ログを確認してください。不明な理由"},
        Case{"ko", "上次连接被系统断开，这期间流量没有走代理。（当时已运行 5分钟）",
             "이전 연결이 시스템에 의해 끊겼습니다. 그동안 트래픽은 프록시를 거치지 않았습니다. (당시 5분 "
             "동안 실행 중이었습니다)"},
        Case{"ja", "上次连接被系统断开，这期间流量没有走代理。（当时已运行 5分钟）",
             "前回の接続はシステムによって切断されました。その間、通信はプロキシを経由していません。（当時 "
             "5分 稼働していました）"},
        Case{"en", "上次连接被系统断开，这期间流量没有走代理。（当时已运行 5分钟）",
             "The last connection was dropped by the system. Traffic was not proxied meanwhile. (it had been "
             "running "
             "for 5 min)"},
        // A final "。" is never a split point; unknown texts come back unchanged.
        Case{"en", "完全不认识的句子。", "完全不认识的句子。"},
        Case{"en", "不认识。也不认识", "不认识。也不认识"}, Case{"en", "something else", "something else"},
        // Lines: translated one by one, unknown ones kept.
        Case{"en", "超时\n不认识的一行", "Timed out\n不认识的一行"},
        Case{"en", "不认识\n也不认识", "不认识\n也不认识"},
        Case{"en", "超时\n\n未知原因", "Timed out\n\nunknown reason"},
        Case{"en", "正常 · 不认识", "OK · 不认识"},
        // A recursive value may span lines; the row matches the text whole.
        Case{"en", "内核调用失败（退出码 1）\n未知原因", "Core call failed (exit code 1)\nunknown reason"},
        Case{"en", "内核调用失败（退出码 1）\n第二行", "Core call failed (exit code 1)\n第二行"}));

// What the helper and the engine's run write reaches the screens as a start failure or a tunnel-stop
// reason: no Han character may be left of it in a language other than Chinese.
TEST(CoreTextTable, HelperAndEngineTextsReachEveryLanguage) {
  const char* const texts[] = {
      // The helper's refusals of a start, as the failure card shows them.
      "小助手正在退出,请稍后重试",
      "已取消:连接过程中收到了断开请求",
      "上一步(stopping)还在收尾,已等 55s,请稍后再试",
      "同时在线的连接已达上限 64,请稍后再试",
      "隧道正归另一个登录用户(uid=501)使用,uid=502 不能动它 —— 请让那个用户自己断开,或注销他的会话",
      "读不出调用方身份: getsockopt SO_PEERCRED: Bad file descriptor",
      "拒绝:调用方 uid=501(pid=812),而读不到当前控制台登录用户(stat /dev/console: No such file or directory)—— "
      "没法确认它是坐在这台机器跟前的人,这种时候只接受 root",
      "拒绝:调用方 uid=501(pid=812),但现在没有控制台登录用户(登录窗口/无人登录)—— 这种时候只接受 root",
      "拒绝:调用方 uid=501(pid=812),而坐在这台机器跟前的是 uid=502 —— 不是当前登录用户也不是 root,不许驱动隧道",
      "配置为空",
      "配置的嵌套超过 64 层",
      "本地端口全被占用了(试过 7890-7899),请关掉别的代理软件再试",
      // The engine's fatal lines inside the tunnel-stop sentence.
      "隧道被内核中止：启动失败: 残留快照锁被另一个内核持有，请重新连接。",
      "隧道被内核中止：启动失败: 监听 127.0.0.1:7890 失败，请重新连接。",
      "隧道在后台被内核中止：TUN 模式失败: 没有空闲的 utun 网卡，这期间流量没有走代理，请重新连接。",
      "隧道被内核中止：读配置失败: 配置不是 JSON 对象，请重新连接。",
      "隧道被内核中止：服务退出: 残留快照锁被另一个内核持有，请重新连接。",
  };
  // Japanese writes with Han characters of its own; there no Chinese phrase may be left whole.
  const QRegularExpression han(QStringLiteral("\\p{Han}"));
  const QRegularExpression phrase(QStringLiteral("\\p{Han}{3,}"));
  for (const char* tag : {"en", "ja", "ko", "de", "es", "fr", "pt", "pt-BR", "ru"}) {
    const auto l10n = lookup(tag);
    for (const char* text : texts) {
      const QString source = QString::fromUtf8(text);
      const QString shown = CoreTexts::localize(*l10n, source);
      if (QByteArray(tag) != "ja") {
        EXPECT_FALSE(shown.contains(han)) << tag << ": " << text << " -> " << shown.toStdString();
        continue;
      }
      EXPECT_NE(shown, source) << text;
      for (auto it = phrase.globalMatch(source); it.hasNext();) {
        const QString left = it.next().captured();
        EXPECT_FALSE(shown.contains(left)) << text << " -> " << shown.toStdString();
      }
    }
  }
  EXPECT_EQ(localize("en", QStringLiteral("隧道被内核中止：启动失败: 残留快照锁被另一个内核持有，请重新连接。")),
            QStringLiteral("The tunnel was stopped by the core: failed to start: another core still holds the tunnel’s "
                           "state lock — reconnect."));
  EXPECT_EQ(localize("zh-Hant", QStringLiteral("配置为空")), QStringLiteral("設定為空"));
}

// Every pattern row, filled with plain values and with empty ones, is still found by its own
// expression in each language: the cheap checks that run before the expressions turn no row away.
TEST(CoreTextTable, EveryPatternRowTranslatesItsFilledSource) {
  const struct {
    const char* name;
    bool empty;
  } fillings[] = {{"plain values", false}, {"empty values", true}};
  for (const char* tag : {"en", "ja", "zh-Hant"}) {
    const auto l10n = lookup(tag);
    for (const auto& filling : fillings) {
      int row = 0;
      int salt = 0;
      for (const CoreTextEntry& entry : coreTextEntries()) {
        ++row;
        const QStringList names = entry.placeholders();
        if (names.isEmpty()) continue;
        CoreTextValues values;
        for (const QString& name : names) {
          if (!values.contains(name)) values.insert(name, filling.empty ? QString() : QStringLiteral("甲%1乙").arg(salt++));
        }
        QString text = entry.source;
        for (auto it = values.cbegin(); it != values.cend(); ++it) text.replace(u'{' + it.key() + u'}', it.value());
        EXPECT_EQ(CoreTexts::localize(*l10n, text), entry.translate(*l10n, values))
            << tag << " row " << row << " " << filling.name << " " << text.toStdString();
      }
    }
  }
}

// An engine's standard error can be one long line of many sentences; splitting off its leading
// sentences must cost work in proportion to the line, never to the square of its "。".
TEST(CoreTextSentences, ALongLineCostsWorkInProportionToItsLength) {
  const auto en = lookup("en");
  const auto ja = lookup("ja");
  const QString known = QStringLiteral("操作没有完成，请稍后重试。");
  const QString unknown = QStringLiteral("不认识的句子。");
  const QString platform = QStringLiteral("Linux 版的连接功能还在开发中，暂时无法连接。");
  const struct {
    const char* name;
    const AppLocalizations& l10n;
    QString line;
    QString expected;
  } cases[] = {
      {"no sentence known", *en, unknown.repeated(1600) + QStringLiteral("尾"), unknown.repeated(1600) + QStringLiteral("尾")},
      {"every sentence known", *en, known.repeated(1600) + QStringLiteral("未知原因"),
       QStringList(1600, en->coreGenericFailure()).join(u' ') + u' ' + en->coreUnknownReason()},
      {"joined without blanks", *ja, known.repeated(800) + QStringLiteral("未知原因"),
       ja->coreGenericFailure().repeated(800) + ja->coreUnknownReason()},
      // The first sentence no row explains ends the splitting; the rest stays as it is.
      {"known, then unknown", *en, known.repeated(800) + unknown + known.repeated(800),
       QStringList(800, en->coreGenericFailure()).join(u' ') + u' ' + unknown + known.repeated(800)},
      // The rightmost "。" a row can end at wins, even when its placeholder takes sentences in.
      {"a placeholder across sentences", *en, unknown.repeated(800) + platform + QStringLiteral("尾巴"),
       en->coreUnsupportedConnect(unknown.repeated(800) + QStringLiteral("Linux")) + QStringLiteral(" 尾巴")},
  };
  for (const auto& c : cases) {
    const qsizetype before = CoreTexts::matchedLength();
    EXPECT_EQ(CoreTexts::localize(c.l10n, c.line), c.expected) << c.name;
    EXPECT_LE(CoreTexts::matchedLength() - before, 4 * c.line.size()) << c.name;
  }
}

// Reasons nested in reasons: each level passes over the rest of the text again, so the levels
// followed are bounded; deeper ones stay as written, and every shallower chain is translated whole.
TEST(CoreTextSentences, NestedReasonsCostWorkInProportionToTheirLength) {
  const auto en = lookup("en");
  const QString link = QStringLiteral("订阅解析失败：");
  const QString reason = QStringLiteral("未知原因");
  const int bound = CoreTexts::kMaxReasonNesting;
  for (const int links : {2000, 8000}) {
    const QString chain = link.repeated(links) + reason;
    QString expected = link.repeated(links - bound - 1) + reason;
    for (int level = 0; level <= bound; ++level) expected = en->coreParseFailed(expected);
    const qsizetype before = CoreTexts::matchedLength();
    EXPECT_EQ(CoreTexts::localize(*en, chain), expected) << links;
    EXPECT_LE(CoreTexts::matchedLength() - before, (bound + 2) * chain.size()) << links;
  }
  for (const int links : {1, bound}) {
    QString expected = en->coreUnknownReason();
    for (int level = 0; level < links; ++level) expected = en->coreParseFailed(expected);
    EXPECT_EQ(CoreTexts::localize(*en, link.repeated(links) + reason), expected) << links;
  }
}

TEST(CoreTextCache, EmptiesALanguageThatGrowsPastItsBound) {
  const auto fr = lookup("fr");
  const QString first = QStringLiteral("订阅服务器返回 HTTP 500");
  const QString expected = CoreTexts::localize(*fr, first);
  EXPECT_EQ(expected, fr->coreFetchHttpStatus(QStringLiteral("500")));
  const qsizetype start = CoreTexts::cachedCount(QStringLiteral("fr"));
  ASSERT_GT(start, 0);
  // Fill the map to its largest size: the bound plus one.
  for (int i = 1; i <= 2 * CoreTexts::kCacheBound &&
                  CoreTexts::cachedCount(QStringLiteral("fr")) <= CoreTexts::kCacheBound;
       ++i)
    CoreTexts::localize(*fr, QStringLiteral("订阅服务器返回 HTTP %1").arg(1000 + i));
  ASSERT_EQ(CoreTexts::cachedCount(QStringLiteral("fr")), CoreTexts::kCacheBound + 1);
  const qsizetype otherLanguage = CoreTexts::cachedCount(QStringLiteral("en"));

  // The next new text empties the map first, then is stored alone.
  CoreTexts::localize(*fr, QStringLiteral("另一句"));
  EXPECT_EQ(CoreTexts::cachedCount(QStringLiteral("fr")), 1);
  EXPECT_EQ(CoreTexts::cachedCount(QStringLiteral("en")), otherLanguage);
  EXPECT_EQ(CoreTexts::localize(*fr, first), expected);
  EXPECT_EQ(CoreTexts::cachedCount(QStringLiteral("fr")), 2);
}

TEST(CoreTextCache, SimplifiedChineseAndEmptyTextsAreNotCached) {
  // Other tests of this program may have filled the Spanish cache already.
  const auto spanishBefore = CoreTexts::cachedCount(QStringLiteral("es"));
  CoreTexts::localize(*lookup("zh"), QStringLiteral("超时"));
  CoreTexts::localize(*lookup("es"), QString());
  EXPECT_EQ(CoreTexts::cachedCount(QStringLiteral("zh")), 0);
  EXPECT_EQ(CoreTexts::cachedCount(QStringLiteral("es")), spanishBefore);
}

}  // namespace
}  // namespace movaro::l10n
