/*
 * Builds two expiry reminders per subscription with an expiry time: "soon" at 10:00 local time
 * three days before the end, and "due" at the end. For a platform that schedules reminders itself,
 * they are filtered to those still ahead. Otherwise they are stepped in process against a ledger
 * of planned and delivered keys, stored as JSON. step is a pure function: the caller passes the
 * candidates, the stored ledger, now and the process start time, then stores the returned ledger
 * and wakes at nextWake. render builds the notice text, using the name chosen by notificationName.
 */
#include "core/runtime/expiry_reminders.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/model/apple_text.h"
#include "core/model/enum_names.h"
#include "core/model/hashing.h"
#include "core/runtime/local_calendar.h"
#include "core/subscription/subscription_profile_parser.h"

namespace movaro {

namespace {

// Listed in the order of the enumerators soon and due.
constexpr std::array<const char*, 2> kKindNames = {"soon", "due"};

QStringList sortedList(const QSet<QString>& set) {
  QStringList list(set.begin(), set.end());
  std::sort(list.begin(), list.end());
  return list;
}

// A missing key, a non-array value and non-string elements are skipped rather than failing, so a
// partly damaged ledger keeps what it can.
QSet<QString> textsUnder(const nlohmann::json& object, const char* key) {
  QSet<QString> result;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return result;
  for (const auto& element : *it) {
    if (element.is_string()) result.insert(QString::fromStdString(element.get<std::string>()));
  }
  return result;
}

}  // namespace

QString toName(ExpiryReminderKind value) { return enum_names::nameOf(kKindNames, value); }

QString ExpiryReminder::key() const {
  const std::int64_t micros = fireAt.microsSinceEpoch();
  // Rounds toward negative infinity, so times before the epoch also round down: -1500 µs gives -2
  // ms, and 1500 µs gives 1 ms.
  const std::int64_t millis = micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
  return id + u'@' + QString::number(millis);
}

QString ExpiryReminder::toString() const {
  return QStringLiteral("ExpiryReminder(") + id + QStringLiteral(" @ ") + fireAt.toIsoString() + u')';
}

bool byFireTime(const ExpiryReminder& a, const ExpiryReminder& b) {
  // Ties broken by id give a total order, so reminders at the same instant always sort alike.
  if (a.fireAt != b.fireAt) return a.fireAt < b.fireAt;
  return a.id < b.id;
}

QString ReminderLedger::encode() const {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  auto toJson = [](const QSet<QString>& set) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    // QSet iteration order is unspecified, so sorting is what makes equal ledgers produce
    // identical text.
    for (const QString& key : sortedList(set)) array.push_back(key.toStdString());
    return array;
  };
  object["planned"] = toJson(planned);
  object["delivered"] = toJson(delivered);
  return QString::fromStdString(object.dump());
}

ReminderLedger ReminderLedger::decode(const std::optional<QString>& text) {
  if (!text || text->isEmpty()) return {};
  const nlohmann::json value = nlohmann::json::parse(text->toStdString(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return {};
  return ReminderLedger{textsUnder(value, "planned"), textsUnder(value, "delivered")};
}

std::size_t qHash(const ReminderLedger& ledger, std::size_t seed) noexcept {
  // Only the set sizes feed the hash. This agrees with operator== because equal ledgers have equal
  // sizes, and equality still tells apart ledgers whose sizes match.
  return hashing::combine(seed, ledger.planned.size(), ledger.delivered.size());
}

QList<ExpiryReminder> ExpiryReminders::candidates(const QList<SubscriptionSource>& sources,
                                                  const LocalCalendar& calendar) {
  QList<ExpiryReminder> result;
  for (const SubscriptionSource& source : sources) {
    // Sources without user info or without an expiry time contribute no reminders.
    if (!source.userInfo || !source.userInfo->expire) continue;
    const Instant expiry = *source.userInfo->expire;
    const auto name = notificationName(source);
    const QString prefix = QStringLiteral("subscription.expiry.") + source.id + u'.';
    const LocalDate date = calendar.dateOf(expiry);
    // day - 3 may be 0 or negative, and calendar.at rolls it into the previous month. Example: an
    // expiry on 2 March in a non-leap year gives day -1, which becomes 27 February at 10:00.
    result.append(ExpiryReminder{prefix + QStringLiteral("soon"), ExpiryReminderKind::soon, source.id,
                                 calendar.at(date.year, date.month, date.day - 3, 10), expiry, name});
    result.append(
        ExpiryReminder{prefix + QStringLiteral("due"), ExpiryReminderKind::due, source.id, expiry, expiry, name});
  }
  // Sorting puts reminders oldest first, so step and plan see them in fire order.
  std::stable_sort(result.begin(), result.end(), byFireTime);
  return result;
}

QList<ExpiryReminder> ExpiryReminders::plan(const QList<SubscriptionSource>& sources, Instant now,
                                            const LocalCalendar& calendar) {
  QList<ExpiryReminder> result;
  for (const ExpiryReminder& reminder : candidates(sources, calendar)) {
    // Both the fire time and the expiry must still be ahead. A due reminder has fireAt equal to
    // expiresAt, so it is kept only while the plan has not ended.
    if (now < reminder.fireAt && now < reminder.expiresAt) result.append(reminder);
  }
  return result;
}

ReminderStep ExpiryReminders::step(const QList<ExpiryReminder>& candidates, const ReminderLedger& ledger, Instant now,
                                   Instant startedAt) {
  QSet<QString> keys;
  for (const ExpiryReminder& reminder : candidates) keys.insert(reminder.key());
  ReminderStep result;
  // Intersecting with the current keys drops entries for removed subscriptions and for changed
  // expiry times, since a new fire time makes a new key. This keeps the ledger from growing.
  result.ledger.planned = ledger.planned & keys;
  result.ledger.delivered = ledger.delivered & keys;
  for (const ExpiryReminder& reminder : candidates) {
    // A reminder enters planned only while it is still in the future. One first seen after its
    // fire time never gets in, so the loop below skips it.
    if (now < reminder.fireAt && now < reminder.expiresAt) result.ledger.planned.insert(reminder.key());
  }
  for (const ExpiryReminder& reminder : candidates) {
    const QString key = reminder.key();
    if (!result.ledger.planned.contains(key) || result.ledger.delivered.contains(key)) continue;
    // Reaching the fire time marks the reminder delivered whether or not it is posted, so later
    // steps do not consider it again.
    if (now >= reminder.fireAt) {
      result.ledger.delivered.insert(key);
      // A due reminder is posted only if it fell due after this process started. Example:
      // startedAt 12:00, fireAt 11:00, now 12:01 marks it without posting. A soon reminder is
      // posted as long as the plan has not yet ended.
      const bool post = reminder.kind == ExpiryReminderKind::due ? reminder.fireAt >= startedAt
                                                                 : now < reminder.expiresAt;
      if (post) result.due.append(reminder);
    } else if (!result.nextWake || reminder.fireAt < *result.nextWake) {
      result.nextWake = reminder.fireAt;
    }
  }
  return result;
}

LocalNotice ExpiryReminders::render(const ExpiryReminder& reminder, const NotificationTexts& texts,
                                    const LocalCalendar& calendar) {
  // The date shown is the expiry's local date, formatted as YYYY-MM-DD.
  const QString date = formatLocalDate(calendar, reminder.expiresAt);
  LocalNotice notice;
  notice.id = reminder.id;
  if (reminder.kind == ExpiryReminderKind::soon) {
    notice.title = texts.expirySoonTitle;
    notice.body = reminder.name ? NotificationTexts::fill(texts.expirySoonBody, reminder.name, date)
                                : NotificationTexts::fill(texts.expirySoonBodyUnnamed, std::nullopt, date);
  } else {
    notice.title = texts.expiredTitle;
    notice.body = reminder.name ? NotificationTexts::fill(texts.expiredBody, reminder.name)
                                : NotificationTexts::fill(texts.expiredBodyUnnamed);
  }
  notice.group = QString::fromLatin1(kNoticeGroup);
  notice.fireAt = reminder.fireAt;
  notice.expireAt = reminder.expiresAt;
  return notice;
}

std::optional<QString> ExpiryReminders::notificationName(const SubscriptionSource& source) {
  std::optional<QString> profileTitle;
  // A profile title that the parser calls generic is ignored.
  if (source.profile && source.profile->title && !SubscriptionProfileParser::isGenericTitle(*source.profile->title)) {
    profileTitle = source.profile->title;
  }
  const std::optional<QString> remarksTitle = source.statusInfo ? source.statusInfo->remarksTitle : std::nullopt;
  const bool edited = source.customNameSource == CustomNameSource::edited;
  // A user-edited custom name comes first; otherwise it is the last fallback, after the profile
  // title and the remarks title.
  const std::array<std::optional<QString>, 3> order =
      edited ? std::array{source.customName, profileTitle, remarksTitle}
             : std::array{profileTitle, remarksTitle, source.customName};
  for (const auto& candidate : order) {
    if (!candidate) continue;
    // A candidate that is empty after trimming falls through to the next one.
    const QString trimmed = AppleText::trimWhitespacesAndNewlines(*candidate);
    if (!trimmed.isEmpty()) return trimmed;
  }
  return std::nullopt;
}

}  // namespace movaro
