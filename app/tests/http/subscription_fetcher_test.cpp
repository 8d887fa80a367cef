/*
 * Checks the subscription fetcher's request settings, failure sorting, size limit, cancellation
 * and probe retry, first against a scripted in-memory transport and then through the real
 * transport against a loopback HTTPS server. The fixture builds one fetcher on a
 * ScriptedTransport, a RecordingLog, a CancelToken and a FakeScheduler. Each test fills the
 * transport's answer queue, runs fetch or probe to completion, and then inspects the recorded
 * requests, the returned FetchedSubscription, the thrown SubscriptionFetchException and the logged
 * lines. The fetcher gets two user agents, one for the primary identity and one for legacy, and
 * the probe tests tell the two attempts apart by that header.
 */
#include "core/subscription/default_subscription_fetcher.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <variant>

#include "core/async/fake_scheduler.h"
#include "core/contracts/http_transport.h"
#include "core/subscription/fetch_ladder.h"
#include "core/http/io_http_transport.h"
#include "core/subscription/subscription_fetch_exception.h"
#include "drive.h"
#include "storage/recording_log.h"
#include "support/run_until_done.h"
#include "test_pki.h"
#include "test_server.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using testing_fakes::RecordingLog;

// Default address for fixture calls; it is HTTPS, so it passes the scheme check that the
// insecure-address test expects to fail for other schemes.
const QString kUrl = QStringLiteral("https://sub.example.com/api?token=secret");

// The body comes before the headers here, unlike in HttpResult, so most calls can leave headers
// empty; truncated = true stands for a body that the transport cut at its byte limit.
HttpResult reply(int status, QByteArray body, QHash<QString, QStringList> headers = {}, bool truncated = false) {
  return HttpResult{status, std::move(headers), std::move(body), truncated};
}

// Answers from a script, one entry per call; can act (cancel a token) while "on the wire".
class ScriptedTransport final : public HttpTransport {
 public:
  using Answer = std::variant<HttpResult, HttpTransportException>;

  // Each request is recorded before any answer is checked, so requests also counts calls that end
  // in a throw. An empty script throws logic_error, so any unplanned extra request, such as an
  // unwanted retry, fails the test. duringSend runs after the answer is dequeued but before it is
  // delivered, which lets a test change state while the request is in flight. The cancel token
  // argument is ignored.
  QCoro::Task<HttpResult> send(HttpRequestSpec request, std::optional<CancelToken>) override {
    requests.append(request);
    if (answers.empty()) throw std::logic_error("unexpected request");
    Answer answer = answers.front();
    answers.pop_front();
    if (duringSend) duringSend();
    if (auto* failure = std::get_if<HttpTransportException>(&answer)) throw *failure;
    co_return std::get<HttpResult>(answer);
  }

  // Consumed front first, one entry per send; the variant lets one script mix replies and
  // transport failures.
  std::deque<Answer> answers;
  std::function<void()> duringSend;
  QList<HttpRequestSpec> requests;
};

class SubscriptionFetcherTest : public ::testing::Test {
 protected:
  FetchedSubscription fetch(const QString& url = kUrl, FetchIdentity identity = FetchIdentity::primary) {
    return test_support::runUntilDone(fetcher.fetch(url, token, identity));
  }
  FetchedSubscription probe(const QString& url = kUrl) { return test_support::runUntilDone(fetcher.probe(url, token)); }

  // Returns the caught exception so a case can check its kind and message. If nothing is thrown,
  // it records a non-fatal failure and returns a badUrl value only so that it has something to
  // return. An exception of any other type propagates and fails the test.
  template <typename Call>
  static SubscriptionFetchException fetchFailure(Call call) {
    try {
      call();
    } catch (const SubscriptionFetchException& e) {
      return e;
    }
    ADD_FAILURE() << "no SubscriptionFetchException";
    return SubscriptionFetchErrors::badUrl();
  }

  // Catches the broader MovaroFailure, which cancellation tests need because they compare against
  // a plain MovaroFailure with code cancelled.
  template <typename Call>
  static MovaroFailure anyFailure(Call call) {
    try {
      call();
    } catch (const MovaroFailure& e) {
      return e;
    }
    ADD_FAILURE() << "no failure";
    return MovaroFailure(FailureCode::unknown);
  }

  FakeScheduler fake;
  ScriptedTransport transport;
  RecordingLog log;
  CancelToken token;
  // Arguments are transport, primary agent, legacy agent, log and scheduler. The member is
  // declared after all of these, so they are constructed before the fetcher that refers to them.
  DefaultSubscriptionFetcher fetcher{transport, QStringLiteral("Movaro/1.0 core/1"), QStringLiteral("Movaro/1.0"), log,
                                     fake};
};

// The first fetch checks the full primary request: GET, 20 s connect and response timeouts, no
// total timeout, and an 8 MiB cap (8388608 = 8 << 20). The second fetch shows that the legacy
// identity changes only the User-Agent.
TEST_F(SubscriptionFetcherTest, RequestsOverHttpsWithTheIdentitysUserAgent) {
  transport.answers = {reply(200, "vmess://a"), reply(200, "vmess://b")};
  fetch();
  fetch(kUrl, FetchIdentity::legacy);

  ASSERT_EQ(transport.requests.size(), 2);
  const HttpRequestSpec& spec = transport.requests[0];
  EXPECT_EQ(spec.method, HttpMethod::get);
  EXPECT_EQ(spec.uri, QUrl(kUrl));
  EXPECT_EQ(spec.headers.value(QStringLiteral("User-Agent")), QStringLiteral("Movaro/1.0 core/1"));
  EXPECT_EQ(spec.headers.value(QStringLiteral("Accept")), QStringLiteral("*/*"));
  EXPECT_EQ(spec.headers.value(QStringLiteral("Accept-Language")), QStringLiteral("zh-CN,zh;q=0.9"));
  EXPECT_EQ(spec.headers.value(QStringLiteral("Accept-Encoding")), QStringLiteral("gzip"));
  EXPECT_EQ(spec.connectTimeout, 20s);
  EXPECT_EQ(spec.responseTimeout, 20s);
  EXPECT_FALSE(spec.totalTimeout);
  EXPECT_EQ(spec.maxBytes, 8388608);
  EXPECT_EQ(transport.requests[1].headers.value(QStringLiteral("User-Agent")), QStringLiteral("Movaro/1.0"));
}

TEST_F(SubscriptionFetcherTest, AddressesThatAreNotHttpsFailBeforeAnyRequest) {
  struct Case {
    QString url;
    FetchFailureKind kind;
  };
  const Case cases[] = {
      {QStringLiteral("http://sub.example.com/x"), FetchFailureKind::insecureHttp},
      {QStringLiteral("HTTP://sub.example.com/x"), FetchFailureKind::insecureHttp},
      {QStringLiteral("ftp://sub.example.com/x"), FetchFailureKind::badUrl},
      {QStringLiteral("not a url"), FetchFailureKind::badUrl},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fetchFailure([&] { fetch(c.url); }).kind(), c.kind) << c.url.toStdString();
    EXPECT_EQ(fetchFailure([&] { probe(c.url); }).kind(), c.kind) << c.url.toStdString();
  }
  EXPECT_TRUE(transport.requests.isEmpty());
}

// Page detection is checked before the status: an HTML body with 200 or 403 is blockedByFirewall
// and has no status code. An HTML body with 404 is still reported as httpStatus 404, and plain
// bodies keep their status. The warn log names the status for both the page case and the plain
// error case.
TEST_F(SubscriptionFetcherTest, JudgesTheReplyWebPageBeforeStatus) {
  struct Case {
    const char* name;
    HttpResult result;
    FetchFailureKind kind;
    QString message;
    std::optional<int> statusCode;
  };
  const Case cases[] = {
      {"html 200", reply(200, " \r\n\t<!DOCTYPE html><html>"), FetchFailureKind::blockedByFirewall,
       QStringLiteral("返回的是网页而不是订阅内容，请换个网络再试"), std::nullopt},
      {"html after BOM", reply(200, "\xEF\xBB\xBF<html>"), FetchFailureKind::blockedByFirewall,
       QStringLiteral("返回的是网页而不是订阅内容，请换个网络再试"), std::nullopt},
      {"html 403", reply(403, "<html>denied</html>"), FetchFailureKind::blockedByFirewall,
       QStringLiteral("返回的是网页而不是订阅内容，请换个网络再试"), std::nullopt},
      {"html 404", reply(404, "<html>gone</html>"), FetchFailureKind::httpStatus,
       QStringLiteral("订阅地址不存在（HTTP 404）"), 404},
      {"plain 403", reply(403, "denied"), FetchFailureKind::httpStatus,
       QStringLiteral("订阅地址已失效或无权访问（HTTP 403）"), 403},
      {"plain 500", reply(500, "oops"), FetchFailureKind::httpStatus, QStringLiteral("订阅服务器返回 HTTP 500"), 500},
  };
  for (const Case& c : cases) {
    transport.answers = {c.result};
    const auto failure = fetchFailure([&] { fetch(); });
    EXPECT_EQ(failure.kind(), c.kind) << c.name;
    EXPECT_EQ(failure.code(), failureCodeOf(c.kind)) << c.name;
    EXPECT_EQ(failure.message(), c.message) << c.name;
    EXPECT_EQ(failure.statusCode(), c.statusCode) << c.name;
  }
  EXPECT_TRUE(log.messages(LogLevel::warn).contains(QStringLiteral("订阅拉取：返回的是网页（HTTP 403）")));
  EXPECT_TRUE(log.messages(LogLevel::warn).contains(QStringLiteral("订阅拉取：HTTP 500")));
}

// The body counts as a page when leading whitespace (including \v and \f) is followed by '<'. Only
// the first 512 bytes are looked at: 511 spaces plus '<' puts '<' at index 511 and gives true,
// while 512 spaces puts it at index 512 and gives false. Empty text, whitespace only, a lone BOM,
// and text before '<' give false.
TEST(SubscriptionFetcherHtml, BodyLooksLikeHtml) {
  struct Case {
    QByteArray body;
    bool html;
  };
  const Case cases[] = {
      {"<html>", true},       {"\n\v\f <a", true}, {"", false},           {" \t\r\n", false},
      {"\xEF\xBB\xBF", false}, {"a<html>", false}, {QByteArray(512, ' ') + "<", false},
      {QByteArray(511, ' ') + "<", true},
  };
  for (const Case& c : cases) EXPECT_EQ(DefaultSubscriptionFetcher::bodyLooksLikeHtml(c.body), c.html) << c.body.toStdString();
}

// The body is trimmed of surrounding whitespace. The headers fill userInfo (total 10) and profile.
// A STATUS line sets statusInfo but stays in the body. The info log reports the raw reply size in
// UTF-8 bytes before trimming, which is why the expected count is taken from the untrimmed
// QByteArray.
TEST_F(SubscriptionFetcherTest, ReadsBodyHeadersAndStatusLine) {
  QHash<QString, QStringList> headers{
      {QStringLiteral("subscription-userinfo"), {QStringLiteral("upload=1; download=2; total=10")}},
      {QStringLiteral("profile-title"), {QStringLiteral("My Provider")}},
  };
  transport.answers = {reply(200, "\n  STATUS=🚀↑:1GB,↓:2GB,TOT:10GB\nvmess://x \n", headers)};

  const FetchedSubscription fetched = fetch();

  EXPECT_EQ(fetched.body, QString::fromUtf8("STATUS=🚀↑:1GB,↓:2GB,TOT:10GB\nvmess://x"));
  ASSERT_TRUE(fetched.userInfo);
  EXPECT_EQ(fetched.userInfo->total, 10);
  ASSERT_TRUE(fetched.profile);
  EXPECT_EQ(fetched.profile->title, QStringLiteral("My Provider"));
  EXPECT_TRUE(fetched.statusInfo);
  EXPECT_EQ(log.messages(LogLevel::info).value(0),
            QString::fromUtf8("订阅拉取成功：") + QString::number(QByteArray("\n  STATUS=🚀↑:1GB,↓:2GB,TOT:10GB\nvmess://x \n").size()) +
                QStringLiteral(" 字节，流量信息有，服务商名称有，正文带 STATUS 行"));
}

// A lone 0xE9 byte is not valid UTF-8, so the whole body is decoded as Latin-1 instead.
TEST_F(SubscriptionFetcherTest, BodyThatIsNotUtf8IsReadAsLatin1) {
  transport.answers = {reply(200, "caf\xE9 line")};
  EXPECT_EQ(fetch().body, QString::fromLatin1("caf\xE9 line"));
}

// A body of exactly 8388608 bytes is accepted. Any truncated reply is tooLarge. The size in the
// message is the 8 MB cap unless there is a content-length header: 50 << 20 declared gives "50
// MB". When content-encoding is gzip, the declared length is ignored and the cap is reported
// again.
TEST_F(SubscriptionFetcherTest, SizeCapAndOversizeCount) {
  const QHash<QString, QStringList> declared{{QStringLiteral("content-length"), {QString::number(50LL << 20)}}};
  const QHash<QString, QStringList> gzipDeclared{{QStringLiteral("content-length"), {QString::number(50LL << 20)}},
                                                 {QStringLiteral("content-encoding"), {QStringLiteral("gzip")}}};
  const QByteArray atCap(8388608, 'a');
  const QByteArray overCap(8388609, 'a');

  transport.answers = {reply(200, atCap)};
  EXPECT_EQ(fetch().body.size(), 8388608);

  struct Case {
    const char* name;
    HttpResult result;
    QString message;
  };
  const Case cases[] = {
      {"cut", reply(200, overCap, {}, true), QStringLiteral("订阅内容异常地大（8 MB），已停止解析。")},
      {"declared", reply(200, overCap, declared, true), QStringLiteral("订阅内容异常地大（50 MB），已停止解析。")},
      {"compressed", reply(200, overCap, gzipDeclared, true), QStringLiteral("订阅内容异常地大（8 MB），已停止解析。")},
  };
  for (const Case& c : cases) {
    transport.answers = {c.result};
    const auto failure = fetchFailure([&] { fetch(); });
    EXPECT_EQ(failure.kind(), FetchFailureKind::tooLarge) << c.name;
    EXPECT_EQ(failure.message(), c.message) << c.name;
  }
}

// A whitespace-only body counts as empty, and the exception still carries the userInfo and profile
// parsed from the headers, so callers can show traffic and provider name even on this failure.
TEST_F(SubscriptionFetcherTest, BlankBodyIsEmptyAndKeepsTheHeaders) {
  const QHash<QString, QStringList> headers{
      {QStringLiteral("subscription-userinfo"), {QStringLiteral("upload=0; download=0; total=5")}},
      {QStringLiteral("profile-title"), {QStringLiteral("Provider")}},
  };
  transport.answers = {reply(200, " \r\n\t ", headers)};
  const auto failure = fetchFailure([&] { fetch(); });
  EXPECT_EQ(failure.kind(), FetchFailureKind::empty);
  EXPECT_EQ(failure.message(), QStringLiteral("订阅内容为空，可能是套餐已到期或地址填错了"));
  ASSERT_TRUE(failure.userInfo());
  EXPECT_EQ(failure.userInfo()->total, 5);
  ASSERT_TRUE(failure.profile());
  EXPECT_EQ(failure.profile()->title, QStringLiteral("Provider"));
}

// Transport kinds map one to one, except insecureRedirect, which becomes insecureHttp. For
// "other", the transport's message follows a fixed prefix only when it is a Chinese sentence;
// English or empty text is replaced by the generic reason.
TEST_F(SubscriptionFetcherTest, TransportFailuresBecomeFetchFailures) {
  struct Case {
    const char* name;
    HttpTransportException failure;
    FetchFailureKind kind;
    QString message;
  };
  const Case cases[] = {
      {"offline", {HttpFailureKind::offline, {}}, FetchFailureKind::offline, QStringLiteral("设备没有联网，请检查网络")},
      {"timed out", {HttpFailureKind::timedOut, QStringLiteral("请求超时")}, FetchFailureKind::timedOut,
       QStringLiteral("连接订阅服务器超时，稍后再试一次")},
      {"no host", {HttpFailureKind::cannotFindHost, {}}, FetchFailureKind::cannotFindHost,
       QStringLiteral("连不上订阅服务器，请确认地址没写错")},
      {"to http", {HttpFailureKind::insecureRedirect, {}}, FetchFailureKind::insecureHttp,
       QStringLiteral("订阅地址是 http 明文，请向服务商索取 https 地址")},
      {"certificate", {HttpFailureKind::other, QStringLiteral("服务器证书不受信任，请换个网络再试或联系服务商")},
       FetchFailureKind::transport, QStringLiteral("无法连接订阅服务器：服务器证书不受信任，请换个网络再试或联系服务商")},
      {"english", {HttpFailureKind::other, QStringLiteral("socket closed")}, FetchFailureKind::transport,
       QStringLiteral("无法连接订阅服务器：网络连接出错，请稍后再试")},
      {"empty", {HttpFailureKind::other, {}}, FetchFailureKind::transport,
       QStringLiteral("无法连接订阅服务器：网络连接出错，请稍后再试")},
  };
  for (const Case& c : cases) {
    transport.answers = {c.failure};
    const auto failure = fetchFailure([&] { fetch(); });
    EXPECT_EQ(failure.kind(), c.kind) << c.name;
    EXPECT_EQ(failure.message(), c.message) << c.name;
  }

  // The third argument is the raw detail; it never reaches the user message but is written to the
  // warn log together with the transport kind's name.
  transport.answers = {HttpTransportException(HttpFailureKind::cannotFindHost, {}, QStringLiteral("SocketException: x"))};
  fetchFailure([&] { fetch(); });
  EXPECT_EQ(log.messages(LogLevel::warn).last(), QStringLiteral("订阅拉取：网络层失败（cannotFindHost）：SocketException: x"));
}

// Covers three points of cancellation: the transport itself reports cancelled; the reply arrives
// but the token was cancelled while the request was in flight, so the reply is dropped; and the
// token is already cancelled before the call.
TEST_F(SubscriptionFetcherTest, CancellationBeforeDuringAndAfter) {
  const MovaroFailure cancelled(FailureCode::cancelled, QStringLiteral("订阅拉取已取消"));

  transport.answers = {HttpTransportException::cancelled()};
  EXPECT_EQ(anyFailure([&] { fetch(); }), cancelled);

  // The reply arrived, but the token was cancelled meanwhile.
  transport.answers = {reply(200, "vmess://a")};
  transport.duringSend = [this] { token.cancel(); };
  EXPECT_EQ(anyFailure([&] { fetch(); }), cancelled);
  transport.duringSend = nullptr;

  // The token is still cancelled from the step above, so these fetch and probe calls must fail
  // before any request is sent, which the unchanged count checks. None of the three paths logs a
  // warning.
  const int sent = transport.requests.size();
  EXPECT_EQ(anyFailure([&] { fetch(); }), cancelled);
  EXPECT_EQ(anyFailure([&] { probe(); }), cancelled);
  EXPECT_EQ(transport.requests.size(), sent);
  EXPECT_TRUE(log.messages(LogLevel::warn).isEmpty());
}

// The probe uses shorter limits: 8 s connect and response, a 15 s total, and a 65536-byte cap. A
// truncated body is accepted rather than treated as tooLarge. The scripted transport does not
// apply maxBytes, so all 65537 bytes come back.
TEST_F(SubscriptionFetcherTest, ProbeIsSmallerAndAcceptsACutBody) {
  transport.answers = {reply(200, QByteArray(65537, 'a'), {}, true)};
  const FetchedSubscription fetched = probe();
  EXPECT_EQ(fetched.body.size(), 65537);
  const HttpRequestSpec& spec = transport.requests.at(0);
  EXPECT_EQ(spec.connectTimeout, 8s);
  EXPECT_EQ(spec.responseTimeout, 8s);
  EXPECT_EQ(spec.totalTimeout, 15s);
  EXPECT_EQ(spec.maxBytes, 65536);
}

// The probe retries once with the legacy agent on a ladder failure (a web page or an empty body).
// On success the retry's body is used. For headers, the first attempt's values win where present:
// its total 7 beats the retry's 9, while the missing profile is taken from the retry.
TEST_F(SubscriptionFetcherTest, ProbeRetriesWithTheLegacyAgentOnLadderFailures) {
  const QHash<QString, QStringList> primaryHeaders{
      {QStringLiteral("subscription-userinfo"), {QStringLiteral("upload=0; download=0; total=7")}}};
  const QHash<QString, QStringList> legacyHeaders{
      {QStringLiteral("subscription-userinfo"), {QStringLiteral("upload=0; download=0; total=9")}},
      {QStringLiteral("profile-title"), {QStringLiteral("Legacy")}}};

  // A web page first: the retry's content and headers.
  transport.answers = {reply(200, "<html>"), reply(200, "vmess://legacy", legacyHeaders)};
  FetchedSubscription fetched = probe();
  EXPECT_EQ(fetched.body, QStringLiteral("vmess://legacy"));
  EXPECT_EQ(fetched.userInfo->total, 9);
  ASSERT_EQ(transport.requests.size(), 2);
  EXPECT_EQ(transport.requests[1].headers.value(QStringLiteral("User-Agent")), QStringLiteral("Movaro/1.0"));

  // Empty first with headers: those headers win.
  transport.answers = {reply(200, " ", primaryHeaders), reply(200, "vmess://legacy", legacyHeaders)};
  fetched = probe();
  EXPECT_EQ(fetched.userInfo->total, 7);
  EXPECT_EQ(fetched.profile->title, QStringLiteral("Legacy"));

  // The retry fails too: the first failure is reported.
  transport.answers = {reply(200, "<html>"), HttpTransportException(HttpFailureKind::timedOut, {})};
  EXPECT_EQ(fetchFailure([&] { probe(); }).kind(), FetchFailureKind::blockedByFirewall);

  // A status failure is not a ladder failure: no retry.
  transport.requests.clear();
  transport.answers = {reply(500, "oops")};
  EXPECT_EQ(fetchFailure([&] { probe(); }).kind(), FetchFailureKind::httpStatus);
  EXPECT_EQ(transport.requests.size(), 1);

  // The retry is cancelled: cancellation wins.
  transport.answers = {reply(200, "<html>"), HttpTransportException::cancelled()};
  EXPECT_EQ(anyFailure([&] { probe(); }).code(), FailureCode::cancelled);
}

// With equal agents a retry could not differ, so none is sent. Only one answer is scripted, so a
// second request would throw logic_error, and the count confirms a single send.
TEST_F(SubscriptionFetcherTest, ProbeDoesNotRetryWhenBothAgentsAreTheSame) {
  DefaultSubscriptionFetcher same(transport, QStringLiteral("UA"), QStringLiteral("UA"), log, fake);
  transport.answers = {reply(200, "<html>")};
  EXPECT_EQ(fetchFailure([&] { test_support::runUntilDone(same.probe(kUrl)); }).kind(),
            FetchFailureKind::blockedByFirewall);
  EXPECT_EQ(transport.requests.size(), 1);
}

// Surrounding whitespace is trimmed and a Chinese reason is kept as is; English text and a null
// string both become the generic reason.
TEST(SubscriptionFetcherReason, UserReasonKeepsOnlyChineseSentences) {
  EXPECT_EQ(DefaultSubscriptionFetcher::userReason(QStringLiteral("  请求超时 \n")), QStringLiteral("请求超时"));
  EXPECT_EQ(DefaultSubscriptionFetcher::userReason(QStringLiteral("Connection reset")),
            QStringLiteral("网络连接出错，请稍后再试"));
  EXPECT_EQ(DefaultSubscriptionFetcher::userReason(QString()), QStringLiteral("网络连接出错，请稍后再试"));
}

// Walks each integer below kFailureCodeCount as a FailureCode and expects a legacy retry exactly
// for the ten listed codes; any change to the ladder or the enum must update this list.
TEST(SubscriptionFetchLadder, RetriesWithLegacyOnExactlyTheTenCodes) {
  const QList<FailureCode> ladder = {
      FailureCode::fetchEmpty,         FailureCode::fetchBlockedByFirewall, FailureCode::fetchTooLarge,
      FailureCode::unknownSubscriptionFormat, FailureCode::noNodes,         FailureCode::kernelParseFailed,
      FailureCode::kernelPanic,        FailureCode::kernelOutputCorrupt,    FailureCode::kernelOutputShape,
      FailureCode::malformedOutbounds,
  };
  for (int i = 0; i < kFailureCodeCount; ++i) {
    const auto code = static_cast<FailureCode>(i);
    EXPECT_EQ(SubscriptionFetchLadder::shouldRetryWithLegacy(code), ladder.contains(code)) << toName(code).toStdString();
  }
}

// ---- against a loopback HTTPS server through the real transport ----

class SubscriptionFetcherOverHttpsTest : public ::testing::Test {
 protected:
  // DIRECT bypasses any system proxy so requests reach the loopback server, and the test PKI's CA
  // file makes the server's certificate verify.
  static IoHttpTransport::Options options() {
    IoHttpTransport::Options options;
    options.proxyFinder = [](const QUrl&) { return QStringLiteral("DIRECT"); };
    options.caFile = pki.caFile();
    return options;
  }

  // Uses a fresh, never-cancelled token and runs the call on the fake scheduler that also drives
  // the real transport.
  SubscriptionFetchException fetchFailure(const QString& url) {
    try {
      http_test::runToEnd(fake, fetcher.fetch(url, CancelToken()));
    } catch (const SubscriptionFetchException& e) {
      return e;
    }
    ADD_FAILURE() << "no SubscriptionFetchException";
    return SubscriptionFetchErrors::badUrl();
  }

  // A single PKI is shared by every test in the suite. The members are declared so that the
  // scheduler exists before the transport and the transport before the fetcher.
  static inline const http_test::TestPki pki;
  FakeScheduler fake;
  IoHttpTransport transport{fake, options()};
  RecordingLog log;
  DefaultSubscriptionFetcher fetcher{transport, QStringLiteral("Movaro/1.0 core/1"), QStringLiteral("Movaro/1.0"), log,
                                     fake};
  http_test::TestServer server{pki.trusted()};
};

// The page path also holds through the real transport. The /sub handler returns the legacy body
// only for the legacy agent, so that body shows the identity's header went out. Header names here
// differ in case from the scripted tests, and userInfo is still read. No log line may contain the
// loopback address.
TEST_F(SubscriptionFetcherOverHttpsTest, HtmlAnswerIsAWebPageAndContentIsFetched) {
  server.on("/portal", [](const http_test::SeenRequest&) {
    return http_test::Reply{200, {{"Content-Type", "text/html"}}, "\n<!doctype html><title>Login</title>", {}};
  });
  server.on("/sub", [](const http_test::SeenRequest& request) {
    return http_test::Reply{200, {{"Subscription-Userinfo", "upload=1; download=2; total=3"}},
                            request.header("User-Agent") == "Movaro/1.0" ? "vmess://legacy" : "vmess://primary", {}};
  });

  const auto page = fetchFailure(server.url(QStringLiteral("/portal")));
  EXPECT_EQ(page.kind(), FetchFailureKind::blockedByFirewall);

  const FetchedSubscription fetched =
      http_test::runToEnd(fake, fetcher.fetch(server.url(QStringLiteral("/sub")), CancelToken(), FetchIdentity::legacy));
  EXPECT_EQ(fetched.body, QStringLiteral("vmess://legacy"));
  EXPECT_EQ(fetched.userInfo->total, 3);
  for (const auto& line : log.lines) EXPECT_FALSE(line.message.contains(QStringLiteral("127.0.0.1")));
}

// The 302 to a plain http address surfaces as insecureRedirect from the transport, which the
// fetcher reports as insecureHttp.
TEST_F(SubscriptionFetcherOverHttpsTest, RedirectToPlainHttpIsInsecure) {
  server.on("/sub", [](const http_test::SeenRequest&) {
    return http_test::Reply{302, {{"Location", "http://127.0.0.1:9/sub"}}, {}, {}};
  });
  EXPECT_EQ(fetchFailure(server.url(QStringLiteral("/sub"))).kind(), FetchFailureKind::insecureHttp);
}

}  // namespace
}  // namespace movaro
