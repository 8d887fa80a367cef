// The controller client over a real libcurl transport against a scripted server on a Unix socket.
#include "desktop/helperverbs/client.h"
#include "desktop/helperverbs/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "unix_http_stub.h"

namespace movaro::helper::helperverbs {
namespace {

using ::testing::HasSubstr;
using testing::httpReply;
using testing::StubReply;
using testing::StubRequest;
using testing::UnixHttpStub;

// A client as the helper builds it, against the stub's socket.
struct Wired {
  // Both clients share one transport, so one connection pool serves short and long requests alike.
  // The short limit defaults to 8 seconds and the long one is 90.
  explicit Wired(const std::string& sock, std::chrono::milliseconds shortLimit = std::chrono::seconds(8))
      : transport(std::make_shared<UnixTransport>(sock)),
        shortClient(transport, shortLimit),
        longClient(transport, std::chrono::seconds(90)) {
    // The endpoint carries no token, so no request in these tests may carry an Authorization
    // header unless a test sets one.
    client.endpoint = [] { return Endpoint{"http://movaro-core", {}}; };
    client.shortClient = &shortClient;
    client.longClient = &longClient;
  }
  std::shared_ptr<UnixTransport> transport;
  HttpClient shortClient;
  HttpClient longClient;
  Client client;
};

TEST(ControllerClient, SendsEachOperationAsTheControllerExpects) {
  // The stub answers by target and method. Traffic, the group and delay probes get fixed JSON, any
  // other GET gets a current-proxy answer, and every other method gets an empty 204.
  UnixHttpStub stub([](const StubRequest& r) {
    if (r.target == "/traffic") return httpReply(200, R"({"up":10,"down":20})");
    if (r.target == "/group/proxy") return httpReply(200, R"({"all":["auto","A","","B"]})");
    if (r.method == "GET" && r.target.find("/delay?") != std::string::npos)
      return httpReply(200, R"({"delay":42})");
    if (r.method == "GET") return httpReply(200, R"({"now":"A","fixed":"A"})");
    return httpReply(204, "");
  });
  Wired w(stub.path());
  auto& c = w.client;

  const auto traffic = c.Traffic();
  EXPECT_FALSE(traffic.error.failed()) << traffic.error.text;
  EXPECT_EQ(traffic.up, 10);
  EXPECT_EQ(traffic.down, 20);
  EXPECT_FALSE(c.SwitchNode("HK <1> & 2").failed());
  EXPECT_FALSE(c.SetMode("global").failed());
  EXPECT_FALSE(c.UnfixNode().failed());
  const auto members = c.GroupMembers();
  // The four listed entries come back as two members: "auto" and the empty name are left out.
  EXPECT_THAT(members.names, ::testing::ElementsAre("A", "B"));
  // The node name's space and slash are percent-encoded into the path. The probe also carries a
  // 5000 timeout and an encoded test address in its query.
  const auto delay = c.ProbeDelay("HK 1/2");
  EXPECT_EQ(delay.delayMs, 42);
  const auto now = c.CurrentProxy();
  EXPECT_EQ(now.now, "A");
  EXPECT_EQ(now.fixed, "A");

  const auto requests = stub.requests();
  // Seven calls give seven requests. UnfixNode's PUT is answered with 204, so no fallback request
  // follows it.
  ASSERT_EQ(requests.size(), 7u);
  const struct {
    const char* method;
    const char* target;
    const char* body;
  } expected[] = {
      {"GET", "/traffic", ""},
      {"PUT", "/proxies/proxy", R"({"name":"HK \u003c1\u003e \u0026 2"})"},
      {"PATCH", "/configs", R"({"mode":"global"})"},
      {"PUT", "/proxies/proxy", R"({"name":"auto"})"},
      {"GET", "/group/proxy", ""},
      {"GET", "/proxies/HK%201%2F2/delay?timeout=5000&url=http%3A%2F%2Fwww.gstatic.com%2Fgenerate_204", ""},
      {"GET", "/proxies/proxy", ""},
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, expected[i].method) << i;
    EXPECT_EQ(requests[i].target, expected[i].target) << i;
    EXPECT_EQ(requests[i].body, expected[i].body) << i;
    // No request here has an Authorization header, and only the requests that carry a body declare
    // a JSON content type.
    EXPECT_EQ(requests[i].head.find("Authorization"), std::string::npos);
    EXPECT_EQ(requests[i].head.find("Content-Type: application/json") != std::string::npos,
              *expected[i].body != 0)
        << requests[i].head;
  }
  // One connection carried them all.
  EXPECT_EQ(stub.connections(), 1);
}

TEST(ControllerClient, ATokenIsSentAsBearer) {
  UnixHttpStub stub([](const StubRequest&) { return httpReply(204, ""); });
  Wired w(stub.path());
  w.client.endpoint = [] { return Endpoint{"http://movaro-core", "s3"}; };
  ASSERT_FALSE(w.client.SetMode("rule").failed());
  EXPECT_THAT(stub.requests().at(0).head, HasSubstr("Authorization: Bearer s3\r\n"));
}

// This Client has no HTTP clients set, so the empty endpoint alone must produce these errors.
TEST(ControllerClient, AnEmptyEndpointMeansTheControllerIsDown) {
  Client c;
  c.endpoint = [] { return Endpoint{}; };
  EXPECT_EQ(c.SetMode("rule").text, "隧道没在跑(控制 API 还没起来)");
  EXPECT_EQ(c.Traffic().error.text, ErrControlDown);
}

TEST(ControllerClient, ANon2xxAnswerIsAStatusErrorWithTheTrimmedBody) {
  UnixHttpStub stub([](const StubRequest&) { return httpReply(404, "  not found \n", "text/plain"); });
  Wired w(stub.path());
  const auto err = w.client.SetMode("global");
  ASSERT_TRUE(err.status);
  // The error text names the method and path and the status, followed by the body with its
  // surrounding spaces and newline trimmed.
  EXPECT_EQ(err.text, "控制 API PATCH /configs 回 404:not found");
  EXPECT_EQ(err.status->status, 404);
}

TEST(ControllerClient, UnfixFallsBackToDeleteOnlyWhenTheControllerAnswered) {
  struct Case {
    const char* name;
    int putStatus;
    int deleteStatus;
    bool failed;
    std::vector<std::string> methods;
  } cases[] = {
      {"put ok", 204, 204, false, {"PUT"}},
      {"put refused, delete ok", 400, 204, false, {"PUT", "DELETE"}},
      {"both refused", 400, 500, true, {"PUT", "DELETE"}},
  };
  for (const auto& c : cases) {
    // The stub answers PUT with the case's PUT status and the body "bad", and any other method
    // with the DELETE status and "worse".
    UnixHttpStub stub([&](const StubRequest& r) {
      return httpReply(r.method == "PUT" ? c.putStatus : c.deleteStatus, r.method == "PUT" ? "bad" : "worse");
    });
    Wired w(stub.path());
    const auto err = w.client.UnfixNode();
    EXPECT_EQ(err.failed(), c.failed) << c.name;
    // When both requests are refused, the error reported is the PUT's, not the DELETE's.
    if (c.failed) {
      EXPECT_EQ(err.text, "控制 API PUT /proxies/proxy 回 400:bad") << c.name;
    }
    std::vector<std::string> methods;
    for (const auto& r : stub.requests()) methods.push_back(r.method);
    EXPECT_EQ(methods, c.methods) << c.name;
    if (c.methods.size() == 2) {
      EXPECT_EQ(stub.requests()[1].target, "/proxies/proxy");
      // The fallback goes to the same path as the PUT, with an empty body.
      EXPECT_EQ(stub.requests()[1].body, "");
    }
  }
  // Nobody listening: the connect failure comes back and no second request is tried.
  Wired down("/tmp/mhs-nothing-here/control.sock");
  const auto err = down.client.UnfixNode();
  EXPECT_TRUE(err.failed());
  // Nothing answered, so no status is set, and the text names the method and full address of the
  // failed request.
  EXPECT_FALSE(err.status);
  EXPECT_THAT(err.text, HasSubstr("PUT \"http://movaro-core/proxies/proxy\""));
}

TEST(ControllerClient, CurrentProxyNamesTheNodeBehindTheAutomaticGroup) {
  struct Case {
    const char* name;
    std::string proxy;
    StubReply autoReply;
    std::string now;
    std::string fixed;
    std::size_t requests;
  } cases[] = {
      {"auto resolved", R"({"now":"auto","fixed":""})", httpReply(200, R"({"now":"HK-1"})"), "HK-1", "", 2},
      {"auto unreadable", R"({"now":"auto","fixed":""})", httpReply(404, "no"), "auto", "", 2},
      {"auto empty", R"({"now":"auto","fixed":"x"})", httpReply(200, R"({"now":"","fixed":""})"), "auto", "x",
       2},
      {"fixed node", R"({"now":"JP","fixed":"JP"})", httpReply(500, ""), "JP", "JP", 1},
  };
  for (const auto& c : cases) {
    UnixHttpStub stub([&](const StubRequest& r) {
      // Only the proxy group is answered from the case's proxy text. Every other target, here the
      // automatic group, gets the case's autoReply.
      return r.target == "/proxies/proxy" ? httpReply(200, c.proxy) : c.autoReply;
    });
    Wired w(stub.path());
    const auto now = w.client.CurrentProxy();
    EXPECT_FALSE(now.error.failed()) << c.name << now.error.text;
    EXPECT_EQ(now.now, c.now) << c.name;
    EXPECT_EQ(now.fixed, c.fixed) << c.name;
    // The automatic group is asked only when the group's "now" is "auto", so a fixed node needs
    // just one request. When that second lookup fails or names no node, "now" stays "auto" and no
    // error is reported.
    ASSERT_EQ(stub.requests().size(), c.requests) << c.name;
    if (c.requests == 2) {
      EXPECT_EQ(stub.requests()[1].target, "/proxies/auto");
    }
  }
}

TEST(ControllerClient, AnswersThatAreNotTheExpectedIntegersOrTextsAreRefused) {
  struct Case {
    const char* body;
    std::function<std::string(Client&)> call;
    const char* error;  // prefix; empty: accepted
  } cases[] = {
      {R"({"up":1.0,"down":2})", [](Client& c) { return c.Traffic().error.text; },
       "控制 API /traffic 的回复看不懂:"},
      {R"({"up":"1","down":2})", [](Client& c) { return c.Traffic().error.text; },
       "控制 API /traffic 的回复看不懂:"},
      {R"({"up":18446744073709551615})", [](Client& c) { return c.Traffic().error.text; },
       "控制 API /traffic 的回复看不懂:"},
      {"{\"up\":5,\"down\":7}\n{garbage", [](Client& c) { return c.Traffic().error.text; }, ""},
      {"", [](Client& c) { return c.Traffic().error.text; }, "控制 API /traffic 的回复看不懂:"},
      {R"({"delay":1.5})", [](Client& c) { return c.ProbeDelay("A").error.text; },
       "控制 API 测速回复看不懂:"},
      {R"({"delay":-1})", [](Client& c) { return c.ProbeDelay("A").error.text; }, ""},
      {R"([1])", [](Client& c) { return c.GroupMembers().error.text; },
       "控制 API /group/proxy 的回复看不懂:"},
      {R"({"all":["A",3]})", [](Client& c) { return c.GroupMembers().error.text; },
       "控制 API /group/proxy 的回复看不懂:"},
      {R"({"now":7})", [](Client& c) { return c.CurrentProxy().error.text; },
       "控制 API /proxies/proxy 的回复看不懂:"},
  };
  // Floats, strings and values past the signed 64-bit range are refused as integers. Text after a
  // first valid JSON value is ignored, and a delay of -1 is accepted.
  for (const auto& c : cases) {
    UnixHttpStub stub([&](const StubRequest&) { return httpReply(200, c.body); });
    Wired w(stub.path());
    const auto error = c.call(w.client);
    // An empty expected prefix means the answer must be accepted. Otherwise the error must begin
    // with the prefix and add some detail after it.
    if (*c.error) {
      EXPECT_THAT(error, ::testing::StartsWith(c.error)) << c.body;
      EXPECT_GT(error.size(), std::strlen(c.error)) << c.body;
    } else {
      EXPECT_EQ(error, "") << c.body;
    }
  }
}

TEST(ControllerClient, TrafficStopsAtTheFirstLineOfAStreamingAnswer) {
  UnixHttpStub stub([](const StubRequest&) {
    const std::string line = "{\"up\":5,\"down\":7}\n";
    char size[16];
    // The chunk size is the line's length in hex, so the 18-byte line is announced as 12. No
    // closing chunk follows, so the body never ends.
    std::snprintf(size, sizeof size, "%zx", line.size());
    return StubReply{
        std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + size + "\r\n" + line + "\r\n",
        true};
  });
  // With no useful time limit a client that waited for the end would never come back.
  Wired w(stub.path(), std::chrono::hours(1));
  // The call runs on its own thread, so a client that hangs fails the 30-second wait instead of
  // blocking the test.
  auto traffic = std::async(std::launch::async, [&] { return w.client.Traffic(); });
  ASSERT_EQ(traffic.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto totals = traffic.get();
  EXPECT_FALSE(totals.error.failed()) << totals.error.text;
  EXPECT_EQ(totals.up, 5);
  EXPECT_EQ(totals.down, 7);
  // Once the first line is read, the client drops the connection, and the stub sees exactly one
  // hang-up.
  EXPECT_TRUE(stub.waitFor([](int, int hangups, std::size_t) { return hangups == 1; }));
}

TEST(HttpTransport, TheBodyIsCutAtTheCapAndWhatArrivedBeforeTheLimitCounts) {
  // The 500 body is 100 bytes, the stalled body promises 100 bytes and sends 10, and the silent
  // target sends no status line at all.
  UnixHttpStub stub([](const StubRequest& r) {
    if (r.target == "/big") return httpReply(500, std::string(100, 'x'));
    if (r.target == "/stalled-body")
      return StubReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true};
    return StubReply{"", true};  // no head at all
  });
  auto transport = std::make_shared<UnixTransport>(stub.path());
  HttpClient client(transport, std::chrono::milliseconds(300));

  // A cap of 10 keeps the first 10 bytes without an error. A 500 status is returned as the status,
  // not as an error.
  auto big = client.send({"GET", "http://movaro-core/big", std::nullopt, {}, 10, false});
  EXPECT_EQ(big.error, "");
  EXPECT_EQ(big.status, 500);
  EXPECT_EQ(big.body, "xxxxxxxxxx");

  // When the 300 ms limit runs out mid-body, the 10 bytes that arrived before it are returned with
  // status 200 and no error.
  auto stalled = client.send({"GET", "http://movaro-core/stalled-body", std::nullopt, {}, 0, false});
  EXPECT_EQ(stalled.error, "");
  EXPECT_EQ(stalled.status, 200);
  EXPECT_EQ(stalled.body, "0123456789");

  // No head before the limit is an error naming the method and address, with status 0.
  auto silent = client.send({"GET", "http://movaro-core/silent", std::nullopt, {}, 0, false});
  EXPECT_THAT(silent.error, HasSubstr("GET \"http://movaro-core/silent\": "));
  EXPECT_EQ(silent.status, 0);
}

TEST(HttpTransport, KeepsAtMostFourIdleConnectionsAndClosesThemAfterThirtySeconds) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  UnixHttpStub stub([&](const StubRequest&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // Six requests in flight at once need six connections.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived >= 6; });
    return httpReply(200, "{}");
  });
  // The transport reads time from this clock, so the idle expiry below is driven by hand.
  auto now = std::chrono::steady_clock::time_point{};
  // The pool keeps at most 4 idle connections and closes any that have been idle for 30 seconds.
  auto transport = std::make_shared<UnixTransport>(
      stub.path(), 4, std::chrono::seconds(30), [&] { return now; }, false);
  HttpClient client(transport, std::chrono::seconds(8));
  const HttpRequest get{"GET", "http://movaro-core/traffic", std::nullopt, {}, 0, false};
  {
    std::vector<std::thread> callers;
    for (int i = 0; i < 6; ++i) callers.emplace_back([&] { EXPECT_EQ(client.send(get).status, 200); });
    for (auto& t : callers) t.join();
  }
  // All six requests were open at once, so six connections were made. Four go back to the pool and
  // the other two are closed, which the stub sees as two hang-ups.
  EXPECT_EQ(stub.connections(), 6);
  EXPECT_EQ(transport->idleCount(), 4u);
  EXPECT_TRUE(stub.waitFor([](int, int hangups, std::size_t) { return hangups == 2; }));

  // An idle connection is used again.
  EXPECT_EQ(client.send(get).status, 200);
  EXPECT_EQ(stub.connections(), 6);

  // At 29 seconds no connection is old enough to close. At 30 all four are, so reaching the limit
  // exactly counts as expired.
  now += std::chrono::seconds(29);
  transport->closeIdle();
  EXPECT_EQ(transport->idleCount(), 4u);
  now += std::chrono::seconds(1);
  transport->closeIdle();
  EXPECT_EQ(transport->idleCount(), 0u);
  EXPECT_TRUE(stub.waitFor([](int, int hangups, std::size_t) { return hangups == 6; }));
  // With the pool empty, the next request opens a seventh connection.
  EXPECT_EQ(client.send(get).status, 200);
  EXPECT_EQ(stub.connections(), 7);
}

}  // namespace
}  // namespace movaro::helper::helperverbs
