/*
 * Tests how subscription expiry dates become local reminders. `ExpiryReminders::candidates` turns
 * sources into a "soon" and a "due" reminder for each, using the fixture's calendar. `plan` keeps
 * only reminders ahead of a given instant. `step` decides what to post, given a `ReminderLedger`
 * of planned and delivered keys plus the start instant. `render` and `notificationName` build the
 * notice text. The calendar reads the fake scheduler's time zone, so `useZone` must run before the
 * calls it should affect.
 */
#include <gtest/gtest.h>

#include <QTimeZone>

#include "core/async/fake_scheduler.h"
#include "core/runtime/expiry_reminders.h"
#include "core/runtime/local_calendar.h"

namespace movaro {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Accepts literals with a zone offset such as "+08:00" as well as "Z". The result is always
// compared as a single instant.
Instant utc(const char* iso) { return *Instant::fromIsoString(QString::fromLatin1(iso)); }

// Only the expiry is set in the user info. The id feeds both the URL and every reminder id, such
// as "subscription.expiry.A.soon".
SubscriptionSource sourceExpiring(const QString& id, Instant expiry) {
  SubscriptionSource source;
  source.id = id;
  source.url = QStringLiteral("https://sub.example.test/") + id;
  source.userInfo = SubscriptionUserInfo{.expire = expiry};
  return source;
}

// "{name}" and "{date}" are placeholders filled by render. The "Unnamed" variants are used when a
// source yields no name.
NotificationTexts sampleTexts() {
  NotificationTexts texts;
  texts.expirySoonTitle = QStringLiteral("Plan ends soon");
  texts.expirySoonBody = QStringLiteral("{name} ends on {date}");
  texts.expirySoonBodyUnnamed = QStringLiteral("Your plan ends on {date}");
  texts.expiredTitle = QStringLiteral("Plan ended");
  texts.expiredBody = QStringLiteral("{name} has ended");
  texts.expiredBodyUnnamed = QStringLiteral("Your plan has ended");
  return texts;
}

class ExpiryRemindersTest : public ::testing::Test {
 protected:
  // Changes the zone the calendar uses for every later candidates and render call in the same
  // test.
  void useZone(const char* zone) { scheduler.setLocalTimeZone(QTimeZone(QByteArray(zone))); }
  FakeScheduler scheduler;
  // Declared after scheduler because it is built from it. Members are initialised in declaration
  // order, so moving it earlier would hand it an unconstructed scheduler.
  SystemLocalCalendar calendar{scheduler};
};

// "soon" fires at 10:00 local time on the local date three days before the local expiry date; the
// hour of expiry does not matter. In Shanghai, 1 March 23:00Z is 2 March local, so "soon" is 27
// February 10:00+08, that is 02:00Z. New York's 8 March is still standard time (-05), giving
// 15:00Z. Berlin's 24 October is still summer time (+02), giving 08:00Z.
TEST_F(ExpiryRemindersTest, SoonFiresAtTenThreeCalendarDaysBefore) {
  struct Case {
    const char* zone;
    const char* expiry;
    const char* soon;
  };
  const Case cases[] = {
      // The 2nd of a month at any hour: the last day but one of the previous month.
      {"UTC", "2025-03-02T23:30:00Z", "2025-02-27T10:00:00Z"},
      {"UTC", "2024-03-02T00:10:00Z", "2024-02-28T10:00:00Z"},
      {"Asia/Shanghai", "2025-03-02T01:00:00+08:00", "2025-02-27T02:00:00Z"},
      // The local date decides: 23:00 UTC on 1 March is already 2 March in Shanghai.
      {"Asia/Shanghai", "2025-03-01T23:00:00Z", "2025-02-27T02:00:00Z"},
      // Across the start of daylight-saving time (9 March 2025 in New York).
      {"America/New_York", "2025-03-11T12:00:00-04:00", "2025-03-08T15:00:00Z"},
      // Across its end in Berlin (26 October 2025).
      {"Europe/Berlin", "2025-10-27T09:00:00+01:00", "2025-10-24T08:00:00Z"},
  };
  for (const Case& c : cases) {
    useZone(c.zone);
    const auto reminders = ExpiryReminders::candidates({sourceExpiring(QStringLiteral("A"), utc(c.expiry))}, calendar);
    // Streaming the zone names the failing case, since the loop shares one test.
    ASSERT_EQ(reminders.size(), 2) << c.zone;
    EXPECT_EQ(reminders[0].kind, ExpiryReminderKind::soon);
    EXPECT_EQ(reminders[0].fireAt, utc(c.soon)) << c.zone << " " << c.expiry;
    EXPECT_EQ(reminders[0].expiresAt, utc(c.expiry));
    EXPECT_EQ(reminders[0].id, QStringLiteral("subscription.expiry.A.soon"));
    EXPECT_EQ(reminders[1].kind, ExpiryReminderKind::due);
    // "due" fires at the exact expiry instant, not at a local hour.
    EXPECT_EQ(reminders[1].fireAt, utc(c.expiry));
    EXPECT_EQ(reminders[1].id, QStringLiteral("subscription.expiry.A.due"));
  }
}

// Sorting is by fire time across all sources: C's soon (15 April 10:00) comes first, and C's due
// (18 April 00:00) comes after A's and B's soon (17 April 10:00). A and B tie and come out A
// before B, although B is passed first. A source with expireNever contributes nothing.
TEST_F(ExpiryRemindersTest, CandidatesAreSortedAcrossSourcesAndSkipSourcesWithoutExpiry) {
  SubscriptionSource noExpiry;
  noExpiry.id = QStringLiteral("N");
  noExpiry.userInfo = SubscriptionUserInfo{.expireNever = true};
  const auto reminders = ExpiryReminders::candidates(
      {sourceExpiring(QStringLiteral("B"), utc("2025-04-20T00:00:00Z")), noExpiry,
       sourceExpiring(QStringLiteral("A"), utc("2025-04-20T00:00:00Z")),
       sourceExpiring(QStringLiteral("C"), utc("2025-04-18T00:00:00Z"))},
      calendar);
  QStringList ids;
  for (const auto& r : reminders) ids.append(r.id);
  EXPECT_EQ(ids, (QStringList{"subscription.expiry.C.soon", "subscription.expiry.A.soon",
                              "subscription.expiry.B.soon", "subscription.expiry.C.due",
                              "subscription.expiry.A.due", "subscription.expiry.B.due"}));
}

// The bound is exclusive: at 09:59:59 both remain, at exactly 10:00:00 "soon" is gone, and at the
// expiry instant nothing is left.
TEST_F(ExpiryRemindersTest, PlanKeepsOnlyWhatIsAhead) {
  const auto source = sourceExpiring(QStringLiteral("A"), utc("2025-03-02T12:00:00Z"));
  EXPECT_EQ(ExpiryReminders::plan({source}, utc("2025-02-27T09:59:59Z"), calendar).size(), 2);
  const auto afterSoon = ExpiryReminders::plan({source}, utc("2025-02-27T10:00:00Z"), calendar);
  ASSERT_EQ(afterSoon.size(), 1);
  EXPECT_EQ(afterSoon[0].kind, ExpiryReminderKind::due);
  EXPECT_TRUE(ExpiryReminders::plan({source}, utc("2025-03-02T12:00:00Z"), calendar).isEmpty());
}

// Each step returns the reminders to post now, the updated ledger and the next instant to wake.
// The first step posts nothing and marks both keys planned. It asks to wake at the "soon" time.
TEST_F(ExpiryRemindersTest, StepPostsEachPlannedReminderOnce) {
  const Instant started = utc("2025-02-20T00:00:00Z");
  const auto candidates =
      ExpiryReminders::candidates({sourceExpiring(QStringLiteral("A"), utc("2025-03-02T12:00:00Z"))}, calendar);

  auto step = ExpiryReminders::step(candidates, {}, started, started);
  EXPECT_TRUE(step.due.isEmpty());
  EXPECT_EQ(step.ledger.planned.size(), 2);
  EXPECT_EQ(step.nextWake, utc("2025-02-27T10:00:00Z"));

  // Feeding back the returned ledger is what carries the planned and delivered keys between steps.
  step = ExpiryReminders::step(candidates, step.ledger, utc("2025-02-27T10:00:00Z"), started);
  ASSERT_EQ(step.due.size(), 1);
  EXPECT_EQ(step.due[0].kind, ExpiryReminderKind::soon);
  EXPECT_EQ(step.nextWake, utc("2025-03-02T12:00:00Z"));

  // Once delivered, never again.
  step = ExpiryReminders::step(candidates, step.ledger, utc("2025-02-28T10:00:00Z"), started);
  EXPECT_TRUE(step.due.isEmpty());

  step = ExpiryReminders::step(candidates, step.ledger, utc("2025-03-02T12:00:01Z"), started);
  ASSERT_EQ(step.due.size(), 1);
  EXPECT_EQ(step.due[0].kind, ExpiryReminderKind::due);
  // With every planned key delivered there is nothing left to wake for, so nextWake is empty.
  EXPECT_FALSE(step.nextWake);
  EXPECT_EQ(step.ledger.delivered, step.ledger.planned);
}

// The last argument is the instant the application started; it decides which past reminders are
// still posted.
TEST_F(ExpiryRemindersTest, StepAcrossARestartMarksMissedRemindersWithoutPostingThem) {
  const auto candidates =
      ExpiryReminders::candidates({sourceExpiring(QStringLiteral("A"), utc("2025-03-02T12:00:00Z"))}, calendar);
  const auto planned = ExpiryReminders::step(candidates, {}, utc("2025-02-20T00:00:00Z"), utc("2025-02-20T00:00:00Z"));

  // The application was closed over the whole plan's end and started again afterwards.
  const Instant restarted = utc("2025-03-03T08:00:00Z");
  // The ledger goes through encode and decode as it would across a restart. Started and stepped on
  // 3 March, after both fire times and the expiry, both keys become delivered with nothing posted.
  auto step = ExpiryReminders::step(candidates, ReminderLedger::decode(planned.ledger.encode()), restarted, restarted);
  EXPECT_TRUE(step.due.isEmpty());
  EXPECT_EQ(step.ledger.delivered.size(), 2);

  // Started before the end, stepped after it: "due" is posted, the outdated "soon" is not.
  const Instant startedBefore = utc("2025-03-01T00:00:00Z");
  // Started 1 March, before the 2 March 12:00 due time, so "due" is posted. "soon" (27 February)
  // is past and the plan has ended by now, so it is dropped.
  step = ExpiryReminders::step(candidates, planned.ledger, utc("2025-03-02T12:00:30Z"), startedBefore);
  ASSERT_EQ(step.due.size(), 1);
  EXPECT_EQ(step.due[0].kind, ExpiryReminderKind::due);

  // A soon reminder missed while the plan still runs is posted late.
  step = ExpiryReminders::step(candidates, planned.ledger, utc("2025-03-01T08:00:00Z"), utc("2025-03-01T07:00:00Z"));
  ASSERT_EQ(step.due.size(), 1);
  EXPECT_EQ(step.due[0].kind, ExpiryReminderKind::soon);
}

TEST_F(ExpiryRemindersTest, AReminderNeverSeenAheadIsNeverPosted) {
  // Less than three days left at the first look: "soon" is already past and never planned.
  const auto candidates =
      ExpiryReminders::candidates({sourceExpiring(QStringLiteral("A"), utc("2025-03-02T12:00:00Z"))}, calendar);
  // "soon" fired on 27 February, before this first look, so it never enters planned.
  const Instant now = utc("2025-03-01T00:00:00Z");
  auto step = ExpiryReminders::step(candidates, {}, now, now);
  EXPECT_TRUE(step.due.isEmpty());
  // The ledger stores key() values, not the reminder ids checked elsewhere.
  EXPECT_EQ(step.ledger.planned, QSet<QString>{candidates[1].key()});
  step = ExpiryReminders::step(candidates, step.ledger, utc("2025-03-02T12:00:00Z"), now);
  ASSERT_EQ(step.due.size(), 1);
  EXPECT_EQ(step.due[0].kind, ExpiryReminderKind::due);
}

// Keys carry the expiry, so a renewed plan gets fresh keys. The old keys leave planned instead of
// staying there forever.
TEST_F(ExpiryRemindersTest, AChangedExpiryMakesNewKeysAndDropsTheOldOnes) {
  const Instant now = utc("2025-02-01T00:00:00Z");
  const auto before =
      ExpiryReminders::candidates({sourceExpiring(QStringLiteral("A"), utc("2025-03-02T12:00:00Z"))}, calendar);
  const auto first = ExpiryReminders::step(before, {}, now, now);
  const auto after =
      ExpiryReminders::candidates({sourceExpiring(QStringLiteral("A"), utc("2025-04-02T12:00:00Z"))}, calendar);
  const auto second = ExpiryReminders::step(after, first.ledger, now, now);
  EXPECT_EQ(second.ledger.planned, (QSet<QString>{after[0].key(), after[1].key()}));
  EXPECT_TRUE((second.ledger.planned & first.ledger.planned).isEmpty());
  // The suffix is 2025-04-02T12:00:00Z in Unix milliseconds, which is both the new expiry and the
  // due fire time.
  EXPECT_EQ(after[1].key(), QStringLiteral("subscription.expiry.A.due@1743595200000"));
}

// Insertion order must not leak into the encoding or the hash: both sets are written sorted, so a
// and b encode and hash alike.
TEST(ReminderLedger, EncodesSortedAndDecodesLeniently) {
  const ReminderLedger a{{"b@2", "a@1", "c@3"}, {"a@1"}};
  ReminderLedger b;
  for (const char* key : {"c@3", "a@1", "b@2"}) b.planned.insert(QString::fromLatin1(key));
  b.delivered.insert(QStringLiteral("a@1"));
  EXPECT_EQ(a.encode(), QStringLiteral(R"({"planned":["a@1","b@2","c@3"],"delivered":["a@1"]})"));
  EXPECT_EQ(a.encode(), b.encode());
  EXPECT_EQ(ReminderLedger::decode(a.encode()), a);
  EXPECT_EQ(qHash(a), qHash(b));

  struct Case {
    const char* text;
    ReminderLedger expected;
  };
  // Decoding never fails. Empty text, non-JSON or a non-object gives an empty ledger, and a field
  // of the wrong type is taken as empty. In the fourth case, non-string entries of delivered are
  // dropped and "k@1" is kept.
  const Case cases[] = {
      {"", {}},
      {"not json", {}},
      {"[1,2]", {}},
      {R"({"planned":"x","delivered":["k@1",5,null]})", {{}, {"k@1"}}},
      {R"({"delivered":[]})", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReminderLedger::decode(QString::fromLatin1(c.text)), c.expected) << c.text;
  }
  EXPECT_TRUE(ReminderLedger::decode(std::nullopt).isEmpty());
}

TEST_F(ExpiryRemindersTest, RenderFillsNameAndLocalDate) {
  useZone("Asia/Tokyo");
  // Tokyo is +09:00, so 20:00Z on 2 March is 05:00 on 3 March. The date in the body is that local
  // date.
  auto source = sourceExpiring(QStringLiteral("A"), utc("2025-03-02T20:00:00Z"));  // 3 March in Tokyo
  auto reminders = ExpiryReminders::candidates({source}, calendar);
  const NotificationTexts texts = sampleTexts();
  LocalNotice soon = ExpiryReminders::render(reminders[0], texts, calendar);
  EXPECT_EQ(soon.title, texts.expirySoonTitle);
  EXPECT_EQ(soon.body, QStringLiteral("Your plan ends on 2025-03-03"));
  EXPECT_EQ(soon.group, QStringLiteral("subscription.expiry"));
  // The notice fires with the reminder and carries the expiry as its own expiry time.
  EXPECT_EQ(soon.fireAt, reminders[0].fireAt);
  EXPECT_EQ(soon.expireAt, reminders[0].expiresAt);

  // With no profile or status info, the trimmed custom name is used, so the named texts replace
  // the unnamed ones.
  source.customName = QStringLiteral("  Work  ");
  reminders = ExpiryReminders::candidates({source}, calendar);
  EXPECT_EQ(ExpiryReminders::render(reminders[0], texts, calendar).body, QStringLiteral("Work ends on 2025-03-03"));
  const LocalNotice due = ExpiryReminders::render(reminders[1], texts, calendar);
  EXPECT_EQ(due.title, texts.expiredTitle);
  EXPECT_EQ(due.body, QStringLiteral("Work has ended"));
  // The notice id is the reminder id without the "@" key suffix, so a renewed plan reuses the same
  // id.
  EXPECT_EQ(due.id, QStringLiteral("subscription.expiry.A.due"));
}

// An edited custom name wins over the profile title. An added one does not. A blank custom name is
// skipped. Without a profile the remarks title is used. With none of these there is no name.
TEST(ExpiryReminderName, FollowsTheOrderOfNameSources) {
  SubscriptionSource s;
  s.profile = SubscriptionProfile{.title = QStringLiteral("Provider Plan")};
  s.statusInfo = SubscriptionStatusInfo{.remarksTitle = QStringLiteral("Remarks")};
  s.customName = QStringLiteral("Mine");
  s.customNameSource = CustomNameSource::added;
  EXPECT_EQ(ExpiryReminders::notificationName(s), QStringLiteral("Provider Plan"));
  s.customNameSource = CustomNameSource::edited;
  EXPECT_EQ(ExpiryReminders::notificationName(s), QStringLiteral("Mine"));
  s.customName = QStringLiteral(" \n");
  EXPECT_EQ(ExpiryReminders::notificationName(s), QStringLiteral("Provider Plan"));
  s.profile.reset();
  EXPECT_EQ(ExpiryReminders::notificationName(s), QStringLiteral("Remarks"));
  s.statusInfo.reset();
  EXPECT_EQ(ExpiryReminders::notificationName(s), std::nullopt);
}

}  // namespace
}  // namespace movaro
