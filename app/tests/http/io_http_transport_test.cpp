/*
 * Tests IoHttpTransport against local TestServer instances, using TLS certificates from one shared
 * test PKI. A FakeScheduler drives the transport, so timeouts fire only when the test calls
 * fake.advance. The tests cover the shape of results and the byte cap, gzip decoding, redirect
 * rules, per-hop, connect and total timeouts, cancellation, the mapping of network and TLS
 * failures to kinds, messages and details, proxy choice against environment variables, and header
 * value decoding. runToEnd pumps a request to completion, while Running keeps one pending so a
 * test can move time or open server gates in between.
 */
#include "core/http/io_http_transport.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <QStringList>

#include "core/async/cancel_token.h"
#include "core/async/fake_scheduler.h"
#include "core/async/qt_scheduler.h"
#include "drive.h"
#include "platform/env_guard.h"
#include "support/run_until_done.h"
#include "test_pki.h"
#include "test_server.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using http_test::Reply;
using http_test::SeenRequest;
using http_test::TestServer;

// A function-local static, so the PKI and its CA file are built once and shared by every test.
const http_test::TestPki& pki() {
  static const http_test::TestPki instance;
  return instance;
}

IoHttpTransport::Options testOptions() {
  IoHttpTransport::Options options;
  // Loopback only, whatever proxy the environment names.
  options.proxyFinder = [](const QUrl&) { return QStringLiteral("DIRECT"); };
  // The test CA becomes the transport's base trust store, so servers using pki().trusted() pass
  // the handshake.
  options.caFile = pki().caFile();
  return options;
}

HttpRequestSpec getSpec(const QString& url) {
  HttpRequestSpec spec;
  spec.uri = QUrl(url);
  // Generous timeouts: under the fake scheduler they only fire if a test advances time that far.
  spec.connectTimeout = 20s;
  spec.responseTimeout = 20s;
  return spec;
}

Reply redirectTo(const std::string& location, int status = 302) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Location", location}};
  return reply;
}

// Raw deflate, with negative window bits so there is no zlib header or trailer. The output buffer
// gets 64 bytes of slack beyond deflateBound for the flush marker, and the resize trims what
// deflate left unused.
std::string deflateRaw(const std::string& input, int flush) {
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, input.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, flush);
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  return out;
}

void appendLittleEndian(std::string& out, uLong value) {
  // Writes the low four bytes, least significant first, which is the byte order of the gzip
  // trailer fields.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A gzip member of `text`, or of `copies` MiB of zeros: a fully flushed deflate block does not
// refer back, so one block repeated makes a valid stream without compressing it all.
std::string gzipOf(const std::string& text, int copies = 1) {
  // The fixed ten-byte member header that precedes the deflate data.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  const std::string block = deflateRaw(text, Z_FULL_FLUSH);
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  const uLong blockCrc = crc;
  for (int i = 0; i < copies; ++i) {
    out += block;
    // Each extra copy folds one more block's CRC into the running one, so after `copies` blocks
    // the CRC covers `text` repeated `copies` times.
    if (i > 0) crc = crc32_combine(crc, blockCrc, static_cast<z_off_t>(text.size()));
  }
  // An empty final block, flushed with Z_FINISH, closes the deflate stream after the repeated
  // blocks.
  out += deflateRaw(std::string(), Z_FINISH);
  appendLittleEndian(out, crc);
  // The trailer's size field holds the uncompressed length: for the bomb this is 1 MiB × 1024 =
  // 2^30, which fits in four bytes.
  appendLittleEndian(out, static_cast<uLong>(text.size() * copies));
  return out;
}

// Each test gets a fresh scheduler, transport and trusted server. `fake` is declared before
// `transport`, so it exists when the transport is built from it.
class IoHttpTransportTest : public ::testing::Test {
 protected:
  HttpResult send(HttpRequestSpec spec, std::optional<CancelToken> cancel = std::nullopt) {
    // Pumps the fake scheduler until the request ends, returning the result or rethrowing its
    // failure.
    return http_test::runToEnd(fake, transport.send(std::move(spec), std::move(cancel)));
  }

  // Returns the thrown transport exception. If the request succeeds, it records a test failure and
  // returns a placeholder so the caller's checks can still run.
  HttpTransportException failureOf(HttpRequestSpec spec, std::optional<CancelToken> cancel = std::nullopt) {
    try {
      send(std::move(spec), std::move(cancel));
    } catch (const HttpTransportException& e) {
      return e;
    }
    ADD_FAILURE() << "the request did not fail";
    return HttpTransportException(HttpFailureKind::other, QStringLiteral("no failure"));
  }

  // For a request started by hand; it expects the request to be finished already and only unwraps
  // its failure.
  static HttpTransportException failureOf(http_test::Running<HttpResult>& running) {
    EXPECT_TRUE(running.done());
    try {
      running.take();
    } catch (const HttpTransportException& e) {
      return e;
    }
    ADD_FAILURE() << "the request did not fail";
    return HttpTransportException(HttpFailureKind::other, QStringLiteral("no failure"));
  }

  // Works by a linear scan of every request the server recorded, matching the exact path.
  bool seen(const std::string& path) const {
    for (const auto& request : server.requests()) {
      if (request.path == path) return true;
    }
    return false;
  }

  FakeScheduler fake;
  IoHttpTransport transport{fake, testOptions()};
  TestServer server{pki().trusted()};
};

// ---- responses ----

TEST_F(IoHttpTransportTest, ReturnsStatusHeadersAndBodyAndSendsOnlyTheCallersHeaders) {
  server.on("/plain", [](const SeenRequest&) {
    Reply reply;
    reply.status = 404;
    // The cases cover a name asked for in a different case, a repeated header whose values must
    // stay in order, a value of valid UTF-8 bytes that must decode, and a value of invalid bytes
    // that must come back as Latin-1 characters.
    reply.headers = {{"Subscription-Userinfo", "upload=1"},
                     {"X-Multi", "first"},
                     {"X-Multi", "second"},
                     {"X-Letter", "\xC3\xA9t\xC3\xA9"},
                     {"X-Broken", "\xC3("}};
    reply.body = "not here";
    return reply;
  });
  auto spec = getSpec(server.url(QStringLiteral("/plain")));
  spec.headers = {{QStringLiteral("User-Agent"), QStringLiteral("Probe/1")}};

  const HttpResult result = send(spec);

  EXPECT_EQ(result.status, 404);
  EXPECT_EQ(result.body, QByteArray("not here"));
  EXPECT_FALSE(result.truncated);
  EXPECT_EQ(result.header(QStringLiteral("Subscription-UserInfo")), QStringLiteral("upload=1"));
  EXPECT_EQ(result.headers.value(QStringLiteral("x-multi")), QStringList({"first", "second"}));
  EXPECT_EQ(result.header(QStringLiteral("x-letter")), QString::fromUtf8("été"));
  EXPECT_EQ(result.header(QStringLiteral("x-broken")), QString::fromLatin1("\xC3("));

  const SeenRequest request = server.requests().at(0);
  // Only the caller's header and a Connection: close may be sent; no default Accept is added.
  EXPECT_EQ(request.header("User-Agent"), "Probe/1");
  EXPECT_EQ(request.header("Connection"), "close");
  EXPECT_FALSE(request.hasHeader("Accept"));
}

TEST_F(IoHttpTransportTest, ByteCapKeepsOneByteMoreThanTheLimit) {
  // The route returns a body of as many 'x' bytes as the number after "/bytes/".
  server.on("/bytes/(\\d+)", [](const SeenRequest& request) {
    Reply reply;
    reply.body = std::string(std::stoul(request.path.substr(7)), 'x');
    return reply;
  });
  struct Case {
    QString path;
    HttpMethod method;
    qsizetype size;
    bool truncated;
  };
  // With maxBytes 1024, a body of exactly 1024 bytes is whole. A 5000-byte body is kept as 1025
  // bytes and marked truncated: the one extra byte is how the cut is detected. HEAD has no body,
  // so nothing is truncated.
  const Case cases[] = {
      {QStringLiteral("/bytes/1024"), HttpMethod::get, 1024, false},
      {QStringLiteral("/bytes/5000"), HttpMethod::get, 1025, true},
      {QStringLiteral("/bytes/5000"), HttpMethod::head, 0, false},
  };
  for (const Case& c : cases) {
    auto spec = getSpec(server.url(c.path));
    spec.method = c.method;
    spec.maxBytes = 1024;
    const HttpResult result = send(spec);
    EXPECT_EQ(result.body.size(), c.size) << c.path.toStdString();
    EXPECT_EQ(result.truncated, c.truncated) << c.path.toStdString();
  }
}

TEST_F(IoHttpTransportTest, GzipBodyIsDecodedAndABombStopsAtTheCap) {
  const std::string small = gzipOf("hello, decoded");
  // 1024 flushed copies of one compressed MiB of zeros, decoding to 1 GiB.
  const std::string bomb = gzipOf(std::string(1 << 20, '\0'), 1024);  // 1 GiB of zeros in about 1 MiB
  server.on("/small", [small](const SeenRequest&) {
    Reply reply;
    reply.headers = {{"Content-Encoding", "gzip"}};
    reply.body = small;
    return reply;
  });
  server.on("/bomb", [bomb](const SeenRequest&) {
    Reply reply;
    reply.headers = {{"Content-Encoding", "gzip"}};
    reply.body = bomb;
    return reply;
  });

  EXPECT_EQ(send(getSpec(server.url(QStringLiteral("/small")))).body, QByteArray("hello, decoded"));

  auto spec = getSpec(server.url(QStringLiteral("/bomb")));
  // The 8 MiB cap counts decoded bytes, so the body stops at 8388608 + 1 zeros and is marked
  // truncated instead of inflating the whole gigabyte.
  spec.maxBytes = 8388608;
  const HttpResult result = send(spec);
  EXPECT_TRUE(result.truncated);
  EXPECT_EQ(result.body.size(), 8388609);
  EXPECT_EQ(result.body.count('\0'), 8388609);
}

// ---- redirects ----

class RedirectTest : public IoHttpTransportTest {
 protected:
  void SetUp() override {
    // /r/N answers with a redirect to /r/N-1, alternating relative and absolute targets.
    const std::string base = server.url(QString()).toStdString();
    // Registered in SetUp because the handler needs the server's base URL, which only exists once
    // the fixture's server is up.
    server.on("/r/(\\d+)", [base](const SeenRequest& request) {
      const int n = std::stoi(request.path.substr(3));
      if (n == 0) {
        Reply reply;
        reply.body = "arrived";
        return reply;
      }
      const std::string next = "/r/" + std::to_string(n - 1);
      // Odd n gives a relative target and even n an absolute one, and n divisible by 3 answers 307
      // instead of 302. For example, /r/3 sends 307 to "/r/2", and /r/2 sends 302 to base +
      // "/r/1".
      return redirectTo(n % 2 ? next : base + next, n % 3 ? 302 : 307);
    });
  }
};

TEST_F(RedirectTest, TenRedirectsAreFollowedAndTheEleventhFails) {
  // /r/10 needs 11 requests: ten redirects followed, plus the final 200.
  const HttpResult result = send(getSpec(server.url(QStringLiteral("/r/10"))));
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, QByteArray("arrived"));
  EXPECT_EQ(server.requests().size(), 11u);

  // /r/11 leads to eleven requests that each redirect. The eleventh redirect is refused, so its
  // target is never asked, and the server's total reaches 11 + 11 = 22.
  const auto failure = failureOf(getSpec(server.url(QStringLiteral("/r/11"))));
  EXPECT_EQ(failure.kind(), HttpFailureKind::other);
  EXPECT_EQ(failure.message(), QStringLiteral("重定向次数过多"));
  EXPECT_FALSE(failure.detail());
  // /r/11 down to /r/1 were asked; the eleventh target was not.
  EXPECT_EQ(server.requests().size(), 22u);
}

TEST_F(RedirectTest, HeadStaysHeadAcrossRedirects) {
  auto spec = getSpec(server.url(QStringLiteral("/r/2")));
  spec.method = HttpMethod::head;
  // /r/2 and /r/1 both answer 302, so this checks that a 302 does not turn HEAD into GET on any of
  // the three hops.
  const HttpResult result = send(spec);
  EXPECT_EQ(result.status, 200);
  EXPECT_TRUE(result.body.isEmpty());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) EXPECT_EQ(request.method, "HEAD");
}

TEST_F(IoHttpTransportTest, RedirectToPlainHttpIsRefusedWithoutContactingIt) {
  // A TestServer built without an identity serves plain http.
  TestServer plain;
  plain.on("/.*", [](const SeenRequest&) { return Reply{}; });
  server.on("/down", [&plain](const SeenRequest&) { return redirectTo(plain.url(QStringLiteral("/x")).toStdString()); });

  const auto failure = failureOf(getSpec(server.url(QStringLiteral("/down"))));

  // The insecure redirect is given its own kind with an empty message, and the plain server must
  // see nothing.
  EXPECT_EQ(failure.kind(), HttpFailureKind::insecureRedirect);
  EXPECT_TRUE(failure.message().isEmpty());
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(IoHttpTransportTest, RedirectRulesForSchemesAndLocationHeaders) {
  server.on("/ftp", [](const SeenRequest&) { return redirectTo("ftp://127.0.0.1/file"); });
  server.on("/two", [](const SeenRequest&) {
    Reply reply = redirectTo("/a");
    reply.headers.push_back({"Location", "/b"});
    return reply;
  });
  server.on("/nowhere", [](const SeenRequest&) { return Reply{302, {}, "no location", {}}; });
  // A 304 carries a Location header here, which must not be followed.
  server.on("/unmodified", [](const SeenRequest&) { return redirectTo("/r/0", 304); });

  const auto ftp = failureOf(getSpec(server.url(QStringLiteral("/ftp"))));
  EXPECT_EQ(ftp.kind(), HttpFailureKind::other);
  EXPECT_EQ(ftp.message(), QStringLiteral("重定向到了不支持的地址"));

  // Two Location headers make the response unreadable: the failure carries a message and an
  // HttpException detail.
  const auto two = failureOf(getSpec(server.url(QStringLiteral("/two"))));
  EXPECT_EQ(two.kind(), HttpFailureKind::other);
  EXPECT_EQ(two.message(), QStringLiteral("服务器的应答无法识别，请稍后再试或联系服务商"));
  ASSERT_TRUE(two.detail());
  EXPECT_TRUE(two.detail()->startsWith(QStringLiteral("HttpException: "))) << two.detail()->toStdString();

  // A redirect status without Location is handed back as an ordinary result, and so is 304.
  EXPECT_EQ(send(getSpec(server.url(QStringLiteral("/nowhere")))).status, 302);
  EXPECT_EQ(send(getSpec(server.url(QStringLiteral("/unmodified")))).status, 304);
  EXPECT_FALSE(seen("/r/0"));
}

// ---- time-outs on the scheduler's time ----

TEST_F(IoHttpTransportTest, StalledServerTimesOutPerHop) {
  // The gate holds the first hop open while fake time moves, to show that time spent there does
  // not count against the next hop.
  server.on("/first", [this](const SeenRequest&) {
    server.gate("first").wait();
    return redirectTo("/stall");
  });
  server.on("/stall", [this](const SeenRequest&) {
    server.gate("stall").wait();
    return Reply{};
  });
  auto spec = getSpec(server.url(QStringLiteral("/first")));
  spec.responseTimeout = 3s;
  http_test::Running<HttpResult> running(transport.send(spec));

  http_test::pump(fake, [&] { return seen("/first"); });
  fake.advance(2s);
  server.gate("first").open();
  http_test::pump(fake, [&] { return seen("/stall"); });
  // A short pump gives the second hop time to start its wait before fake time is moved.
  http_test::pumpFor(fake, 20ms);
  fake.advance(2900ms);  // 4.9 s since the call began: only the hop's own wait counts
  EXPECT_FALSE(running.done());
  // This reaches exactly 3 s on the second hop's own timer, so the request fails as timedOut with
  // a TimeoutException detail.
  fake.advance(100ms);

  const auto failure = failureOf(running);
  EXPECT_EQ(failure.kind(), HttpFailureKind::timedOut);
  EXPECT_EQ(failure.message(), QStringLiteral("请求超时"));
  ASSERT_TRUE(failure.detail());
  EXPECT_TRUE(failure.detail()->startsWith(QStringLiteral("TimeoutException: "))) << failure.detail()->toStdString();
}

TEST_F(IoHttpTransportTest, AGapInTheBodyTimesOut) {
  server.on("/trickle", [this](const SeenRequest&) {
    Reply reply;
    // Sends 100 bytes and then stalls, so the headers and the start of the body arrive and only
    // the gap afterwards is timed.
    reply.stream = [this](const auto& write) {
      write(std::string(100, 'a'));
      server.gate("trickle").wait();
    };
    return reply;
  });
  auto spec = getSpec(server.url(QStringLiteral("/trickle")));
  spec.responseTimeout = 5s;
  http_test::Running<HttpResult> running(transport.send(spec));

  http_test::pump(fake, [&] { return seen("/trickle"); });
  http_test::pumpFor(fake, 50ms);
  // The 5 s response timeout also bounds a pause inside the body: 4 s is not enough to fail, and 5
  // s is.
  fake.advance(4s);
  EXPECT_FALSE(running.done());
  fake.advance(1s);

  EXPECT_EQ(failureOf(running).kind(), HttpFailureKind::timedOut);
}

TEST_F(IoHttpTransportTest, AStalledHandshakeHitsTheConnectTimeout) {
  // The listener never completes a TLS handshake. With the connect timeout at 8 s and the response
  // timeout at 60 s, the failure at 8 s shows that the connect timeout covers the handshake.
  http_test::SilentListener silent;
  auto spec = getSpec(QStringLiteral("https://127.0.0.1:%1/").arg(silent.port()));
  spec.connectTimeout = 8s;
  spec.responseTimeout = 60s;
  http_test::Running<HttpResult> running(transport.send(spec));

  http_test::pumpFor(fake, 50ms);
  fake.advance(7s);
  EXPECT_FALSE(running.done());
  fake.advance(1s);

  const auto failure = failureOf(running);
  EXPECT_EQ(failure.kind(), HttpFailureKind::timedOut);
  EXPECT_EQ(failure.message(), QStringLiteral("请求超时"));
}

TEST_F(IoHttpTransportTest, OverallTimerDuringARedirectFailsWithoutDetail) {
  server.on("/go", [](const SeenRequest&) { return redirectTo("/stall"); });
  server.on("/stall", [this](const SeenRequest&) {
    server.gate("stall").wait();
    return Reply{};
  });
  auto spec = getSpec(server.url(QStringLiteral("/go")));
  // totalTimeout spans the whole call, redirect included. When it fires, the failure has a message
  // but no detail, unlike the per-hop timeout.
  spec.totalTimeout = 5s;
  http_test::Running<HttpResult> running(transport.send(spec));

  http_test::pump(fake, [&] { return seen("/stall"); });
  fake.advance(5s);

  const auto failure = failureOf(running);
  EXPECT_EQ(failure.kind(), HttpFailureKind::timedOut);
  EXPECT_EQ(failure.message(), QStringLiteral("请求超时"));
  EXPECT_FALSE(failure.detail());
}

// ---- cancellation ----

TEST_F(IoHttpTransportTest, CancelledTokenFailsAtOnceWithoutNetwork) {
  server.on("/any", [](const SeenRequest&) { return Reply{}; });
  CancelToken token;
  token.cancel();
  // A token cancelled before send() must fail at once with the cancelled exception; the short pump
  // afterwards confirms no request reached the server.
  http_test::Running<HttpResult> running(transport.send(getSpec(server.url(QStringLiteral("/any"))), token));

  EXPECT_EQ(failureOf(running), HttpTransportException::cancelled());
  http_test::pumpFor(fake, 20ms);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(IoHttpTransportTest, CancelMidBodyReturnsPromptlyAndStopsTheStream) {
  http_test::Signal firstSent;
  http_test::Signal clientGone;
  server.on("/long", [&](const SeenRequest&) {
    Reply reply;
    // Writes 1000 bytes, then waits on the gate, then tries up to 4096 writes of 16 KiB. A failed
    // write means the client has closed the connection.
    reply.stream = [&](const auto& write) {
      write(std::string(1000, 'a'));
      firstSent.raise();
      server.gate("long").wait();
      for (int i = 0; i < 4096; ++i) {
        if (!write(std::string(16384, 'b'))) {
          clientGone.raise();
          return;
        }
      }
    };
    return reply;
  });
  CancelToken token;
  http_test::Running<HttpResult> running(transport.send(getSpec(server.url(QStringLiteral("/long"))), token));
  http_test::pump(fake, [&] { return firstSent.isRaised(); });
  http_test::pumpFor(fake, 50ms);
  ASSERT_FALSE(running.done());

  // Cancelling while the body is still coming in must settle the request inside cancel() itself.
  token.cancel();

  // Decided inside cancel(): no event and no time had to pass.
  EXPECT_EQ(failureOf(running), HttpTransportException::cancelled());
  // Opening the gate lets the server try to write again. Waiting for clientGone shows the
  // connection was really closed and not just abandoned.
  server.gate("long").open();
  http_test::pump(fake, [&] { return clientGone.isRaised(); });
}

// ---- failures of the network and of TLS ----

TEST_F(IoHttpTransportTest, ClosedPortCannotFindHostAndTheDetailNamesNoHost) {
  // A refused connection maps to cannotFindHost with an empty message. Its SocketException detail
  // keeps the errno but drops the address and the path.
  const auto failure = failureOf(getSpec(QStringLiteral("https://127.0.0.1:%1/sub").arg(http_test::closedPort())));
  EXPECT_EQ(failure.kind(), HttpFailureKind::cannotFindHost);
  EXPECT_TRUE(failure.message().isEmpty());
  ASSERT_TRUE(failure.detail());
  EXPECT_TRUE(failure.detail()->startsWith(QStringLiteral("SocketException: "))) << failure.detail()->toStdString();
  EXPECT_TRUE(failure.detail()->contains(QStringLiteral("errno = 111")));
  EXPECT_FALSE(failure.detail()->contains(QStringLiteral("127.0.0.1")));
  EXPECT_FALSE(failure.detail()->contains(QStringLiteral("/sub")));
}

TEST(IoHttpTransportTls, CertificateFailuresHaveTheirOwnSentences) {
  const QString hostMismatch = QStringLiteral("服务器证书与订阅地址不符，请换个网络再试或联系服务商");
  struct Case {
    const char* name;
    http_test::ServerIdentity identity;
    QString host;
    QString message;
  };
  // Each certificate fault has its own message, and only the expired case is flagged by
  // isCertificateDate.
  const Case cases[] = {
      {"expired", pki().expired(), QStringLiteral("127.0.0.1"), HttpTransportException::certificateDateMessage()},
      {"made out to another name", pki().otherHost(), QStringLiteral("127.0.0.1"), hostMismatch},
      // localhost comes from the hosts file; the certificate names only the address.
      {"name not in certificate", pki().trusted(), QStringLiteral("localhost"), hostMismatch},
      {"untrusted", pki().untrusted(), QStringLiteral("127.0.0.1"),
       QStringLiteral("服务器证书不受信任，请换个网络再试或联系服务商")},
  };
  // One transport is reused across the servers, so a failed handshake must leave it able to make
  // the next request.
  FakeScheduler fake;
  IoHttpTransport transport(fake, testOptions());
  for (const Case& c : cases) {
    TestServer server(c.identity);
    server.on("/sub", [](const SeenRequest&) { return Reply{}; });
    const QString url = QStringLiteral("https://%1:%2/sub").arg(c.host).arg(server.port());
    http_test::Running<HttpResult> running(transport.send(getSpec(url)));
    http_test::pump(fake, [&] { return running.done(); });
    try {
      running.take();
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const HttpTransportException& e) {
      EXPECT_EQ(e.kind(), HttpFailureKind::other) << c.name;
      EXPECT_EQ(e.message(), c.message) << c.name << " " << e.detail().value_or(QString()).toStdString();
      EXPECT_EQ(e.isCertificateDate(), c.message == HttpTransportException::certificateDateMessage()) << c.name;
      ASSERT_TRUE(e.detail()) << c.name;
      // The detail must not repeat the host. Because the handshake fails, the server never sees
      // the HTTP request.
      EXPECT_FALSE(e.detail()->contains(c.host)) << e.detail()->toStdString();
    }
    EXPECT_TRUE(server.requests().empty()) << c.name;
  }
}

TEST(IoHttpTransportRequests, ProxyDirectivesAndBadHeaders) {
  FakeScheduler fake;
  const int proxyPort = http_test::closedPort();
  IoHttpTransport::Options options = testOptions();
  // The directive names a proxy on a closed port and lists DIRECT as a second choice.
  options.proxyFinder = [proxyPort](const QUrl&) { return QStringLiteral("PROXY 127.0.0.1:%1; DIRECT").arg(proxyPort); };
  IoHttpTransport viaProxy(fake, options);
  const auto refused = [&] {
    try {
      http_test::runToEnd(fake, viaProxy.send(getSpec(QStringLiteral("https://sub.example.com/x"))));
    } catch (const HttpTransportException& e) {
      return e;
    }
    return HttpTransportException(HttpFailureKind::other, QStringLiteral("no failure"));
  }();
  // The proxy is asked, not the name: nothing leaves the loopback interface.
  EXPECT_EQ(refused.kind(), HttpFailureKind::cannotFindHost);
  ASSERT_TRUE(refused.detail());
  // The detail of the refused proxy must not carry its loopback address.
  EXPECT_FALSE(refused.detail()->contains(QStringLiteral("127.0.0.1"))) << refused.detail()->toStdString();

  // A directive that is neither DIRECT nor PROXY must fail the request rather than guess a route.
  options.proxyFinder = [](const QUrl&) { return QStringLiteral("SOMETHING else"); };
  IoHttpTransport badProxy(fake, options);
  IoHttpTransport direct(fake, testOptions());
  auto badHeader = getSpec(QStringLiteral("https://127.0.0.1:%1/").arg(proxyPort));
  // A CR LF inside a header value must fail the request rather than be written onto the wire as an
  // extra header line.
  badHeader.headers = {{QStringLiteral("X-Evil"), QStringLiteral("a\r\nHost: other")}};
  struct Case {
    const char* name;
    IoHttpTransport& transport;
    HttpRequestSpec spec;
  };
  Case cases[] = {
      {"unknown directive", badProxy, getSpec(QStringLiteral("https://127.0.0.1:%1/").arg(proxyPort))},
      {"line break in a header", direct, badHeader},
  };
  // Both cases must throw with kind other; a success is recorded as a test failure.
  for (Case& c : cases) {
    try {
      http_test::runToEnd(fake, c.transport.send(c.spec));
      ADD_FAILURE() << c.name << ": sent";
    } catch (const HttpTransportException& e) {
      EXPECT_EQ(e.kind(), HttpFailureKind::other) << c.name;
    }
  }
}

// The finder's choice holds against the environment: a named proxy is used even when NO_PROXY
// covers every host, and "DIRECT" goes direct even when the proxy variables name one.
TEST(IoHttpTransportRequests, TheFindersChoiceHoldsWhateverTheEnvironmentSays) {
  http_test::TestServer proxy;
  http_test::TestServer target;
  // Both servers are plain http, and each answers with a body naming the route taken, so the
  // result shows which one was reached.
  proxy.on(".*", [](const SeenRequest&) { return Reply{200, {}, "via proxy", {}}; });
  target.on(".*", [](const SeenRequest&) { return Reply{200, {}, "direct", {}}; });
  const QByteArray proxyUrl = QStringLiteral("http://127.0.0.1:%1").arg(proxy.port()).toLatin1();
  const QString proxyDirective = QStringLiteral("PROXY 127.0.0.1:%1").arg(proxy.port());
  const QString url = target.url(QStringLiteral("/generate_204"));
  struct Case {
    const char* name;
    QString directive;
    std::optional<QByteArray> noProxy;
    std::optional<QByteArray> envProxy;
    QByteArray body;
  };
  const Case cases[] = {
      {"proxy named, NO_PROXY everything", proxyDirective, QByteArray("*"), std::nullopt, "via proxy"},
      {"proxy named, NO_PROXY the target", proxyDirective, QByteArray("127.0.0.1,localhost"), std::nullopt,
       "via proxy"},
      {"direct, the environment names a proxy", QStringLiteral("DIRECT"), std::nullopt, proxyUrl, "direct"},
  };
  for (const Case& c : cases) {
    // Both spellings of each variable are set or cleared for this case only and restored when the
    // guards go out of scope.
    const testing::EnvGuard noProxyUpper("NO_PROXY", c.noProxy);
    const testing::EnvGuard noProxyLower("no_proxy", c.noProxy);
    const testing::EnvGuard httpProxy("http_proxy", c.envProxy);
    const testing::EnvGuard httpProxyUpper("HTTP_PROXY", c.envProxy);
    const testing::EnvGuard allProxy("ALL_PROXY", c.envProxy);
    const testing::EnvGuard allProxyLower("all_proxy", c.envProxy);
    // The counts are taken before each case, so every case must add exactly one request to exactly
    // one of the two servers.
    const size_t proxySeen = proxy.requests().size();
    const size_t targetSeen = target.requests().size();
    FakeScheduler fake;
    IoHttpTransport::Options options = testOptions();
    const QString directive = c.directive;
    options.proxyFinder = [directive](const QUrl&) { return directive; };
    IoHttpTransport transport(fake, options);

    const HttpResult result = http_test::runToEnd(fake, transport.send(getSpec(url)));

    EXPECT_EQ(result.body, c.body) << c.name;
    const bool viaProxy = c.body == "via proxy";
    ASSERT_EQ(proxy.requests().size(), proxySeen + (viaProxy ? 1 : 0)) << c.name;
    ASSERT_EQ(target.requests().size(), targetSeen + (viaProxy ? 0 : 1)) << c.name;
    // A proxy is asked for the whole address.
    if (viaProxy) {
      // Through a proxy, the request line carries the absolute URL rather than just the path.
      EXPECT_EQ(proxy.requests().back().path, url.toStdString()) << c.name;
    }
  }
}

TEST(IoHttpTransportOnTheProgramsScheduler, FollowsARedirectOnRealTimers) {
  // Runs on real timers through QtScheduler, following a 301 redirect, to check the transport
  // outside the fake scheduler.
  QtScheduler scheduler;
  IoHttpTransport transport(scheduler, testOptions());
  TestServer server(pki().trusted());
  server.on("/start", [](const SeenRequest&) { return redirectTo("/end", 301); });
  server.on("/end", [](const SeenRequest&) { return Reply{200, {}, "end", {}}; });

  const HttpResult result = test_support::runUntilDone(transport.send(getSpec(server.url(QStringLiteral("/start")))));

  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, QByteArray("end"));
}

TEST(IoHttpTransportHeaders, DecodeHeaderValue) {
  struct Case {
    QString in;
    QString out;
  };
  // Latin-1 strings whose bytes form valid UTF-8 are decoded. Invalid or truncated byte sequences
  // come back unchanged, and so does a string that already holds characters beyond Latin-1.
  const Case cases[] = {
      {QStringLiteral("plain ascii"), QStringLiteral("plain ascii")},
      {QString::fromLatin1("caf\xC3\xA9"), QString::fromUtf8("café")},
      {QString::fromLatin1("\xE4\xB8\xAD"), QString::fromUtf8("中")},
      {QString::fromLatin1("caf\xE9"), QString::fromLatin1("caf\xE9")},            // not UTF-8
      {QString::fromLatin1("\xE4\xB8"), QString::fromLatin1("\xE4\xB8")},          // cut short
      {QString::fromUtf8("中 \xC3\xA9"), QString::fromUtf8("中 \xC3\xA9")},        // already text
  };
  for (const Case& c : cases) EXPECT_EQ(IoHttpTransport::decodeHeaderValue(c.in), c.out) << c.in.toStdString();
}

// Extra anchors come on top of the base store (here the test CA standing in for the system's):
// servers of either CA pass, a stranger's still fails, and an unreadable file fails closed.
TEST(IoHttpTransportTls, ExtraTrustAnchorsAddToTheBaseStore) {
  // A second PKI, whose CA file serves as the extra anchors.
  const http_test::TestPki sandboxPki;
  struct Case {
    const char* name;
    http_test::ServerIdentity identity;
    std::optional<QString> extraCaFile;
    bool accepted;
  };
  // The extra file adds to the base store: servers of either CA pass, a server signed by neither
  // is rejected, and an unreadable file makes even the base CA's server fail. Every rejected case
  // must leave the server without a request.
  const Case cases[] = {
      {"base CA, no extra anchors", pki().trusted(), std::nullopt, true},
      {"extra CA's server without the extra anchors", sandboxPki.trusted(), std::nullopt, false},
      {"extra CA's server", sandboxPki.trusted(), sandboxPki.caFile(), true},
      {"base CA's server beside extra anchors", pki().trusted(), sandboxPki.caFile(), true},
      {"stranger beside extra anchors", pki().untrusted(), sandboxPki.caFile(), false},
      {"unreadable extra file", pki().trusted(), QStringLiteral("/nonexistent/ca.pem"), false},
  };
  for (const Case& c : cases) {
    FakeScheduler fake;
    auto options = testOptions();
    options.extraCaFile = c.extraCaFile;
    IoHttpTransport transport(fake, options);
    TestServer server(c.identity);
    server.on("/sub", [](const SeenRequest&) {
      Reply reply;
      reply.body = "nodes";
      return reply;
    });
    http_test::Running<HttpResult> running(transport.send(getSpec(server.url(QStringLiteral("/sub")))));
    http_test::pump(fake, [&] { return running.done(); });
    if (c.accepted) {
      EXPECT_EQ(running.take().body, QByteArray("nodes")) << c.name;
    } else {
      EXPECT_THROW(running.take(), HttpTransportException) << c.name;
      EXPECT_TRUE(server.requests().empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace movaro
