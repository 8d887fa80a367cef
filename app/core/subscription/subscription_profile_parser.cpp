/*
 * Turns the headers of a subscription download into a SubscriptionProfile holding a display name
 * and a refresh interval in hours. parse folds the headers by lower-cased name, then takes the
 * name from "profile-title" (plain, or "base64:"-prefixed) and otherwise from the file name in
 * "content-disposition", preferring an RFC 5987 "filename*" over a plain "filename". Every
 * candidate name passes through cleanedTitle and then isGenericTitle before it counts. Quoted text
 * is walked by AppleText grapheme clusters, so a quote, backslash or semicolon joined with a
 * following combining mark forms one cluster and is not taken as a delimiter.
 */
#include "core/subscription/subscription_profile_parser.h"

#include <QHash>
#include <QRegularExpression>

#include "core/model/apple_text.h"
#include "core/subscription/strict_number.h"
#include "core/subscription/text_codecs.h"

namespace movaro {

namespace {

// Views into `text`, which outlives them: no copy per cluster.
QList<QStringView> clustersOf(const QString& text) {
  const QList<int> bounds = AppleText::graphemeBoundaries(text);
  QList<QStringView> clusters;
  clusters.reserve(bounds.size());
  // Each pair of adjacent boundaries marks one cluster, so n boundaries give n-1 views, and zero
  // or one boundary gives an empty list.
  for (qsizetype i = 0; i + 1 < bounds.size(); ++i)
    clusters.append(QStringView(text).mid(bounds[i], bounds[i + 1] - bounds[i]));
  return clusters;
}

// Accepts the URL-safe alphabet and missing padding: "-" and "_" become "+" and "/", and "=" is
// appended up to a multiple of four, so "YWI" is decoded as "YWI=". A length of the form 4k+1 can
// never be valid base64, so it fails before any decoding is attempted.
std::optional<QByteArray> lenientBase64(const QString& text) {
  QString value = AppleText::trimWhitespacesAndNewlines(text);
  value.replace(u'-', u'+').replace(u'_', u'/');
  if (value.isEmpty() || value.size() % 4 == 1) return std::nullopt;
  while (value.size() % 4 != 0) value.append(u'=');
  return TextCodecs::base64Decode(value);
}

QString unquoted(const QString& text) {
  const QString trimmed = AppleText::trimWhitespacesAndNewlines(text);
  const QList<QStringView> clusters = clustersOf(trimmed);
  if (clusters.size() < 2 || clusters.first() != u"\"" || clusters.last() != u"\"") return trimmed;
  QString out;
  const qsizetype last = clusters.size() - 1;
  for (qsizetype i = 1; i < last; ++i) {
    if (clusters[i] == u"\\" && i + 1 < last) {
      out += clusters[++i];
    } else {
      out += clusters[i];
    }
  }
  return out;
}

// Decodes at the UTF-8 byte level so that each %XX becomes a raw byte for the later charset step.
// A "%" that is not followed by two hex digits is copied unchanged, so "a%2" stays "a%2".
QByteArray percentDecodedBytes(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  QByteArray out;
  out.reserve(bytes.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '%' && i + 2 < bytes.size() && hex(bytes[i + 1]) >= 0 && hex(bytes[i + 2]) >= 0) {
      out += char(hex(bytes[i + 1]) * 16 + hex(bytes[i + 2]));
      i += 2;
    } else {
      out += bytes[i];
    }
  }
  return out;
}

// Drops one trailing known extension, compared case-insensitively, and trims what remains, so "My
// Sub.YAML" becomes "My Sub". A dot at index 0 does not count, so ".yaml" is kept whole.
std::optional<QString> strippingConfigExtension(const QString& text) {
  static const QStringList extensions = {QStringLiteral("yaml"), QStringLiteral("yml"), QStringLiteral("txt"),
                                         QStringLiteral("conf"), QStringLiteral("json"), QStringLiteral("ini")};
  const qsizetype dot = text.lastIndexOf(u'.');
  if (dot > 0 && extensions.contains(text.mid(dot + 1).toLower())) {
    return AppleText::trimWhitespacesAndNewlines(text.left(dot));
  }
  return text;
}

// After trimming, the value must parse as a whole number from 1 to 720; "0", "721", a blank value
// or an unparsable value all mean no interval.
std::optional<int> interval(const std::optional<QString>& value) {
  if (!value) return std::nullopt;
  const QString trimmed = AppleText::trimWhitespacesAndNewlines(*value);
  if (trimmed.isEmpty()) return std::nullopt;
  const auto hours = StrictNumber::parseInt(trimmed);
  if (!hours || *hours < 1 || *hours > 720) return std::nullopt;
  return int(*hours);
}

// A name counts only when cleanedTitle yields text that isGenericTitle does not reject;
// "config.yaml" is cleaned to "config" and then rejected as generic.
std::optional<QString> usable(const std::optional<QString>& name) {
  if (!name) return std::nullopt;
  const auto cleaned = SubscriptionProfileParser::cleanedTitle(*name);
  if (!cleaned || SubscriptionProfileParser::isGenericTitle(*cleaned)) return std::nullopt;
  return cleaned;
}

}  // namespace

// Header names are compared lower-cased. When a name repeats, a later non-empty value replaces the
// earlier one, but a later empty value never does, so "Profile-Title: A" followed by
// "profile-title:" keeps "A".
std::optional<SubscriptionProfile> SubscriptionProfileParser::parse(const HeaderPairs& headers) {
  QHash<QString, QString> byName;
  for (const auto& [name, value] : headers) {
    const QString key = name.toLower();
    if (!byName.contains(key) || !value.isEmpty()) byName.insert(key, value);
  }
  auto header = [&](const char16_t* name) -> std::optional<QString> {
    const auto it = byName.constFind(QString::fromUtf16(name));
    if (it == byName.constEnd()) return std::nullopt;
    return *it;
  };

  std::optional<QString> title;
  const auto profileTitle = header(u"profile-title");
  if (profileTitle) title = usable(decodeProfileTitle(*profileTitle));
  // content-disposition is consulted only when profile-title gave no usable name.
  if (!title) {
    if (const auto disposition = header(u"content-disposition")) {
      // A "profile-title" that is present but unusable still shuts the plain file name out.
      title = usable(filename(*disposition, !profileTitle.has_value()));
    }
  }
  const auto hours = interval(header(u"profile-update-interval"));
  // Returns nothing only when both are missing; either a title or an interval on its own is enough
  // to make a profile.
  if (!title && !hours) return std::nullopt;
  return SubscriptionProfile{title, hours};
}

// Each value of a key becomes its own pair in list order, so parse applies its rule for repeated
// values to them.
std::optional<SubscriptionProfile> SubscriptionProfileParser::parseHeaderMap(
    const QHash<QString, QStringList>& headers) {
  HeaderPairs pairs;
  for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
    for (const QString& value : it.value()) pairs.append({it.key(), value});
  }
  return parse(pairs);
}

// The "base64:" prefix is matched case-insensitively against the first 7 clusters. Without the
// prefix, the trimmed text is the title. With it, the rest must decode as base64, then as strict
// UTF-8, and must not be blank; otherwise the result is no title, with no fallback to the raw
// text.
std::optional<QString> SubscriptionProfileParser::decodeProfileTitle(const QString& value) {
  const QString trimmed = AppleText::trimWhitespacesAndNewlines(value);
  if (trimmed.isEmpty()) return std::nullopt;
  const QString prefix = AppleText::graphemePrefix(trimmed, 7);
  if (prefix.toLower() != u"base64:") return trimmed;
  const auto bytes = lenientBase64(trimmed.mid(prefix.size()));
  if (!bytes) return std::nullopt;
  const auto decoded = TextCodecs::utf8Strict(*bytes);
  if (!decoded || AppleText::isBlank(*decoded)) return std::nullopt;
  return decoded;
}

// Splits on ";" only outside double quotes and keeps the quotes and backslashes in each segment
// for unquoted to resolve later; a backslash escapes the next cluster only inside quotes. Each
// segment splits at its first "=", so filename="a=b" keeps "a=b" quoted as its value. Segments
// with no "=" or with an empty name are dropped, and names are lower-cased.
QList<SubscriptionProfileParser::DispositionParameter> SubscriptionProfileParser::dispositionParameters(
    const QString& value) {
  QStringList segments;
  QString current;
  bool inQuotes = false;
  bool escaping = false;
  for (const QStringView cluster : clustersOf(value)) {
    if (escaping) {
      current += cluster;
      escaping = false;
    } else if (cluster == u"\\" && inQuotes) {
      current += cluster;
      escaping = true;
    } else if (cluster == u"\"") {
      inQuotes = !inQuotes;
      current += cluster;
    } else if (cluster == u";" && !inQuotes) {
      segments.append(current);
      current.clear();
    } else {
      current += cluster;
    }
  }
  segments.append(current);

  QList<DispositionParameter> parameters;
  for (const QString& segment : segments) {
    const qsizetype eq = segment.indexOf(u'=');
    if (eq < 0) continue;
    const QString name = AppleText::trimWhitespacesAndNewlines(segment.left(eq)).toLower();
    if (name.isEmpty()) continue;
    parameters.append({name, AppleText::trimWhitespacesAndNewlines(segment.mid(eq + 1))});
  }
  return parameters;
}

// Only the first "filename*" is tried; if it fails to decode, the search stops instead of trying a
// later one. Likewise only the first plain "filename" is used, and an empty unquoted value gives
// none rather than moving on.
std::optional<QString> SubscriptionProfileParser::filename(const QString& value, bool allowPlain) {
  const auto parameters = dispositionParameters(value);
  for (const auto& parameter : parameters) {
    if (parameter.name != u"filename*") continue;
    if (auto decoded = decodeExtendedFilename(parameter.value)) return decoded;
    break;
  }
  if (!allowPlain) return std::nullopt;
  for (const auto& parameter : parameters) {
    if (parameter.name != u"filename") continue;
    const QString name = unquoted(parameter.value);
    if (name.isEmpty()) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

// The value is split at every apostrophe: the first piece is the charset and the last piece is the
// encoded text, so anything between them is ignored. "utf-8'en'a%20b" gives the charset "utf-8"
// and the text "a%20b". Fewer than three pieces means the delimiters are missing. An unrecognised
// charset falls back to utf8OrLatin1.
std::optional<QString> SubscriptionProfileParser::decodeExtendedFilename(const QString& value) {
  const QStringList pieces = value.split(u'\'');
  if (pieces.size() < 3) return std::nullopt;
  const QString charset = AppleText::trimWhitespacesAndNewlines(pieces.first()).toLower();
  const QString encoded = pieces.last();
  if (encoded.isEmpty()) return std::nullopt;
  const QByteArray bytes = percentDecodedBytes(encoded);
  if (charset == u"utf-8" || charset == u"utf8") return TextCodecs::utf8Strict(bytes);
  if (charset == u"iso-8859-1" || charset == u"iso8859-1" || charset == u"latin1") {
    return QString::fromLatin1(bytes);
  }
  return TextCodecs::utf8OrLatin1(bytes);
}

// Collapses each run of whitespace into one space and drops leading and trailing whitespace,
// because a blank is written only before a following character. It also drops C0 and C1 control
// characters without leaving a blank, so "  a\t\tb " becomes "a b". The result is then stripped of
// a config extension and cut to 64 clusters, and it is trimmed again because the cut may end on a
// space.
std::optional<QString> SubscriptionProfileParser::cleanedTitle(const QString& text) {
  QString out;
  bool pendingBlank = false;
  for (char32_t c : text.toUcs4()) {
    if (AppleText::isWhitespaceOrNewline(c)) {
      if (!out.isEmpty()) pendingBlank = true;
      continue;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    if (pendingBlank) out += u' ';
    pendingBlank = false;
    out += QChar::fromUcs4(c);
  }
  if (out.isEmpty()) return std::nullopt;
  const auto stripped = strippingConfigExtension(out);
  if (!stripped || stripped->isEmpty()) return std::nullopt;
  const QString title = AppleText::trimWhitespacesAndNewlines(AppleText::graphemePrefix(*stripped, 64));
  if (title.isEmpty()) return std::nullopt;
  return title;
}

// Matches either one of the listed default names in full, ignoring case, or the shape of a
// letter-led alphanumeric word, an underscore and 9 to 11 digits, such as "vless_123456789"; the
// \A and \z anchors require the whole text to match.
bool SubscriptionProfileParser::isGenericTitle(const QString& text) {
  static const QStringList genericWords = {
      QStringLiteral("v2board"), QStringLiteral("xboard"),     QStringLiteral("sspanel"),
      QStringLiteral("sspanel-uim"), QStringLiteral("orvopanel"), QStringLiteral("clash"),
      QStringLiteral("clash.meta"), QStringLiteral("mihomo"),  QStringLiteral("config"),
      QStringLiteral("subscribe"), QStringLiteral("subscription"), QStringLiteral("sub"),
      QStringLiteral("profile"),   QStringLiteral("proxies"),  QStringLiteral("default")};
  static const QRegularExpression typeTimestamp(QStringLiteral("\\A[A-Za-z][A-Za-z0-9]*_[0-9]{9,11}\\z"));
  return genericWords.contains(text.toLower()) || typeTimestamp.match(text).hasMatch();
}

}  // namespace movaro
