/*
 * Parses a probe request from JSON, builds the raw HTTP/1.1 GET it sends, and reads the raw reply
 * bytes. parseProbeRequest checks the JSON and hands the URL to buildHTTPRequest. On partial
 * replies, readEnough and replyDecided judge whether more bytes matter, and httpReply turns the
 * bytes into a status, a body-match flag and any Location. Reply handling runs through parseHead
 * (headerEnd, parseStatusLine), then dechunk for chunked bodies, firstBytes for the size limit and
 * bodyContains for the expected text. The integer readers refuse overflow instead of wrapping.
 */
#include <algorithm>
#include <limits>

#include <QUrl>

#include <nlohmann/json.hpp>

#include "ConnectionCheckRules.h"

namespace movaro::runner::ConnectionCheckRules {

namespace {

using nlohmann::ordered_json;

// readEnough returns true once this many bytes arrive with no end of head among them.
constexpr qsizetype kHeadSearchLimit = 16384;
// Extra body bytes readEnough wants beyond maxBodyBytes.
constexpr std::int64_t kBodySlack = 1024;

// Tab and Unicode space separators only; CR and LF are not blanks, so trimBlanks keeps them.
bool isBlank(QChar c) {
  return c == u'\t' || c.category() == QChar::Separator_Space;
}

// Integers only: 3.0 or "3" give none, and an unsigned value above INT64_MAX gives none rather
// than wrapping negative.
std::optional<std::int64_t> jsonInteger(const ordered_json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return value.get<std::int64_t>();
}

const ordered_json* member(const ordered_json& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

std::optional<QString> jsonText(const ordered_json& map, const char* key) {
  const auto* v = member(map, key);
  if (!v || !v->is_string()) return std::nullopt;
  return QString::fromStdString(v->get<std::string>());
}

// Milliseconds clamped to 100..30000 and returned in seconds: 50 gives 0.1, 3000 gives 3.0, and a
// missing or non-integer value uses the fallback.
double timeoutSeconds(const ordered_json& map, const char* key, std::int64_t fallbackMs) {
  std::int64_t ms = fallbackMs;
  if (const auto* v = member(map, key))
    if (const auto n = jsonInteger(*v)) ms = *n;
  ms = std::clamp<std::int64_t>(ms, 100, 30000);
  return static_cast<double>(ms) / 1000.0;
}

QString stripBrackets(const QString& text) {
  if (text.startsWith(u'[') && text.endsWith(u']') && text.size() >= 2) return text.mid(1, text.size() - 2);
  return text;
}

// Keeps what was written, but a byte outside printable ASCII is percent-encoded so that nothing
// can break out of the request line.
QByteArray asWritten(QStringView part) {
  QByteArray out;
  for (const char byte : part.toUtf8()) {
    const auto b = static_cast<unsigned char>(byte);
    // Printable ASCII other than space stays, '%' included, so escapes already in the URL pass
    // through; "a b" becomes "a%20b" and "é" (UTF-8 C3 A9) becomes "%C3%A9".
    if (b > 0x20 && b < 0x7f) {
      out.append(byte);
    } else {
      static const char hex[] = "0123456789ABCDEF";
      out.append('%').append(hex[b >> 4]).append(hex[b & 0xf]);
    }
  }
  return out;
}

// Hexadecimal with an optional sign, no blanks and no 0x prefix. The bound is 2^63 - 1, or 2^63
// when negative, so "-8000000000000000" gives the minimum and "8000000000000000" gives none.
std::optional<std::int64_t> readHex(QStringView text) {
  qsizetype i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  if (i == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    int digit;
    if (c >= u'0' && c <= u'9')
      digit = c - u'0';
    else if (c >= u'a' && c <= u'f')
      digit = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F')
      digit = c - u'A' + 10;
    else
      return std::nullopt;
    // Checked before multiplying, so value * 16 + digit never passes the bound.
    if (value > (limit - static_cast<std::uint64_t>(digit)) / 16) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  if (negative)
    return value == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(value);
  return static_cast<std::int64_t>(value);
}

// The size of a chunk from its size line: the first non-empty piece between ";", trimmed, read as
// hexadecimal. Plain ASCII lines, nearly all of them, are read without decoding.
std::optional<std::int64_t> chunkSize(QByteArrayView line) {
  for (const char c : line)
    if (static_cast<unsigned char>(c) >= 0x80) {
      QString sizeText;
      for (const auto& piece : QString::fromUtf8(line).split(u';'))
        if (!piece.isEmpty()) {
          sizeText = trimBlanks(piece);
          break;
        }
      return sizeText.isEmpty() ? std::nullopt : readHex(sizeText);
    }
  // The ASCII path gives the same answers: "1a;name=v" reads 26, ";;5" reads 5, and "  ;5" gives
  // none because its first piece is blank.
  qsizetype start = 0;
  while (start < line.size() && line[start] == ';') ++start;
  qsizetype end = start;
  while (end < line.size() && line[end] != ';') ++end;
  while (start < end && (line[start] == ' ' || line[start] == '\t')) ++start;
  while (end > start && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  if (start == end) return std::nullopt;
  return readHex(QString::fromLatin1(line.sliced(start, end - start)));
}

bool isChunked(const HTTPHead& head) {
  // Any value containing "chunked" in any case counts, e.g. "gzip, chunked".
  return head.headers.value(QStringLiteral("transfer-encoding")).toLower().contains(QLatin1String("chunked"));
}

QByteArray bodyOf(const QByteArray& bytes, const HTTPHead& head) {
  // Empty when nothing follows the head.
  return head.bodyStart >= bytes.size() ? QByteArray() : bytes.mid(head.bodyStart);
}

QByteArray firstBytes(const QByteArray& body, std::int64_t maxBodyBytes) {
  // A negative limit counts as zero.
  const std::int64_t limit = std::max<std::int64_t>(maxBodyBytes, 0);
  if (limit >= body.size()) return body;
  return body.left(static_cast<qsizetype>(limit));
}

}  // namespace

QString trimBlanks(const QString& text) {
  qsizetype start = 0;
  qsizetype end = text.size();
  while (start < end && isBlank(text[start])) ++start;
  while (end > start && isBlank(text[end - 1])) --end;
  return text.mid(start, end - start);
}

// Decimal with an optional sign; empty text, a lone sign, any other character or a value outside
// int64 gives none. "-9223372036854775808" is the one value whose magnitude passes the positive
// bound, so it is returned separately.
std::optional<std::int64_t> readInteger(QStringView text) {
  qsizetype i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  if (i == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c < u'0' || c > u'9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - u'0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (negative)
    return value == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(value);
  return static_cast<std::int64_t>(value);
}

// dnsHost and httpUrl are required: a missing, blank or unusable one refuses the whole request,
// while a TCP target with a bad host or port is skipped alone. Target hosts lose brackets, zone
// and case, so "[FE80::1%en0]" becomes "fe80::1".
std::optional<ProbeRequest> parseProbeRequest(const ordered_json& map) {
  if (!map.is_object() || map.empty()) return std::nullopt;
  ProbeRequest request;
  const auto dnsHost = jsonText(map, "dnsHost");
  if (!dnsHost) return std::nullopt;
  request.dnsHost = trimBlanks(*dnsHost);
  if (request.dnsHost.isEmpty()) return std::nullopt;
  const auto url = jsonText(map, "httpUrl");
  if (!url) return std::nullopt;
  auto http = buildHTTPRequest(*url);
  if (!http) return std::nullopt;
  request.http = std::move(*http);

  if (const auto* targets = member(map, "tcpTargets"); targets && targets->is_array()) {
    for (const auto& target : *targets) {
      if (!target.is_object()) continue;
      auto host = jsonText(target, "host");
      if (!host) continue;
      QString h = trimBlanks(*host);
      if (h.isEmpty()) continue;
      const auto* portValue = member(target, "port");
      const auto port = portValue ? jsonInteger(*portValue) : std::nullopt;
      if (!port || *port < 1 || *port > 65535) continue;
      h = stripBrackets(h);
      if (const auto zone = h.indexOf(u'%'); zone >= 0) h.truncate(zone);
      request.tcpTargets.append({h.toLower(), static_cast<std::uint16_t>(*port)});
    }
  }
  // A missing expectBody stays empty, which bodyContains treats as always matching.
  request.expectBody = jsonText(map, "expectBody").value_or(QString());
  request.dnsTimeout = timeoutSeconds(map, "dnsTimeoutMs", 3000);
  request.httpTimeout = timeoutSeconds(map, "httpTimeoutMs", 5000);
  request.tcpTimeout = timeoutSeconds(map, "tcpTimeoutMs", 3000);
  std::int64_t maxBody = 4096;
  if (const auto* v = member(map, "maxBodyBytes"))
    if (const auto n = jsonInteger(*v)) maxBody = *n;
  // Defaults to 4096, is clamped to 0..65536, and a non-integer value is ignored.
  request.maxBodyBytes = std::clamp<std::int64_t>(maxBody, 0, 65536);
  return request;
}

std::optional<HTTPRequest> buildHTTPRequest(const QString& text) {
  // Strict QUrl decides validity and finds the components, but it decodes escapes it considers
  // unreserved, so the path and query are taken from the text itself.
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
  QString host = stripBrackets(url.host(QUrl::FullyEncoded));
  if (host.isEmpty()) return std::nullopt;
  const bool tls = scheme == QLatin1String("https");
  const int defaultPort = tls ? 443 : 80;
  const int port = url.port(defaultPort);
  if (port < 1 || port > 65535) return std::nullopt;

  // The first ':' ends the scheme and "//" must follow, so the authority starts three characters
  // after it.
  const qsizetype schemeEnd = text.indexOf(u':');
  if (schemeEnd < 0 || !QStringView(text).mid(schemeEnd + 1).startsWith(u"//")) return std::nullopt;
  const qsizetype authorityStart = schemeEnd + 3;
  qsizetype pathStart = authorityStart;
  // The authority ends at the first '/', '?' or '#', and the path runs to '?' or '#'; the fragment
  // is never sent.
  while (pathStart < text.size() && text[pathStart] != u'/' && text[pathStart] != u'?' &&
         text[pathStart] != u'#')
    ++pathStart;
  qsizetype pathEnd = pathStart;
  while (pathEnd < text.size() && text[pathEnd] != u'?' && text[pathEnd] != u'#') ++pathEnd;
  QByteArray target = asWritten(QStringView(text).mid(pathStart, pathEnd - pathStart));
  if (target.isEmpty()) target = "/";
  if (pathEnd < text.size() && text[pathEnd] == u'?') {
    qsizetype queryEnd = pathEnd + 1;
    while (queryEnd < text.size() && text[queryEnd] != u'#') ++queryEnd;
    target.append('?').append(asWritten(QStringView(text).mid(pathEnd + 1, queryEnd - pathEnd - 1)));
  }

  QByteArray hostValue = host.contains(u':') ? "[" + host.toUtf8() + "]" : host.toUtf8();
  if (port != defaultPort) hostValue.append(':').append(QByteArray::number(port));

  HTTPRequest request;
  request.host = host;
  request.port = static_cast<std::uint16_t>(port);
  request.tls = tls;
  // Connection: close asks the server to end the stream after replying, which replyDecided accepts
  // as an end.
  request.bytes = "GET " + target + " HTTP/1.1\r\nHost: " + hostValue +
                  "\r\nConnection: close\r\nCache-Control: no-cache\r\n\r\n";
  return request;
}

// Splits on spaces into version, code and the rest, so a reason with spaces stays one piece and
// may be missing. "HTTP/1.1 404 Not Found" gives 404; the code must be three characters within
// 100..599, so "+99" fails.
std::optional<int> parseStatusLine(const QString& line) {
  QList<QStringView> pieces;
  qsizetype i = 0;
  const QStringView view(line);
  while (pieces.size() < 3) {
    while (i < view.size() && view[i] == u' ') ++i;
    if (i == view.size()) break;
    if (pieces.size() == 2) {
      pieces.append(view.mid(i));
      break;
    }
    qsizetype end = i;
    while (end < view.size() && view[end] != u' ') ++end;
    pieces.append(view.mid(i, end - i));
    i = end;
  }
  if (pieces.size() < 2 || !pieces[0].startsWith(u"HTTP/") || pieces[1].size() != 3) return std::nullopt;
  const auto code = readInteger(pieces[1]);
  if (!code || *code < 100 || *code > 599) return std::nullopt;
  return static_cast<int>(*code);
}

// The offset just past the first blank line, ending LF LF or LF CR LF: in "HTTP/1.1 200
// OK\r\n\r\nbody" the LF at 16 is followed by CR LF, so 19 comes back, where "body" starts.
std::optional<qsizetype> headerEnd(const QByteArray& bytes) {
  const qsizetype n = bytes.size();
  for (qsizetype i = 0; i < n; ++i) {
    if (bytes[i] != '\n') continue;
    if (i + 1 < n && bytes[i + 1] == '\n') return i + 2;
    if (i + 2 < n && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

std::optional<HTTPHead> parseHead(const QByteArray& bytes) {
  const auto end = headerEnd(bytes);
  if (!end) return std::nullopt;
  // Latin-1 keeps each byte as one character; CR is stripped after splitting on LF, and the empty
  // lines left by the blank line are dropped.
  QStringList lines = QString::fromLatin1(bytes.left(*end)).split(u'\n');
  for (auto& line : lines)
    if (line.endsWith(u'\r')) line.chop(1);
  while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  if (lines.isEmpty()) return std::nullopt;
  const auto status = parseStatusLine(lines.first());
  if (!status) return std::nullopt;
  HTTPHead head;
  head.status = *status;
  head.bodyStart = *end;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].indexOf(u':');
    if (colon < 0) continue;
    const QString name = trimBlanks(lines[i].left(colon)).toLower();
    // Names are trimmed and lowercased; the first of duplicate headers wins, and lines without ':'
    // are ignored.
    if (name.isEmpty() || head.headers.contains(name)) continue;
    head.headers.insert(name, trimBlanks(lines[i].mid(colon + 1)));
  }
  return head;
}

// Walks size line, data and CRLF until a zero chunk or the end. A chunk cut short keeps what is
// there; a bad or negative size line appends everything from it on as is. "3\r\nabc\r\n0\r\n\r\n"
// gives "abc": the size line ends at 1, data spans 3..6, then the 0 line stops.
QByteArray dechunk(const QByteArray& body) {
  QByteArray out;
  const qsizetype n = body.size();
  qsizetype pos = 0;
  while (n - pos >= 2) {
    const qsizetype lineEnd = body.indexOf("\r\n", pos);
    if (lineEnd < 0) break;
    const auto size = chunkSize(QByteArrayView(body).sliced(pos, lineEnd - pos));
    if (!size || *size < 0) {
      out.append(body.mid(pos));
      break;
    }
    if (*size == 0) break;
    const qsizetype dataStart = lineEnd + 2;
    const qsizetype remaining = n - dataStart;
    // Compared before anything is added, so a size near 2^63 cannot wrap around.
    const qsizetype dataEnd = *size >= remaining ? n : dataStart + static_cast<qsizetype>(*size);
    out.append(body.constData() + dataStart, dataEnd - dataStart);
    if (n - dataEnd < 2) break;
    // The two bytes after the data are skipped without being checked.
    pos = dataEnd + 2;
  }
  return out;
}

bool bodyContains(const QByteArray& body, const QString& text) {
  // Empty text matches any body; other text is compared as UTF-8 bytes.
  if (text.isEmpty()) return true;
  return body.contains(text.toUtf8());
}

// An unparsable head gives {"error": "other"}; otherwise the body is dechunked when needed and cut
// to maxBodyBytes before matching, so text beyond the limit is not found.
ordered_json httpReply(const QByteArray& bytes, std::int64_t maxBodyBytes, const QString& expectBody) {
  const auto head = parseHead(bytes);
  if (!head) return {{"error", "other"}};
  QByteArray body = bodyOf(bytes, *head);
  if (isChunked(*head)) body = dechunk(body);
  body = firstBytes(body, maxBodyBytes);
  ordered_json reply = {{"status", head->status}, {"bodyMatched", bodyContains(body, expectBody)}};
  const QString location = head->headers.value(QStringLiteral("location"));
  if (!location.isEmpty()) reply["location"] = location.toStdString();
  return reply;
}

// No head yet means wait, and a non-2xx status decides at once. A 2xx reply is decided by the
// expected text, the close, maxBodyBytes of raw body, or Content-Length bytes; a chunked body, or
// one without a readable Content-Length, waits for one of the others.
bool replyDecided(const QByteArray& bytes, bool closed, std::int64_t maxBodyBytes,
                  const QString& expectBody) {
  const auto head = parseHead(bytes);
  if (!head) return false;
  if (head->status < 200 || head->status > 299) return true;
  const QByteArray raw = bodyOf(bytes, *head);
  const bool chunked = isChunked(*head);
  const QByteArray decoded = chunked ? dechunk(raw) : raw;
  if (bodyContains(firstBytes(decoded, maxBodyBytes), expectBody)) return true;
  if (closed) return true;
  // Raw bytes, chunk framing included, are counted against the limit.
  if (raw.size() >= maxBodyBytes) return true;
  if (chunked) return false;
  const auto length = readInteger(head->headers.value(QStringLiteral("content-length")));
  if (!length) return false;
  return raw.size() >= *length;
}

// With maxBodyBytes 4096, 5120 bytes after the head are enough; a negative limit counts as zero.
bool readEnough(const QByteArray& bytes, std::int64_t maxBodyBytes) {
  const auto end = headerEnd(bytes);
  if (!end) return bytes.size() >= kHeadSearchLimit;
  const std::int64_t afterHead = bytes.size() - *end;
  // Subtracted rather than added, so a limit near the top of the range cannot overflow.
  return afterHead >= kBodySlack && afterHead - kBodySlack >= std::max<std::int64_t>(maxBodyBytes, 0);
}

}  // namespace movaro::runner::ConnectionCheckRules
