/*
 * Extracts usage and expiry facts from STATUS= and REMARKS= lines in the head of a subscription
 * body. fromBody tries the head as plain text, then as Base64, and parses lines only when a
 * share-link line is present; parseLines keeps the first line of each kind. A status value is read
 * either in a panel traffic form (upload, download and total in GB, plus an optional Expires part)
 * or as '.♥.'-separated parts handed to NodeTextInfoParser. A calendar expiry that falls on today
 * in UTC+8 is dropped, and the result is nullopt when nothing usable was found.
 */
#include "core/subscription/status_line_parser.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QStringList>
#include <chrono>

#include "core/model/apple_text.h"
#include "core/model/node_text_info_parser.h"
#include "core/subscription/subscription_profile_parser.h"
#include "core/subscription/subscription_text_format.h"
#include "core/subscription/text_codecs.h"

namespace movaro {

namespace {

constexpr qsizetype kHeadLength = 8192;

// Upload, download and total come only from the traffic form, remaining only from the '.♥.' form,
// and expire from either.
struct StatusFacts {
  std::optional<int64_t> upload;
  std::optional<int64_t> download;
  std::optional<int64_t> total;
  std::optional<int64_t> remaining;
  std::optional<NodeTextExpire> expire;
};

// Accepts URL-safe Base64 by mapping '-' and '_' to '+' and '/', and ignores every whitespace
// character so that wrapped lines still decode.
std::optional<QString> decodedHead(const QString& head) {
  QString compact;
  compact.reserve(head.size());
  for (char32_t c : head.toUcs4()) {
    if (!AppleText::isCharacterWhitespace(c)) compact += QChar::fromUcs4(c);
  }
  compact.replace(u'-', u'+').replace(u'_', u'/');
  // The head may have been cut mid-group at the length limit, so a trailing partial group is
  // dropped: 10 characters keep 8.
  compact.truncate(compact.size() - compact.size() % 4);
  if (compact.isEmpty()) return std::nullopt;
  const auto bytes = TextCodecs::base64Decode(compact);
  if (!bytes) return std::nullopt;
  return QString::fromUtf8(*bytes);
}

// A calendar day that is today in UTC+8 is dropped: providers write the day the
// plan ends, and on that day the plan may already be over.
std::optional<NodeTextExpire> guarded(const std::optional<NodeTextExpire>& expire, Instant now) {
  if (!expire) return std::nullopt;
  if (const auto* date = std::get_if<NodeTextExpireDate>(&*expire)) {
    const QDate today = (now + std::chrono::hours(8)).toDateTime().toUTC().date();
    if (today.year() == date->year && today.month() == date->month && today.day() == date->day) {
      return std::nullopt;
    }
  }
  return expire;
}

// 'N/A' in any letter case means a plan without end; anything else goes to
// NodeTextInfoParser::parseExpire.
std::optional<NodeTextExpire> expiryWord(const QString& text) {
  const QString trimmed = AppleText::trimWhitespacesAndNewlines(text);
  if (trimmed.compare(QStringLiteral("N/A"), Qt::CaseInsensitive) == 0) return NodeTextExpireLongTerm{};
  return NodeTextInfoParser::parseExpire(trimmed);
}

std::optional<StatusFacts> status(const QString& value, Instant now) {
  static const QRegularExpression panelTraffic(
      QStringLiteral("↑\\s*:\\s*([0-9.]+)\\s*GB\\s*,\\s*↓\\s*:\\s*([0-9.]+)\\s*GB\\s*,\\s*TOT\\s*:\\s*([0-9.]+)\\s*GB"),
      QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression expires(QStringLiteral("Expires\\s*:\\s*"),
                                          QRegularExpression::CaseInsensitiveOption);
  // Example match: "↑: 1.5 GB, ↓: 20 GB, TOT: 100 GB; Expires: N/A" fills all three sizes and a
  // long-term expiry.
  const QRegularExpressionMatch traffic = panelTraffic.match(value);
  if (traffic.hasMatch()) {
    StatusFacts facts;
    facts.upload = NodeTextInfoParser::parseSize(traffic.captured(1) + QStringLiteral("GB"));
    facts.download = NodeTextInfoParser::parseSize(traffic.captured(2) + QStringLiteral("GB"));
    facts.total = NodeTextInfoParser::parseSize(traffic.captured(3) + QStringLiteral("GB"));
    // A total under one byte, such as "0 GB", is left empty.
    if (facts.total && *facts.total < 1) facts.total.reset();
    const QRegularExpressionMatch expiry = expires.match(value);
    // Expiry is read only when text follows "Expires:", and all of the rest of the value after it
    // is taken.
    if (expiry.hasMatch() && expiry.capturedEnd() < value.size()) {
      facts.expire = guarded(expiryWord(value.mid(expiry.capturedEnd())), now);
    }
    return facts;
  }
  // Without the traffic form, the value is split on ".♥." and the parts are handed to
  // NodeTextInfoParser; a failed parse leaves the status facts out.
  const auto info = NodeTextInfoParser::parse(value.split(QStringLiteral(".♥.")));
  if (!info) return std::nullopt;
  StatusFacts facts;
  facts.remaining = info->remainingBytes;
  facts.expire = guarded(info->expire, now);
  return facts;
}

QStringList statusLines(const QString& text) {
  // The alternation tries \r\n first, so a CRLF pair counts as one break and yields no empty line
  // between.
  static const QRegularExpression breaks(QStringLiteral("\r\n|\r|\n"));
  return text.split(breaks);
}

}  // namespace

std::optional<SubscriptionStatusInfo> StatusLineParser::fromBody(const QString& trimmedBody, Instant now) {
  const QString head = trimmedBody.left(kHeadLength);
  // Plain text is tried first; the Base64 reading is used only when the plain head has no
  // share-link line.
  if (SubscriptionTextFormat::containsShareLinkLine(head)) return parseLines(head, now);
  if (const auto decoded = decodedHead(head); decoded && SubscriptionTextFormat::containsShareLinkLine(*decoded)) {
    return parseLines(*decoded, now);
  }
  return std::nullopt;
}

std::optional<SubscriptionStatusInfo> StatusLineParser::parseLines(const QString& text, Instant now) {
  std::optional<QString> statusValue;
  std::optional<QString> remarksValue;
  for (const QString& rawLine : statusLines(text)) {
    const QString line = AppleText::trimWhitespacesAndNewlines(rawLine);
    // Eight characters is the shortest line that can match: "STATUS=" plus one character of value,
    // or "REMARKS=" with an empty value.
    if (line.size() < 8) continue;
    // Uppercasing the first eight characters lets the keys match in any case, e.g. "status=…".
    const QString head = line.left(8).toUpper();
    // Only the first STATUS line and the first REMARKS line count; later duplicates are ignored,
    // and the loop stops once both are found.
    if (!statusValue && head.startsWith(QStringLiteral("STATUS="))) {
      statusValue = line.mid(7);
    } else if (!remarksValue && head.startsWith(QStringLiteral("REMARKS="))) {
      remarksValue = line.mid(8);
    }
    if (statusValue && remarksValue) break;
  }
  if (!statusValue && !remarksValue) return std::nullopt;

  SubscriptionStatusInfo info;
  if (statusValue) {
    if (const auto facts = status(*statusValue, now)) {
      info.upload = facts->upload;
      info.download = facts->download;
      info.total = facts->total;
      info.remaining = facts->remaining;
      info.expire = facts->expire;
    }
  }
  if (remarksValue) {
    const auto title = SubscriptionProfileParser::cleanedTitle(*remarksValue);
    if (title && !SubscriptionProfileParser::isGenericTitle(*title)) info.remarksTitle = title;
  }
  // An info with no field set, e.g. from an unparsable status and a generic title, is reported as
  // nothing found.
  if (info == SubscriptionStatusInfo{}) return std::nullopt;
  return info;
}

}  // namespace movaro
