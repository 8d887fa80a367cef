/*
 * Checks the pure parsing rules of the connection probe. A JSON request map becomes a probe
 * request with trimmed, clamped and defaulted fields, and a URL becomes raw HTTP GET bytes and a
 * target. A raw reply is read through its status line, head end, header map, chunk decoding and
 * final reply map. replyDecided and readEnough are tested as the two stop conditions for reading a
 * reply, with the body limit taken from the request. Every function is called directly on literal
 * inputs, so no socket or event loop is involved.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ConnectionCheckRules.h"

namespace Rules = movaro::runner::ConnectionCheckRules;
using nlohmann::ordered_json;

namespace {

// Smallest map the parser accepts; tests copy it and change one field at a time so each refusal
// has a single cause.
ordered_json baseRequest() {
  return {{"dnsHost", "captive.test"}, {"httpUrl", "http://captive.test/hotspot.html"}};
}

// Wraps a C string so table rows can build QByteArray values; the text stops at its first NUL
// byte.
QByteArray bytes(const char* text) {
  return QByteArray(text);
}

}  // namespace

TEST(ProbeRequest, ReadsEveryFieldWithItsDefaultsAndClamps) {
  auto map = baseRequest();
  // Spaces, a tab and a no-break space around the host are all trimmed, but the letter case is
  // kept.
  map["dnsHost"] = " \tCaptive.Test\u00a0";
  // Only three of these ten entries survive. The bracketed IPv6 literal loses its brackets, zone
  // and upper case. Ports 0 and 65536 fall outside 1 to 65535. A port given as a string or as a
  // floating-point number, a missing or blank host, and a non-map entry are dropped. The two equal
  // entries are both kept, so duplicates are not removed.
  map["tcpTargets"] = ordered_json::array({
      {{"host", "  [FE80::1%en0] "}, {"port", 443}},
      {{"host", "192.0.2.1"}, {"port", 0}},
      {{"host", "192.0.2.1"}, {"port", 65536}},
      {{"host", "192.0.2.1"}, {"port", "443"}},
      {{"host", "192.0.2.1"}, {"port", 443.0}},
      {{"port", 443}},
      {{"host", "   "}, {"port", 443}},
      "not a map",
      {{"host", "192.0.2.1"}, {"port", 443}},
      {{"host", "192.0.2.1"}, {"port", 443}},
  });
  // Worked clamps: 50 ms is raised to 0.1 s, 60000 ms is lowered to 30 s, the string "2000" is not
  // read as milliseconds so 3 s is expected, and -5 body bytes become 0.
  map["dnsTimeoutMs"] = 50;
  map["httpTimeoutMs"] = 60000;
  map["tcpTimeoutMs"] = "2000";
  map["maxBodyBytes"] = -5;
  const auto request = Rules::parseProbeRequest(map);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->dnsHost, QStringLiteral("Captive.Test"));
  EXPECT_EQ(request->expectBody, QString());
  const QList<Rules::TCPTarget> targets = {{"fe80::1", 443}, {"192.0.2.1", 443}, {"192.0.2.1", 443}};
  EXPECT_EQ(request->tcpTargets, targets);
  EXPECT_DOUBLE_EQ(request->dnsTimeout, 0.1);
  EXPECT_DOUBLE_EQ(request->httpTimeout, 30);
  EXPECT_DOUBLE_EQ(request->tcpTimeout, 3);
  EXPECT_EQ(request->maxBodyBytes, 0);

  // 1 << 20 is 1048576 bytes, which is cut to 65536; a tcpTargets value that is not an array gives
  // an empty list rather than a refusal.
  map["maxBodyBytes"] = 1 << 20;
  map["expectBody"] = "Success";
  map["tcpTargets"] = "no list";
  const auto clamped = Rules::parseProbeRequest(map);
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->maxBodyBytes, 65536);
  EXPECT_EQ(clamped->expectBody, QStringLiteral("Success"));
  EXPECT_TRUE(clamped->tcpTargets.isEmpty());
  // With no optional keys, the HTTP timeout is 5 s and the body limit 4096 bytes.
  const auto defaults = Rules::parseProbeRequest(baseRequest());
  EXPECT_DOUBLE_EQ(defaults->httpTimeout, 5);
  EXPECT_EQ(defaults->maxBodyBytes, 4096);
}

// Unlike bad TCP targets, which are only dropped, a null value, an empty object, an array, a
// whitespace-only or missing host, or a non-HTTP scheme makes the whole parse fail.
TEST(ProbeRequest, RefusesUnusableMaps) {
  EXPECT_FALSE(Rules::parseProbeRequest(nullptr));
  EXPECT_FALSE(Rules::parseProbeRequest(ordered_json::object()));
  EXPECT_FALSE(Rules::parseProbeRequest(ordered_json::array({1})));
  auto blanks = baseRequest();
  blanks["dnsHost"] = " \t ";
  EXPECT_FALSE(Rules::parseProbeRequest(blanks));
  auto noHost = baseRequest();
  noHost.erase("dnsHost");
  EXPECT_FALSE(Rules::parseProbeRequest(noHost));
  auto badUrl = baseRequest();
  badUrl["httpUrl"] = "ftp://captive.test/";
  EXPECT_FALSE(Rules::parseProbeRequest(badUrl));
}

// The scheme is matched without regard to case, and the port defaults to 80 or 443 by scheme. The
// port appears in Host only when it differs from that default, so https on port 80 sends h:80.
// IPv6 hosts come back bare but are bracketed in Host; user info and fragments are dropped, while
// an empty query's ? is kept.
TEST(HTTPRequestBuilder, BuildsTheFourLinesExactly) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    bool tls;
    const char* target;
    const char* hostValue;
  };
  const Case cases[] = {
      {"http://h", "h", 80, false, "/", "h"},
      {"HTTP://h", "h", 80, false, "/", "h"},
      {"https://h:443/a?b", "h", 443, true, "/a?b", "h"},
      {"http://h:8080/p#frag", "h", 8080, false, "/p", "h:8080"},
      {"http://[::1]:8080/", "::1", 8080, false, "/", "[::1]:8080"},
      {"http://user:pw@h/x?", "h", 80, false, "/x?", "h"},
      // Escapes stay as written: strict QUrl alone would send /A.
      {"http://h/%41%2f?q=%41", "h", 80, false, "/%41%2f?q=%41", "h"},
      {"https://h:80/", "h", 80, true, "/", "h:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto request = Rules::buildHTTPRequest(QString::fromLatin1(c.url));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->host, QString::fromLatin1(c.host));
    EXPECT_EQ(request->port, c.port);
    EXPECT_EQ(request->tls, c.tls);
    // The whole request is compared byte for byte: the request line and three headers, each ended
    // by CRLF, then the blank line.
    EXPECT_EQ(request->bytes, QByteArray("GET ") + c.target + " HTTP/1.1\r\nHost: " + c.hostValue +
                                  "\r\nConnection: close\r\nCache-Control: no-cache\r\n\r\n");
  }
}

// Refused inputs include a non-HTTP scheme, an empty host, ports 0 and 65536, and any space, CR or
// LF in the path or query, since those bytes would break or extend the request line; unparseable
// and empty strings fail too.
TEST(HTTPRequestBuilder, RefusesWhatCouldReachTheRequestLine) {
  for (const char* url : {"ftp://h/", "https:///path", "http://h:0/", "http://h:65536/", "http://h/a b",
                          "http://h/a\r\nX-Injected: 1", "http://h/?a\nb", "not a url", ""}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(Rules::buildHTTPRequest(QString::fromLatin1(url)));
  }
}

// A status needs the HTTP/ prefix and exactly three digits from 100 up with no sign, while extra
// spaces and a missing reason phrase are accepted. headerEnd gives the offset just past the blank
// line: the 15-character status line plus CRLF CRLF gives 19, plus LF LF gives 17, and a head with
// no blank line gives nothing.
TEST(HTTPReply, StatusLineAndHeadEnd) {
  EXPECT_EQ(Rules::parseStatusLine("HTTP/1.1 204 No Content"), 204);
  EXPECT_EQ(Rules::parseStatusLine("HTTP/1.0   200"), 200);
  for (const char* line : {"HTTP/1.1 2000 OK", "HTTP/1.1 099 X", "ICY 200 OK", "HTTP/1.1", "HTTP/1.1 +20 X"})
    EXPECT_FALSE(Rules::parseStatusLine(QString::fromLatin1(line))) << line;
  EXPECT_EQ(Rules::headerEnd("HTTP/1.1 200 OK\r\n\r\nabc"), 19);
  EXPECT_EQ(Rules::headerEnd("HTTP/1.1 200 OK\n\nabc"), 17);
  EXPECT_FALSE(Rules::headerEnd("HTTP/1.1 200 OK\r\n"));
}

// Header names are looked up in lower case, and the first of two Location lines wins. A line
// without a colon and one with an empty name are dropped, leaving a single entry, and a head whose
// first line is no status line is refused.
TEST(HTTPReply, HeadKeepsTheFirstOccurrence) {
  const auto head =
      Rules::parseHead("HTTP/1.1 302 Found\r\nLocation: /a\r\nlocation: /b\r\nbad line\r\n : x\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 302);
  EXPECT_EQ(head->headers.value("location"), QStringLiteral("/a"));
  EXPECT_EQ(head->headers.size(), 1);
  EXPECT_FALSE(Rules::parseHead("garbage\r\n\r\n"));
}

// Chunk extensions after ; are skipped. When the first size line is complete but not a hex number
// (zz, ;x, -1), the input comes back unchanged. A size larger than the rest is cut at the end of
// the input, so 0xa asks for ten bytes but three remain. The two bytes after each chunk's data are
// skipped unchecked, so abXX still yields ab then c.
TEST(HTTPReply, Dechunk) {
  struct Case {
    QByteArray in;
    QByteArray out;
  };
  const Case cases[] = {
      {bytes("4\r\nabcd\r\n0\r\n\r\n"), bytes("abcd")},
      {bytes("4;x=1\r\nabcd\r\n0\r\n\r\n"), bytes("abcd")},
      {bytes(";x\r\n2\r\n"), bytes(";x\r\n2\r\n")},
      {bytes("zz\r\nabc"), bytes("zz\r\nabc")},
      {bytes("a\r\nabc"), bytes("abc")},
      {bytes("2\r\nab\r\n3\r\ncde\r\n0\r\n"), bytes("abcde")},
      {bytes("2\r\nabXX1\r\nc\r\n0\r\n"), bytes("abc")},
      {bytes("-1\r\nabc"), bytes("-1\r\nabc")},
      // Sizes at and beyond the 64-bit range: the largest reads and is cut at the end of the
      // input; one more digit no longer reads.
      {bytes("7fffffffffffffff\r\nabc"), bytes("abc")},
      {bytes("8000000000000000\r\nabc"), bytes("8000000000000000\r\nabc")},
      {bytes("10000000000000000\r\nabc"), bytes("10000000000000000\r\nabc")},
      {bytes("x"), bytes("")},
  };
  for (const auto& c : cases) EXPECT_EQ(Rules::dechunk(c.in), c.out) << c.in.toStdString();
}

// The reply map holds status and bodyMatched, plus location only when the trimmed header value is
// non-empty; a missing status line gives just error other. A chunked body, with the header value
// matched regardless of case, is decoded before matching, so Suc plus cess matches Success.
TEST(HTTPReply, ReplyMap) {
  EXPECT_EQ(
      Rules::httpReply("HTTP/1.1 302 Found\r\nLocation:  http://portal.test/login \r\n\r\n", 4096, "Success"),
      (ordered_json{{"status", 302}, {"bodyMatched", false}, {"location", "http://portal.test/login"}}));
  EXPECT_EQ(Rules::httpReply("no status line\r\n\r\n", 4096, ""), (ordered_json{{"error", "other"}}));
  EXPECT_EQ(Rules::httpReply(
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nSuc\r\n4\r\ncess\r\n0\r\n\r\n",
                4096, "Success"),
            (ordered_json{{"status", 200}, {"bodyMatched", true}}));
  // Only the first maxBodyBytes bytes are inspected.
  EXPECT_EQ(Rules::httpReply("HTTP/1.1 200 OK\r\n\r\nxxSuccess", 8, "Success")["bodyMatched"], false);
  // An empty expected text matches even with a zero body limit, and an empty Location header is
  // left out of the map.
  EXPECT_EQ(Rules::httpReply("HTTP/1.1 200 OK\r\nLocation:\r\n\r\n", 0, "")["bodyMatched"], true);
  EXPECT_FALSE(Rules::httpReply("HTTP/1.1 200 OK\r\nLocation:\r\n\r\n", 0, "").contains("location"));
}

// Reading can never stop before the head ends, and stops at once for 204 and for a 302 even with a
// text expected. For a 200 with Content-Length 50, it stops only once all 50 body bytes have
// arrived or the expected text shows up earlier. The Boolean argument set to true decides a short
// body, and a zero body limit decides right after the head.
TEST(HTTPReply, ReplyDecided) {
  EXPECT_FALSE(Rules::replyDecided("HTTP/1.1 200 OK\r\n", false, 4096, ""));
  EXPECT_TRUE(Rules::replyDecided("HTTP/1.1 204 No Content\r\n\r\n", false, 4096, ""));
  EXPECT_TRUE(Rules::replyDecided("HTTP/1.1 302 Found\r\n\r\n", false, 4096, "Success"));
  const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n";
  EXPECT_FALSE(Rules::replyDecided(head + QByteArray(10, 'x'), false, 4096, "Success"));
  EXPECT_FALSE(Rules::replyDecided(head + QByteArray(49, 'x'), false, 4096, "Success"));
  EXPECT_TRUE(Rules::replyDecided(head + QByteArray(50, 'x'), false, 4096, "Success"));
  EXPECT_TRUE(Rules::replyDecided(head + "xxSuccess", false, 4096, "Success"));
  EXPECT_TRUE(Rules::replyDecided(head + QByteArray(10, 'x'), true, 4096, "Success"));
  EXPECT_TRUE(Rules::replyDecided(head, false, 0, "Success"));
  // With chunked transfer the Content-Length of 1 is ignored, so one chunk byte does not decide; a
  // length of 5x is not read as 5 either.
  const QByteArray chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n1\r\nx\r\n";
  EXPECT_FALSE(Rules::replyDecided(chunked, false, 4096, "Success"));
  EXPECT_FALSE(Rules::replyDecided("HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n12345", false, 4096, "S"));
}

// With a 4096-byte limit and no head end yet, 16384 bytes are enough and 16383 are not. Once the
// head has ended, a body of limit plus 1024 bytes (5120) is enough and one byte less is not. A
// negative limit behaves as zero, needing just 1024 body bytes.
TEST(HTTPReply, ReadEnough) {
  EXPECT_FALSE(Rules::readEnough(QByteArray(16383, 'a'), 4096));
  EXPECT_TRUE(Rules::readEnough(QByteArray(16384, 'a'), 4096));
  const QByteArray head = "HTTP/1.1 200 OK\r\n\r\n";
  EXPECT_FALSE(Rules::readEnough(head + QByteArray(4096 + 1023, 'a'), 4096));
  EXPECT_TRUE(Rules::readEnough(head + QByteArray(4096 + 1024, 'a'), 4096));
  EXPECT_TRUE(Rules::readEnough(head + QByteArray(1024, 'a'), -7));
  // A limit at the top of the range must not wrap around into "enough".
  EXPECT_FALSE(Rules::readEnough(head + QByteArray(2048, 'a'), std::numeric_limits<std::int64_t>::max()));
}
