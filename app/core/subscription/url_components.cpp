/*
 * Splits a URL into scheme, user info, host, port, path and query and checks the host, without
 * using QUrl's parser. parse takes the scheme from a colon that comes before the first '/', '?' or
 * '#', then drops the fragment and peels off the query. It reads an authority only when what
 * remains starts with "//". The host is then checked either as a bracketed IP literal or as a
 * registered name. host() and queryItems() decode percent escapes on demand from the stored raw
 * parts.
 */
#include "core/subscription/url_components.h"

#include <QRegularExpression>

#include "core/model/apple_text.h"
#include "core/subscription/text_codecs.h"

namespace movaro {

namespace {

bool isAsciiAlnum(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

// Non-ASCII whitespace code points that a registered name may not contain, although other
// non-ASCII characters are allowed.
bool isRefusedWhitespace(char32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200B) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// ASCII is limited to letters, digits and the listed punctuation, including '%'. Non-ASCII passes
// except refused whitespace, and control or format characters fail at the end. For example, "exa
// mple.com" fails on the space, while "bücher.de" passes.
bool isValidRegName(const QString& host) {
  if (!TextCodecs::hasOnlyValidPercentEscapes(host)) return false;
  static const QString allowed = QStringLiteral("-._~!$&'()*+,;=%");
  for (char32_t c : host.toUcs4()) {
    if (isAsciiAlnum(c)) continue;
    if (c < 0x80) {
      if (!allowed.contains(QChar(char16_t(c)))) return false;
      continue;
    }
    if (isRefusedWhitespace(c)) return false;
  }
  return !AppleText::hasControlOrFormatCharacter(host);
}

// Checks only the characters inside the brackets, not the address form. "[::1]" and "[v1.x]" both
// pass; "[]" does not.
bool isPlausibleIpLiteral(QStringView inner) {
  if (inner.isEmpty()) return false;
  for (QChar ch : inner) {
    const char16_t c = ch.unicode();
    if (c >= 0x80) return false;
    if (!isAsciiAlnum(c) && c != u':' && c != u'.' && c != u'_' && c != u'~' && c != u'%' && c != u'-') {
      return false;
    }
  }
  return true;
}

bool isAsciiDigits(QStringView text) {
  for (QChar c : text) {
    if (c.unicode() < u'0' || c.unicode() > u'9') return false;
  }
  return true;
}

// Reads a port text that is present; false when the text is not a URL.
bool readPort(QStringView portText, UrlComponents& out) {
  // An empty port after ':' is accepted and leaves the port unset.
  if (portText.isEmpty()) return true;
  if (!isAsciiDigits(portText)) return false;
  qsizetype firstSignificant = 0;
  while (firstSignificant < portText.size() - 1 && portText[firstSignificant] == u'0') ++firstSignificant;
  const QStringView digits = portText.mid(firstSignificant);
  if (digits.size() >= 10) {
    out.portOverflow = true;
    return true;
  }
  out.port = digits.toInt();
  return true;
}

// Returns the index of the first character found in chars, or -1.
qsizetype firstOf(const QString& text, QStringView chars) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (chars.contains(text[i])) return i;
  }
  return -1;
}

}  // namespace

std::optional<UrlComponents> UrlComponents::parse(const QString& text) {
  static const QRegularExpression schemePattern(QStringLiteral("\\A[A-Za-z][A-Za-z0-9+.\\-]*\\z"));
  UrlComponents out;
  QString rest = text;

  const qsizetype colon = text.indexOf(u':');
  const qsizetype stop = firstOf(text, u"/?#");
  // A colon separates a scheme only when it comes before any '/', '?' or '#', so "/a:b" is a path.
  // For example, "host:8080" reads as scheme "host" with path "8080".
  if (colon >= 0 && (stop < 0 || colon < stop)) {
    const QString scheme = text.left(colon);
    if (!schemePattern.match(scheme).hasMatch()) return std::nullopt;
    out.scheme = scheme;
    rest = text.mid(colon + 1);
  }

  // The fragment is removed before the query, so a '?' inside the fragment is never taken as a
  // query.
  const qsizetype hash = rest.indexOf(u'#');
  if (hash >= 0) rest.truncate(hash);
  const qsizetype question = rest.indexOf(u'?');
  if (question >= 0) {
    out.query = rest.mid(question + 1);
    rest.truncate(question);
  }

  // Without "//" there is no authority: the rest is the path and the host stays none.
  if (!rest.startsWith(QStringLiteral("//"))) {
    out.path = rest;
    return out;
  }

  // The authority ends at the first '/' after "//"; '?' and '#' were already cut off.
  const qsizetype slash = rest.indexOf(u'/', 2);
  const QString authority = slash >= 0 ? rest.mid(2, slash - 2) : rest.mid(2);
  out.path = slash >= 0 ? rest.mid(slash) : QString();

  QString hostPort = authority;
  // The last '@' splits off the user info, so an earlier '@' stays inside it. The first ':' in the
  // user info splits user from password.
  const qsizetype at = authority.lastIndexOf(u'@');
  if (at >= 0) {
    const QString userInfo = authority.left(at);
    hostPort = authority.mid(at + 1);
    const qsizetype userColon = userInfo.indexOf(u':');
    if (userColon >= 0) {
      out.user = userInfo.left(userColon);
      out.password = userInfo.mid(userColon + 1);
    } else {
      out.user = userInfo;
    }
  }

  // For an IP literal, the brackets are kept in percentEncodedHost. Anything after ']' must be ':'
  // followed by a port.
  if (hostPort.startsWith(u'[')) {
    const qsizetype close = hostPort.indexOf(u']');
    if (close < 0) return std::nullopt;
    if (!isPlausibleIpLiteral(QStringView(hostPort).mid(1, close - 1))) return std::nullopt;
    out.percentEncodedHost = hostPort.left(close + 1);
    const QStringView after = QStringView(hostPort).mid(close + 1);
    if (!after.isEmpty()) {
      if (after[0] != u':') return std::nullopt;
      if (!readPort(after.mid(1), out)) return std::nullopt;
    }
    return out;
  }

  // The first ':' splits host from port. A port that is not all digits, such as "a.com:8x", makes
  // the text not a URL.
  const qsizetype portColon = hostPort.indexOf(u':');
  const QString host = portColon >= 0 ? hostPort.left(portColon) : hostPort;
  if (!isValidRegName(host)) return std::nullopt;
  out.percentEncodedHost = host;
  if (portColon >= 0 && !readPort(QStringView(hostPort).mid(portColon + 1), out)) return std::nullopt;
  return out;
}

std::optional<QString> UrlComponents::host() const {
  if (!percentEncodedHost) return std::nullopt;
  // Falls back to the raw host when the escapes do not decode to valid UTF-8.
  if (auto decoded = TextCodecs::removingPercentEncoding(*percentEncodedHost)) return decoded;
  return percentEncodedHost;
}

// Each '&' piece becomes an item, even an empty one. A piece without '=' has no value, while "a="
// has an empty value. Text is decoded only when every escape is well formed, else kept raw. A
// value whose escapes are well formed but not UTF-8 becomes none.
std::optional<QList<UrlQueryItem>> UrlComponents::queryItems() const {
  if (!query) return std::nullopt;
  QList<UrlQueryItem> items;
  for (const QString& piece : query->split(u'&')) {
    const qsizetype eq = piece.indexOf(u'=');
    UrlQueryItem item;
    item.name = eq >= 0 ? piece.left(eq) : piece;
    if (item.name.contains(u'%') && TextCodecs::hasOnlyValidPercentEscapes(item.name)) {
      item.name = TextCodecs::removingPercentEncoding(item.name).value_or(item.name);
    }
    if (eq >= 0) {
      QString value = piece.mid(eq + 1);
      if (value.contains(u'%') && TextCodecs::hasOnlyValidPercentEscapes(value)) {
        item.value = TextCodecs::removingPercentEncoding(value);
      } else {
        item.value = value;
      }
    }
    items.append(item);
  }
  return items;
}

}  // namespace movaro
