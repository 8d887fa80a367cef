// The engine's reasons for refusing links or a whole body reach the failure summary in its own
// Simplified Chinese; the core text table shows each in every interface language.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>

#include "core/subscription/subscription_parser.h"
#include "core_cli_platform.h"
#include "l10n/core_texts.h"
#include "l10n/generated/app_localizations.h"
#include "storage/recording_log.h"
#include "support/run_until_done.h"

namespace movaro {
namespace {

using l10n::CoreTexts;

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// Builds the localization table for a locale tag; the caller owns the returned object.
std::unique_ptr<l10n::AppLocalizations> lookup(const char* tag) {
  return l10n::lookupAppLocalizations(l10n::AppLocale::fromTag(QString::fromLatin1(tag)));
}

// One link for each reason the engine gives for a link it skips.
const char* const kRefusedLinks =
    "ss://YWVzLTI1Ni1nY206cGFzcw@h.example.com\n"
    "ss://bm9wYXNz@h.example.com:1\n"
    "ss://%ZZ@h.example.com:1\n"
    "ss://!!!@h.example.com:1\n"
    "ss://!!!!\n"
    "ss://bm9hdA\n"
    "ss://YWVzLTI1Ni1nY206cEBo\n"
    "ss://YWVzLTI1Ni1nY206cGFzcw@h.example.com:99999\n"
    "ss://Zm9vOnBhc3M@h.example.com:1\n"
    "ss://2022-blake3-aes-128-gcm:abc@h.example.com:1\n"
    "ss://aes-256-gcm:@h.example.com:1\n"
    "ss://YWVzLTI1Ni1nY206cGFzcw@h.example.com:1?plugin=foo\n"
    "ss://u@[::1\n"
    "vless://u@[::1\n"
    "vmess://!!!!\n"
    "vmess://W10=\n"
    "vmess://eyJhZGQiOiAiaCIsICJwb3J0IjogIjEiLCAiaWQiOiAiIn0=\n"
    "vmess://eyJhZGQiOiAiaCIsICJwb3J0IjogIjEiLCAiaWQiOiAieHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eCJ9\n"
    "vmess://eyJhZGQiOiAiaCIsICJwb3J0IjogIjEiLCAiaWQiOiAiYjgzMTM4MWQtNjMyNC00ZDUzLWFkNGYtOGNkYTQ4YjMwODExIiwgImFpZCI6ICItMSJ9\n"
    "vmess://eyJhZGQiOiAiaCIsICJwb3J0IjogIjEiLCAiaWQiOiAiYjgzMTM4MWQtNjMyNC00ZDUzLWFkNGYtOGNkYTQ4YjMwODExIiwgInRscyI6ICJzc2wifQ==\n"
    "vmess://eyJhZGQiOiAiaCIsICJwb3J0IjogIjEiLCAiaWQiOiAiYjgzMTM4MWQtNjMyNC00ZDUzLWFkNGYtOGNkYTQ4YjMwODExIiwgIm5ldCI6ICJrY3AifQ==\n"
    "vmess://eyJhZGQiOiAiIiwgInBvcnQiOiAiMSIsICJpZCI6ICJiODMxMzgxZC02MzI0LTRkNTMtYWQ0Zi04Y2RhNDhiMzA4MTEifQ==\n"
    "vless://h.example.com:443\n"
    "vless://b831381d-6324-4d53-ad4f-8cda48b30811@h.example.com:443?security=reality\n"
    "vless://b831381d-6324-4d53-ad4f-8cda48b30811@h.example.com:443?encryption=aes\n"
    "trojan://h.example.com:443\n"
    "trojan://pw@h.example.com:443?security=none\n"
    "hy2://h.example.com:443\n"
    "hy2://pw@h.example.com:443?mport=9-5\n"
    "hy2://pw@h.example.com:443?obfs=foo\n"
    "hy2://pw@h.example.com:443?obfs=salamander\n"
    "tuic://notuuid:pw@h.example.com:443\n"
    "tuic://b831381d-6324-4d53-ad4f-8cda48b30811:pw@h.example.com:443?congestion_control=reno\n"
    "tuic://b831381d-6324-4d53-ad4f-8cda48b30811:pw@h.example.com:443?udp_relay_mode=x\n"
    "wg://h.example.com:51820\n"
    "wg://abc@h.example.com:51820\n"
    "wg://AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA%3D@h.example.com:51820\n"
    "wg://AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA%3D@h.example.com:51820?publickey=abc\n"
    "wg://AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA%3D@h.example.com?publickey=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA%3D\n"
    "wg://AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA%3D@h.example.com?publickey=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA%3D&address=10.0.0.2&psk=abc\n"
    "wg://AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA%3D@h.example.com?publickey=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA%3D&address=10.0.0.2&reserved=300\n"
    "wg://AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA%3D@h.example.com?publickey=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA%3D&address=10.0.0.2&reserved=1,2\n"
    "wg://AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA%3D@h.example.com?publickey=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA%3D&address=10.0.0.2&mtu=1\n"
    "foo://x\n"
;

// Bodies the engine refuses as a whole: the link list above, a JSON server list whose every entry
// is unusable, plain text, a base64-looking line, an empty server list and an empty body. Together
// they are meant to draw out every reason string in the engine's source.
const char* const kRefusedBodies[] = {
    kRefusedLinks,
    R"({"version": 1, "servers": [1, {"server": "h", "server_port": "x"}, {"server": "", "server_port": 1},
       {"server": "h", "server_port": 1, "method": "foo", "password": "p"}]})",
    "garbage\n",
    "aGVsbG8=\n",
    R"({"servers": []})",
    "",
};

// The engine's standard error over a body it refuses whole, one line each.
QStringList engineLines(const char* body) {
  // Runs the engine binary with -parse-subscription and passes the body on standard input.
  QProcess engine;
  engine.start(QString::fromUtf8(MOVARO_CORE_PATH), {QStringLiteral("-parse-subscription")});
  EXPECT_TRUE(engine.waitForStarted());
  engine.write(body);
  // Closing the write channel ends the input; without it the engine would keep waiting for more
  // and waitForFinished would time out.
  engine.closeWriteChannel();
  EXPECT_TRUE(engine.waitForFinished());
  // Exit code 1 with empty standard output is the engine's whole-body refusal, so a body it
  // accepts fails here.
  EXPECT_EQ(engine.exitCode(), 1) << body;
  EXPECT_TRUE(engine.readAllStandardOutput().isEmpty()) << body;
  // Empty lines are dropped, so a trailing newline adds no blank reason.
  return QString::fromUtf8(engine.readAllStandardError()).split(u'\n', Qt::SkipEmptyParts);
}

QStringList allEngineLines() {
  QStringList lines;
  // Collects the lines of every refused body in order.
  for (const char* body : kRefusedBodies) lines += engineLines(body);
  return lines;
}

// The Chinese string literals of the engine's link and subscription readers.
QStringList sourceLiterals() {
  // Matches a double-quoted literal, including escaped characters. Capture 1 is the literal's
  // content with its escapes left as written, so a "\n" in the source arrives as a backslash
  // followed by n.
  const QRegularExpression literal(QStringLiteral(R"re("((?:[^"\\]|\\.)*)")re"));
  const QRegularExpression han(QStringLiteral("\\p{Han}"));
  QStringList found;
  // These three engine source files are read from MOVARO_STANDIN_CORE_DIR. A file that fails to
  // open is flagged and then read as empty.
  for (const char* name : {"share_links.cpp", "subscription_text.cpp", "parse_subscription_command.cpp"}) {
    QFile file(QStringLiteral(MOVARO_STANDIN_CORE_DIR "/") + QString::fromLatin1(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    const QString source = QString::fromUtf8(file.readAll());
    for (auto it = literal.globalMatch(source); it.hasNext();) {
      const QString value = it.next().captured(1);
      // Only literals containing a Han character count as reasons; flags, format strings and other
      // ASCII literals are ignored.
      if (value.contains(han)) found << value;
    }
  }
  return found;
}

// Every reason in the engine's source is among the lines the bodies above make it write, so a
// reason added to the engine without a refused link here fails this test.
TEST(EngineReasonTexts, TheRefusedBodiesMakeTheEngineGiveEveryReasonInItsSource) {
  // Joined into one text so that each fixed piece of a literal can be searched anywhere in the
  // whole output.
  const QString written = allEngineLines().join(u'\n');
  // Lines without "://" are never links, and the usage line is no reason about a body.
  const QSet<QString> unreachable = {text("不是分享链接"), text("-parse-subscription 不接受参数，订阅内容从标准输入读入")};
  const QStringList literals = sourceLiterals();
  // The lower bound keeps the check from passing vacuously if the paths or the pattern found
  // nothing.
  EXPECT_GE(literals.size(), 50);
  for (const QString& value : literals) {
    if (unreachable.contains(value)) continue;
    // The replace works on a copy. A literal is cut at "%s" and at the written "\n", and each
    // fixed piece must appear in the output. For example, a literal "A%sB" needs both "A" and "B"
    // to be written somewhere, not necessarily next to each other.
    for (const QString& piece : QString(value).replace(QStringLiteral("\\n"), QStringLiteral("%s")).split(QStringLiteral("%s"))) {
      EXPECT_TRUE(written.contains(piece)) << piece.toStdString();
    }
  }
}

TEST(EngineReasonTexts, EveryReasonTranslatesInEveryLanguage) {
  QStringList reasons = allEngineLines();
  // The one reason the refused bodies cannot produce is added by hand, with a sample line number.
  reasons << text("跳过第 3 行：不是分享链接");
  ASSERT_GE(reasons.size(), 55);
  // Japanese writes with Han characters of its own; there no Chinese phrase may be left whole.
  const QRegularExpression han(QStringLiteral("\\p{Han}"));
  // Three or more Han characters in a row count as a Chinese phrase that must not survive into
  // Japanese.
  const QRegularExpression phrase(QStringLiteral("\\p{Han}{3,}"));
  for (const char* tag : {"en", "ja", "ko", "de", "es", "fr", "pt", "pt-BR", "ru"}) {
    const auto l10n = lookup(tag);
    for (const QString& reason : reasons) {
      // Each reason is prefixed with the summary's lead-in, the same way the failure summary
      // presents it.
      const QString source = text("订阅解析失败：") + reason;
      const QString shown = CoreTexts::localize(*l10n, source);
      // Any change at all shows that the table matched the text; a miss returns the source
      // unchanged.
      EXPECT_NE(shown, source) << tag;
      // For every language other than Japanese, the result may not contain a single Han character.
      if (QByteArray(tag) != "ja") {
        EXPECT_FALSE(shown.contains(han)) << tag << ": " << reason.toStdString() << " -> " << shown.toStdString();
        continue;
      }
      // In Japanese, shorter Han runs may remain, but each run of three or more from the source
      // must be gone from the result.
      for (auto it = phrase.globalMatch(source); it.hasNext();) {
        const QString left = it.next().captured();
        EXPECT_FALSE(shown.contains(left)) << reason.toStdString() << " -> " << shown.toStdString();
      }
    }
  }
  // Traditional Chinese is produced by conversion as well; one line pins its exact output.
  EXPECT_EQ(CoreTexts::localize(*lookup("zh-Hant"), text("跳过第 2 行：wg 链接缺少本地地址")), text("跳過第 2 行：wg 連結缺少本機位址"));
}

// Yields the engine's path; it is used as the corePath setting, and start keeps its default.
QCoro::Task<std::optional<QString>> enginePath() { co_return QString::fromUtf8(MOVARO_CORE_PATH); }

// Two refused links: the summary keeps the engine's lines apart in every language.
TEST(EngineReasonTexts, TheSummaryOfTwoRefusedLinksSeparatesTheEnginesLines) {
  CoreCli::Settings settings;
  settings.corePath = [] { return enginePath(); };
  // The platform sends parsing to the real engine and takes its time-outs from its own
  // QtScheduler.
  test_support::CoreCliPlatform platform(std::move(settings));
  testing_fakes::RecordingLog log;
  DefaultSubscriptionParser parser(platform, log);
  QString message;
  try {
    // runUntilDone drives the task to completion. Both links are refused, so parse should throw.
    // If it does not, message stays empty and both comparisons below fail.
    test_support::runUntilDone(parser.parse(text("ss://YWVzLTI1Ni1nY206cGFzcw@h.example.com\nss://bm9wYXNz@h.example.com:1\n")));
  } catch (const MovaroFailure& failure) {
    message = failure.message();
  }
  // The summary's lead-in, each engine line and the final count are joined with " · ", and each
  // part is translated separately.
  EXPECT_EQ(CoreTexts::localize(*lookup("en"), message),
            text("Couldn’t parse the subscription: Skipped line 1: ss link: the port is missing · Skipped line 2: ss link: "
                 "the encryption method or password is missing · None of the links in the subscription could be "
                 "recognized (2 in all)"));
  EXPECT_EQ(CoreTexts::localize(*lookup("de"), message),
            text("Das Abonnement konnte nicht gelesen werden: Zeile 1 übersprungen: ss-Link: der Port fehlt · Zeile 2 "
                 "übersprungen: ss-Link: die Verschlüsselung oder das Passwort fehlt · Keiner der Links im Abonnement "
                 "wurde erkannt (2 insgesamt)"));
}

}  // namespace
}  // namespace movaro
