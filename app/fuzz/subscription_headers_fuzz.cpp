// The headers of a subscription download ("subscription-userinfo", "profile-title",
// "content-disposition", "profile-update-interval") and the STATUS/REMARKS lines of its body.
// Input: header lines "name: value"; the whole input is also tried as each value and as a body.
#include <QHash>
#include <QStringList>

#include "core/model/apple_text.h"
#include "core/subscription/status_line_parser.h"
#include "core/subscription/subscription_profile_parser.h"
#include "core/subscription/subscription_user_info_parser.h"
#include "fuzz_support.h"

using namespace movaro;

namespace {

// A fixed current instant, so the status-line parse of an input is the same on every run.
const Instant kNow = Instant::fromMillisSinceEpoch(1748800000000);

// Absent user info is accepted; only present info is checked.
void checkUserInfo(const std::optional<SubscriptionUserInfo>& info) {
  if (!info) return;
  // A total of zero or less means none.
  if (info->total) fuzz::require(*info->total > 0);
  // remaining is called only to run its arithmetic on the parsed values.
  info->remaining();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text = fuzz::textOf(data, size);

  // The whole input is first tried as one subscription-userinfo value.
  checkUserInfo(SubscriptionUserInfoParser::parse(text));
  SubscriptionUserInfoParser::expiry(text);

  SubscriptionProfileParser::HeaderPairs pairs;
  QHash<QString, QStringList> map;
  // Each line with a colon becomes a pair, with the name trimmed and lowercased and the value
  // trimmed: " Profile-Title : x" gives ("profile-title", "x"). Lines without a colon are dropped,
  // and repeated names gather in one list of the map.
  for (const QString& line : text.split(u'\n')) {
    const qsizetype colon = line.indexOf(u':');
    if (colon < 0) continue;
    const QString name = line.left(colon).trimmed().toLower();
    const QString value = line.mid(colon + 1).trimmed();
    pairs.append({name, value});
    map[name].append(value);
    if (name == u"subscription-userinfo") checkUserInfo(SubscriptionUserInfoParser::parse(value));
  }
  SubscriptionProfileParser::parse(pairs);
  SubscriptionProfileParser::parseHeaderMap(map);
  // The whole input is also tried as the value of all three profile headers at once.
  SubscriptionProfileParser::parse({{QStringLiteral("profile-title"), text},
                                                 {QStringLiteral("content-disposition"), text},
                                                 {QStringLiteral("profile-update-interval"), text}});
  // A cleaned title must be non-empty and at most 64 grapheme clusters long.
  if (const auto title = SubscriptionProfileParser::cleanedTitle(text)) {
    fuzz::require(!title->isEmpty());
    fuzz::require(AppleText::graphemeLength(*title) <= 64);
  }
  SubscriptionProfileParser::isGenericTitle(text);
  SubscriptionProfileParser::dispositionParameters(text);
  SubscriptionProfileParser::filename(text, true);
  SubscriptionProfileParser::filename(text, false);
  SubscriptionProfileParser::decodeExtendedFilename(text);
  SubscriptionProfileParser::decodeProfileTitle(text);

  // Status lines are read both from the trimmed body and line by line from the raw text.
  StatusLineParser::fromBody(AppleText::trimWhitespacesAndNewlines(text), kNow);
  StatusLineParser::parseLines(text, kNow);
  return 0;
}
