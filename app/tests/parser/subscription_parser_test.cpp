/*
 * Runs DefaultSubscriptionParser against the engine binary named by MOVARO_CORE_PATH.
 * engineSettings builds a CoreCliPlatform that starts that binary through CoreProcess, using the
 * system environment plus any extra variables a test passes. parse() returns a coroutine task that
 * runUntilDone drives to completion. Successful results are checked for nodes, notices, warnings
 * and the outbounds JSON. parseFailure catches the MovaroFailure a failing parse throws, so its
 * code and message can be compared.
 */
#include "core/subscription/subscription_parser.h"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "core_cli_platform.h"
#include "platform/core_process.h"
#include "storage/recording_log.h"
#include "support/run_until_done.h"

namespace movaro {
namespace {

using test_support::CoreCliPlatform;
using test_support::runUntilDone;
using testing_fakes::RecordingLog;

// Converts UTF-8 literals so that the Chinese expected messages and the non-ASCII separators
// compare correctly as QString.
QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// Written as a coroutine to match the task type that Settings::corePath returns; the path itself
// is fixed at build time by MOVARO_CORE_PATH.
QCoro::Task<std::optional<QString>> enginePath() { co_return QString::fromUtf8(MOVARO_CORE_PATH); }

QCoro::Task<std::unique_ptr<CoreProcess>> startWith(QString executable, QStringList arguments,
                                                    std::map<QString, QString> env) {
  // Starts from the whole system environment, so the engine still sees everything the test process
  // has.
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // Entries in env are added on top, and insert overwrites any name that is already present.
  for (const auto& [name, value] : env) environment.insert(name, value);
  co_return co_await CoreProcess::start(executable, arguments, environment);
}

CoreCli::Settings engineSettings(std::map<QString, QString> env = {}) {
  CoreCli::Settings settings;
  settings.corePath = [] { return enginePath(); };
  // env is captured by value, so every engine started from these settings gets the same extra
  // variables after engineSettings has returned.
  settings.start = [env](QString executable, QStringList arguments) { return startWith(executable, arguments, env); };
  return settings;
}

// Returns the failure the parse threw. Only MovaroFailure is caught; any other exception
// propagates to the test.
MovaroFailure parseFailure(SubscriptionParser& parser, const QString& body) {
  try {
    runUntilDone(parser.parse(body));
  } catch (const MovaroFailure& failure) {
    return failure;
  }
  // A parse that succeeds marks the test failed and yields FailureCode::unknown, so the caller's
  // code comparison also fails instead of reading garbage.
  ADD_FAILURE() << "no MovaroFailure";
  return MovaroFailure(FailureCode::unknown);
}

// Three links, one per line. The first name is percent-encoded, and the third link has no
// fragment, so its display name falls back to its host.
const char* const kLinks =
    "trojan://pw@t.example.com:443#Tokyo%201\n"
    "vless://b831381d-6324-4d53-ad4f-8cda48b30811@v.example.com:443?security=tls#Osaka\n"
    "ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388\n";

TEST(SubscriptionParserWithEngine, ShareLinkListsBecomeNodesNamedByTheirLinks) {
  CoreCliPlatform platform(engineSettings());
  RecordingLog log;
  DefaultSubscriptionParser parser(platform, log);

  const auto plain = runUntilDone(parser.parse(text(kLinks)));
  ASSERT_EQ(plain.nodes.size(), 3);
  // For a plain link, tag and display name are both the decoded fragment ("%20" becomes a space),
  // and rawLink keeps the link exactly as given.
  EXPECT_EQ(plain.nodes[0], (NodeEntry{text("Tokyo 1"), text("Tokyo 1"), text("trojan://pw@t.example.com:443#Tokyo%201")}));
  EXPECT_EQ(plain.nodes[1].displayName, text("Osaka"));
  EXPECT_EQ(plain.nodes[2].displayName, text("1.2.3.4"));
  EXPECT_TRUE(plain.notices.isEmpty());
  EXPECT_TRUE(plain.warnings.isEmpty());
  // The outbounds JSON holds one entry per node.
  EXPECT_EQ(nlohmann::json::parse(plain.outboundsJson.toStdString()).size(), 3u);

  // The same text wrapped in base64 must give identical nodes, so the parser decodes a base64 body
  // before reading links.
  const QString base64 = QString::fromLatin1(QByteArray(kLinks).toBase64());
  const auto wrapped = runUntilDone(parser.parse(base64));
  EXPECT_EQ(wrapped.nodes, plain.nodes);
}

TEST(SubscriptionParserWithEngine, UnsupportedLinksLeaveTheEnginesNodes) {
  CoreCliPlatform platform(engineSettings());
  RecordingLog log;
  DefaultSubscriptionParser parser(platform, log);
  const auto parsed = runUntilDone(parser.parse(text(kLinks) + text("gopher://x@y.example.com:1#odd\n")));
  ASSERT_EQ(parsed.nodes.size(), 3);
  EXPECT_EQ(parsed.nodes[0].rawLink, QString());
  EXPECT_EQ(parsed.nodes[0].tag, text("Tokyo 1"));
  EXPECT_EQ(parsed.notices,
            QStringList{text("4 条链接里认出 3 条线路。内核的说明：跳过第 4 行：不支持的协议 gopher。")});
}

// Forms that providers publish: the engine understands each link, and App and the engine count the
// same lines, so the nodes keep their links and no name runs into the next link's key.
TEST(SubscriptionParserWithEngine, LinksInPublishedFormsBecomeOneNodeEach) {
  CoreCliPlatform platform(engineSettings());
  RecordingLog log;
  DefaultSubscriptionParser parser(platform, log);
  const QString trojan = text("trojan://k3y@t.example.com:443#two");
  // A byte-order mark, placed before the text that the last case base64-encodes.
  const QString bom = QString(QChar(0xFEFF));
  struct Case {
    const char* what;
    QString body;
    QStringList names;
  };
  // Each case puts an ss link named one (or unnamed) before the trojan link, varying the padding
  // encoding, a slash inside the key, the line separator (U+2028, U+0085, vertical tab, form
  // feed), leading no-break spaces, or a BOM under base64.
  const Case cases[] = {
      {"ss padding percent-encoded", text("ss://YWVzLTI1Ni1nY206cGFzczE%3D@1.2.3.4:8388#one\n") + trojan,
       {text("one"), text("two")}},
      {"ss standard Base64 holding /", text("ss://YWVzLTEyOC1nY206cHc/Pg==@1.2.3.4:8388#one\n") + trojan,
       {text("one"), text("two")}},
      {"ss / without a name", text("ss://YWVzLTEyOC1nY206cHc/Pg%3D%3D@1.2.3.4:8388\n") + trojan,
       {text("1.2.3.4"), text("two")}},
      {"U+2028", text("ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#one\u2028") + trojan, {text("one"), text("two")}},
      {"U+0085", text("ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#one\u0085") + trojan, {text("one"), text("two")}},
      {"vertical tab", text("ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#one\v") + trojan, {text("one"), text("two")}},
      {"form feed", text("ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#one\f") + trojan, {text("one"), text("two")}},
      {"led by no-break spaces", text("\u00A0ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#one\n\u00A0") + trojan,
       {text("one"), text("two")}},
      {"Base64 of text with a byte-order mark",
       QString::fromLatin1((bom + text("ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#one\n") + trojan).toUtf8().toBase64()),
       {text("one"), text("two")}},
  };
  for (const Case& c : cases) {
    const auto parsed = runUntilDone(parser.parse(c.body));
    QStringList names;
    for (const NodeEntry& node : parsed.nodes) names.append(node.displayName);
    EXPECT_EQ(names, c.names) << c.what;
    // Notices are joined with '|' so that a failing case shows all of them on one line.
    EXPECT_TRUE(parsed.notices.isEmpty()) << c.what << ": " << parsed.notices.join(u'|').toStdString();
    // An ASSERT here ends the whole test, not just this case, so nodes[1] below is never read when
    // fewer than two nodes came back.
    ASSERT_EQ(parsed.nodes.size(), 2) << c.what;
    EXPECT_TRUE(parsed.nodes[1].rawLink.endsWith(text("#two"))) << c.what;
    // Two outbounds: one per link, with nothing split or merged.
    EXPECT_EQ(nlohmann::json::parse(parsed.outboundsJson.toStdString()).size(), 2u) << c.what;
  }
}

TEST(SubscriptionParserWithEngine, Sip008DocumentsAreNamedByTheEngine) {
  CoreCliPlatform platform(engineSettings());
  RecordingLog log;
  DefaultSubscriptionParser parser(platform, log);
  // A SIP008 JSON document: each tag comes from the server's remarks field.
  const auto parsed = runUntilDone(parser.parse(text(R"({"version":1,"servers":[
      {"id":"1","remarks":"A","server":"a.example.com","server_port":8388,"password":"pw","method":"aes-128-gcm"},
      {"id":"2","remarks":"B","server":"b.example.com","server_port":8389,"password":"pw","method":"aes-256-gcm"}]})")));
  ASSERT_EQ(parsed.nodes.size(), 2);
  EXPECT_EQ(parsed.nodes[0].tag, text("A"));
  EXPECT_EQ(parsed.nodes[1].tag, text("B"));
  EXPECT_TRUE(parsed.notices.isEmpty());
}

TEST(SubscriptionParserWithEngine, FullConfigurationsBecomeNodesWithNoticesAndWarnings) {
  CoreCliPlatform platform(engineSettings());
  RecordingLog log;
  DefaultSubscriptionParser parser(platform, log);
  // A full YAML configuration with four proxies, of which only HK and JP become nodes. The skipped
  // ssr entry yields one notice and one warning; proxy-providers yields a second notice.
  const auto parsed = runUntilDone(parser.parse(text(R"(mixed-port: 7890
proxies:
  - {name: HK, type: trojan, server: hk.example.com, port: 443, password: pw}
  - {name: JP, type: ss, server: jp.example.com, port: 8388, cipher: aes-128-gcm, password: pw}
  - {name: Old, type: ssr, server: r.example.com, port: 1}
  - {name: Out, type: direct}
proxy-groups:
  - {name: proxy, type: select, proxies: [HK, JP]}
proxy-providers:
  remote: {type: http, url: "https://example.com/p"}
rules:
  - MATCH,proxy
)")));
  ASSERT_EQ(parsed.nodes.size(), 2);
  // Nodes taken from a configuration carry no rawLink, since they came from no share link.
  EXPECT_EQ(parsed.nodes[0], (NodeEntry{text("HK"), text("HK"), QString()}));
  EXPECT_EQ(parsed.notices, (QStringList{text("内核跳过了 1 条线路（协议或字段不支持），已不列出。"),
                                         text("不支持 proxy-providers，请改用普通订阅链接。")}));
  ASSERT_EQ(parsed.warnings.size(), 1);
  EXPECT_TRUE(parsed.warnings[0].startsWith(text("warning："))) << parsed.warnings[0].toStdString();
  // The warning ends with the proxy's path in the document and a bracketed code.
  EXPECT_TRUE(parsed.warnings[0].endsWith(text("（proxies/Old） [import.node.type_out_of_scope]")));
  const auto outbounds = nlohmann::json::parse(parsed.outboundsJson.toStdString());
  ASSERT_EQ(outbounds.size(), 2u);
  // Canonical: keys sorted.
  EXPECT_TRUE(parsed.outboundsJson.startsWith(text(R"([{"name":"HK","password":"pw","server":)")))
      << parsed.outboundsJson.toStdString();
}

// A provider serving a configuration nested deeper than App reads gets a refresh failure every
// time, never a crash.
TEST(SubscriptionParserWithEngine, DeeplyNestedConfigurationsFailTheRefresh) {
  CoreCliPlatform platform(engineSettings());
  RecordingLog log;
  DefaultSubscriptionParser parser(platform, log);
  // Opening brackets followed by as many closing ones, used as the value of an extra field x
  // inside an otherwise complete trojan outbound.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const auto failure = parseFailure(
      parser, QString::fromStdString("{\n\"outbounds\": [{\"type\": \"trojan\", \"name\": \"HK\", \"server\": "
                                     "\"hk.example.com\", \"server_port\": 443, \"password\": \"pw\", \"x\": " +
                                     deep + "}]\n}\n"));
  // The message is printed if the code differs, to show what the engine reported.
  EXPECT_EQ(failure.code(), FailureCode::kernelOutputCorrupt) << failure.message().toStdString();
}

TEST(SubscriptionParserWithEngine, EngineFailuresBecomeFailures) {
  // One log is shared by both blocks; the warning checked below comes from the first block.
  RecordingLog log;
  {
    // With this variable set, the parser must report kernelPanic with a user-facing message and
    // log a warning.
    CoreCliPlatform platform(engineSettings({{text("MOVARO_CORE_TEST_PANIC"), text("1")}}));
    DefaultSubscriptionParser parser(platform, log);
    const auto failure = parseFailure(parser, text(kLinks));
    EXPECT_EQ(failure.code(), FailureCode::kernelPanic);
    EXPECT_TRUE(failure.message().startsWith(text("订阅格式有问题，换一份或让服务商检查配置。\n详情：订阅解析失败：内部错误(已兜底")))
        << failure.message().toStdString();
    EXPECT_TRUE(log.messages(LogLevel::warn).contains(text("订阅解析失败（内核 panic 已兜住）")));
  }
  {
    CoreCliPlatform platform(engineSettings());
    DefaultSubscriptionParser parser(platform, log);
    // A proxies list holding no map gives noNodes.
    const auto failure = parseFailure(parser, text("proxies:\n  - not a map\n"));
    EXPECT_EQ(failure.code(), FailureCode::noNodes);
    // A bare URL line, which is not a share link, gives unknownSubscriptionFormat.
    EXPECT_EQ(parseFailure(parser, text("https://example.com/sub")).code(), FailureCode::unknownSubscriptionFormat);
  }
}

// When the engine refuses every link, its line for each skipped link and its closing line stay
// apart in the one-line failure.
TEST(SubscriptionParserWithEngine, RefusedLinksAreSeparatedInTheFailure) {
  CoreCliPlatform platform(engineSettings());
  RecordingLog log;
  DefaultSubscriptionParser parser(platform, log);
  // The first link lacks a port and the second lacks a method or password. With both refused, the
  // message joins each skip line and the closing line with " · ".
  const auto failure = parseFailure(parser, text("ss://YWVzLTI1Ni1nY206cGFzcw@h.example.com\nss://bm9wYXNz@h.example.com:1\n"));
  EXPECT_EQ(failure.code(), FailureCode::kernelParseFailed);
  EXPECT_EQ(failure.message(), text("订阅解析失败：跳过第 1 行：ss 链接缺少端口 · 跳过第 2 行：ss 链接缺少加密方式或密码 · "
                                    "订阅里的 2 条链接都无法识别"));
}

TEST(SubscriptionParserWithEngine, MasksCredentialsTheEngineEchoes) {
  // stderr text echoing a trojan password, a base64 vmess body, a UUID and a reality public key,
  // all of which must be masked; sni=a.com must survive.
  const QString echoed = text(
      "第 2 行无效：trojan://hunter2@t.example.com:443 与 vmess://eyJhZGQiOiJ4IiwiaWQiOiJzZWNyZXQifQ== "
      "和 b831381d-6324-4d53-ad4f-8cda48b30811，参数 ?security=reality&pbk=PUBKEY123&sni=a.com");
  // The engine exits with status 1 after printing echoed on stderr, so the failure message is
  // built from that text.
  CoreCliPlatform platform(engineSettings({{text("MOVARO_CORE_TEST_EXIT"), text("1")},
                                           {text("MOVARO_CORE_TEST_STDERR"), echoed}}));
  RecordingLog log;
  DefaultSubscriptionParser parser(platform, log);
  const auto failure = parseFailure(parser, text(kLinks));
  EXPECT_EQ(failure.code(), FailureCode::kernelParseFailed);
  const QString message = failure.message();
  // The password is replaced by a placeholder while the scheme, host and port stay readable.
  EXPECT_TRUE(message.startsWith(text("订阅解析失败：第 2 行无效：trojan://〈已隐去〉@t.example.com:443"))) << message.toStdString();
  for (const char* secret : {"hunter2", "eyJhZGQi", "b831381d", "PUBKEY123"}) {
    EXPECT_FALSE(message.contains(text(secret))) << secret << " in " << message.toStdString();
  }
  EXPECT_TRUE(message.contains(text("sni=a.com")));
}

}  // namespace
}  // namespace movaro
