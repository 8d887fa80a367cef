/*
 * Classifies a subscription body as a share-link list, a full configuration or unknown, and
 * extracts the individual share links from a list body. detect trims the text and runs its tests
 * in a fixed order: a lone http(s) address, a line starting with a known link scheme, a
 * SIP008-shaped JSON object, then config key markers. Only when all of these fail does it unwrap
 * one layer of Base64 and rerun the same tests on the result. detect and shareLinkLines both use
 * decodedBase64, which accepts URL-safe letters and missing padding.
 */
#include "core/subscription/subscription_text_format.h"

#include <QRegularExpression>
#include <nlohmann/json.hpp>

#include "core/model/apple_text.h"
#include "core/subscription/text_codecs.h"

namespace movaro {

namespace {

const QRegularExpression& shareLinkPattern() {
  static const QRegularExpression re(
      QStringLiteral("^[ \\t]*(?:vmess|vless|ssr|ss|trojan|hysteria2|hysteria|hy2|anytls|tuic|quib|mierus|socks5|"
                     "socks)://"),
      QRegularExpression::CaseInsensitiveOption);
  return re;
}

// Top-level keys of a YAML or JSON engine config. looksLikeConfig tests each key against the
// lowercased start of a line, so their order has no effect on the result.
const QStringList& configKeys() {
  static const QStringList keys = {
      QStringLiteral("proxies"),     QStringLiteral("proxy-groups"), QStringLiteral("proxy-providers"),
      QStringLiteral("rule-providers"), QStringLiteral("rules"),     QStringLiteral("port"),
      QStringLiteral("mixed-port"),  QStringLiteral("socks-port"),   QStringLiteral("outbounds"),
      QStringLiteral("inbounds")};
  return keys;
}

// None when the text is not a JSON object.
std::optional<nlohmann::json> jsonObject(const QString& text) {
  // With exceptions turned off, malformed JSON yields a discarded value instead of throwing.
  nlohmann::json value = nlohmann::json::parse(text.toStdString(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// Requires only a "version" member of any type and a "servers" member that is an array, whose
// contents are not checked; for example {"version":1,"servers":[]} passes.
bool isSip008Object(const nlohmann::json& object) {
  if (!object.contains("version")) return false;
  const auto servers = object.find("servers");
  return servers != object.end() && servers->is_array();
}

// Works over code points so surrogate pairs stay together. This lets Base64 that is wrapped over
// several lines read as one run.
QString withoutCharacterWhitespace(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (char32_t c : text.toUcs4()) {
    if (!AppleText::isCharacterWhitespace(c)) out += QChar::fromUcs4(c);
  }
  return out;
}

// Tests single UTF-16 units from both ends. A text made only of strippable units ends with start
// equal to end and gives an empty string.
QString trimmedOf(const QString& text, bool (*strip)(char32_t)) {
  qsizetype start = 0;
  qsizetype end = text.size();
  while (start < end && strip(text[start].unicode())) ++start;
  while (end > start && strip(text[end - 1].unicode())) --end;
  return text.mid(start, end - start);
}

// Carriage return is added explicitly, so a CRLF line split on '\n' loses its trailing '\r'.
bool isWhitespaceOrReturn(char32_t c) { return c == 0x0D || AppleText::isWhitespace(c); }

// mayDecode is true only on the outer call, so at most one Base64 layer is unwrapped and a body
// encoded twice stays unknown. A bare http(s) address is reported as unknown before any other test
// runs. The share-link test runs before the SIP008 and config tests, so a body that mixes link
// lines with config keys counts as a list.
SubscriptionFormat detectWith(const QString& text, bool mayDecode) {
  const QString trimmed = AppleText::trimWhitespacesAndNewlines(text);
  if (trimmed.isEmpty()) return SubscriptionFormat::unknown;
  if (SubscriptionTextFormat::isSingleHttpUrl(trimmed)) return SubscriptionFormat::unknown;
  if (SubscriptionTextFormat::containsShareLinkLine(trimmed)) return SubscriptionFormat::shareLinkList;
  if (SubscriptionTextFormat::isSip008(trimmed)) return SubscriptionFormat::shareLinkList;
  if (SubscriptionTextFormat::looksLikeConfig(trimmed)) return SubscriptionFormat::fullConfig;
  if (mayDecode) {
    if (const auto decoded = SubscriptionTextFormat::decodedBase64(trimmed)) {
      // An inner unknown falls through to unknown. The decoded text is used here only for
      // classification.
      const SubscriptionFormat inner = detectWith(*decoded, false);
      if (inner != SubscriptionFormat::unknown) return inner;
    }
  }
  return SubscriptionFormat::unknown;
}

}  // namespace

QString toName(SubscriptionFormat format) {
  switch (format) {
    case SubscriptionFormat::unknown:
      return QStringLiteral("unknown");
    case SubscriptionFormat::shareLinkList:
      return QStringLiteral("shareLinkList");
    case SubscriptionFormat::fullConfig:
      return QStringLiteral("fullConfig");
  }
  // Reached only for a value outside the three enumerators, for which no case returns.
  return QStringLiteral("unknown");
}

SubscriptionFormat SubscriptionTextFormat::detect(const QString& text) { return detectWith(text, true); }

bool SubscriptionTextFormat::isSingleHttpUrl(const QString& text) {
  if (AppleText::containsWhere(text, AppleText::isCharacterWhitespace)) return false;
  const QString head = text.left(8).toLower();
  return head.startsWith(QStringLiteral("http://")) || head.startsWith(QStringLiteral("https://"));
}

bool SubscriptionTextFormat::containsShareLinkLine(const QString& text) {
  for (const QString& line : AppleText::splitLines(text)) {
    // One matching line is enough; the other lines may hold comments or anything else.
    if (shareLinkPattern().match(line).hasMatch()) return true;
  }
  return false;
}

bool SubscriptionTextFormat::isSip008(const QString& text) {
  const QString trimmed = AppleText::trimWhitespacesAndNewlines(text);
  // The brace check avoids running the JSON parser on text that cannot be an object.
  if (!trimmed.startsWith(u'{')) return false;
  const auto object = jsonObject(trimmed);
  return object && isSip008Object(*object);
}

bool SubscriptionTextFormat::looksLikeConfig(const QString& text) {
  const QString trimmed = AppleText::trimWhitespacesAndNewlines(text);
  if (trimmed.isEmpty()) return false;
  if (trimmed.startsWith(u'{')) {
    // A JSON object that is not SIP008 counts as a config whatever its keys. Text that starts with
    // '{' but fails to parse falls through to the line scan.
    if (const auto object = jsonObject(trimmed)) return !isSip008Object(*object);
  }
  // Each trimmed line's first 32 characters are lowercased and tested for key: in YAML form or
  // "key": in JSON form. For example, "  Mixed-Port: 7890" trims to "Mixed-Port: 7890", lowercases
  // to start with "mixed-port:" and matches.
  for (const QString& rawLine : trimmed.split(u'\n')) {
    const QString line = trimmedOf(rawLine, isWhitespaceOrReturn);
    if (line.isEmpty() || line.startsWith(u'#')) continue;
    const QString head = line.left(32).toLower();
    for (const QString& key : configKeys()) {
      if (head.startsWith(key + u':') || head.startsWith(u'"' + key + QStringLiteral("\":"))) return true;
    }
  }
  return false;
}

std::optional<QString> SubscriptionTextFormat::decodedBase64(const QString& text) {
  // Whitespace is removed first so line-wrapped Base64 counts. Fewer than 8 remaining characters
  // are refused, so short plain words are not read as Base64.
  QString compact = withoutCharacterWhitespace(text);
  if (compact.size() < 8) return std::nullopt;
  compact.replace(u'-', u'+').replace(u'_', u'/');
  // A length of 1 mod 4 can never be valid Base64. A length of 2 or 3 mod 4 is padded with '=' to
  // the next multiple of 4; for example, 10 characters get two '=' to reach 12.
  if (compact.size() % 4 == 1) return std::nullopt;
  while (compact.size() % 4 != 0) compact.append(u'=');
  const auto bytes = TextCodecs::base64Decode(compact);
  if (!bytes) return std::nullopt;
  // Bytes that are not strict UTF-8 give none, so binary data that happens to decode is refused.
  return TextCodecs::utf8Strict(*bytes);
}

QStringList SubscriptionTextFormat::shareLinkLines(const QString& body) {
  QString source = body;
  const QString trimmed = AppleText::trimWhitespacesAndNewlines(body);
  // Decoding is tried only when the body has no "://" at all. The decoded text is used only if it
  // does contain "://", so a plain list is never replaced. A body that fails to decode is scanned
  // as it is.
  if (!trimmed.isEmpty() && !trimmed.contains(QStringLiteral("://"))) {
    if (const auto decoded = decodedBase64(trimmed); decoded && decoded->contains(QStringLiteral("://"))) {
      source = *decoded;
    }
  }
  QStringList links;
  for (const QString& rawLine : AppleText::splitLines(source)) {
    const QString line = AppleText::trimWhitespaces(rawLine);
    // Lines starting with '#' or "//" are comments. Any other line is kept if it contains "://"
    // anywhere; the scheme itself is not checked here.
    if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(QStringLiteral("//"))) continue;
    if (!line.contains(QStringLiteral("://"))) continue;
    links.append(line);
  }
  return links;
}

}  // namespace movaro
