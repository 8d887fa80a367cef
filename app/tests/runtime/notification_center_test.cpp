/*
 * Drives NotificationCenter against fakes: a FakeScheduler for virtual time, a FakeLocalNotifier
 * that records what is shown, scheduled and cleared, an in-memory key-value store and a recording
 * log. The tunnel-alert tests run twice through TestWithParam, once with the platform posting its
 * own alerts and once with the centre posting them through show. The reminder tests split two
 * ways. In one, the notifier schedules the whole list itself. In the other, the centre times each
 * reminder on the scheduler and records its progress in a ledger under kLedgerKey. Most tests
 * start with an update carrying enabled and texts, and the tests without one check that nothing
 * goes out.
 */
#include <gtest/gtest.h>

#include "core/async/fake_scheduler.h"
#include "core/runtime/expiry_reminders.h"
#include "core/runtime/notification_center.h"
#include "storage/recording_log.h"
#include "support/fake_local_notifier.h"
#include "support/memory_key_value_store.h"

namespace movaro {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using test_support::FakeLocalNotifier;
using test_support::MemoryKeyValueStore;
using testing_fakes::RecordingLog;

// Dereferences the parsed optional directly, so it is only for the well-formed literals these
// tests pass.
Instant utc(const char* iso) { return *Instant::fromIsoString(QString::fromLatin1(iso)); }

// Short fixed texts with {name} and {date} placeholders, so assertions can match rendered bodies
// exactly: with the name Home, "{name} ends {date}" renders as "Home ends" followed by the expiry
// day. The Unnamed variants are what a source without a custom name gets.
NotificationTexts texts() {
  NotificationTexts t;
  t.expirySoonTitle = QStringLiteral("soon");
  t.expirySoonBody = QStringLiteral("{name} ends {date}");
  t.expirySoonBodyUnnamed = QStringLiteral("ends {date}");
  t.expiredTitle = QStringLiteral("ended");
  t.expiredBody = QStringLiteral("{name} ended");
  t.expiredBodyUnnamed = QStringLiteral("ended");
  t.tunnelDownTitle = QStringLiteral("down");
  t.tunnelDownBody = QStringLiteral("tunnel is down");
  t.reconnectPausedTitle = QStringLiteral("paused");
  t.reconnectPausedBody = QStringLiteral("reconnect paused");
  return t;
}

// One source S1 whose user info carries only an expiry. customName is set only for a non-empty
// name, so the default argument exercises the Unnamed texts. Reminder ids are built from this id,
// as in subscription.expiry.S1.soon.
SubscriptionSource expiring(const char* iso, const QString& name = {}) {
  SubscriptionSource s;
  s.id = QStringLiteral("S1");
  s.url = QStringLiteral("https://sub.example.test/s1");
  s.userInfo = SubscriptionUserInfo{.expire = utc(iso)};
  if (!name.isEmpty()) s.customName = name;
  return s;
}

// Runs every TEST_P below once per notifier mode. The parameter is copied into postsAlerts before
// the centre sees any incident.
class NotificationCenterTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter: whether the platform posts the tunnel alerts itself.
  NotificationCenterTest() { notifier.postsAlerts = GetParam(); }

  // Passes an empty source list so no expiry reminders mix with the tunnel alerts under test.
  void enable() { centre->update({.enabled = true, .sources = QList<SubscriptionSource>{}, .texts = texts()}); }
  QStringList warnings() const { return log.messages(LogLevel::warn); }
  QStringList infos() const { return log.messages(LogLevel::info); }

  FakeScheduler scheduler{utc("2025-01-01T00:00:00Z")};
  FakeLocalNotifier notifier;
  MemoryKeyValueStore store;
  RecordingLog log;
  // Members are built in declaration order, so the centre, declared last, gets its four
  // dependencies already constructed.
  std::unique_ptr<NotificationCenter> centre = std::make_unique<NotificationCenter>(notifier, store, log, scheduler);
};

// A drop that recovers after 89 s posts nothing. A drop left unanswered for 90 s posts exactly one
// alert in centre mode and none in platform mode, and the matching up incident withdraws it once.
TEST_P(NotificationCenterTest, ADropUnansweredForNinetySecondsPostsTunnelDownOnce) {
  enable();
  centre->onIncident(TunnelDroppedIncident{});
  // One second short of the 90 s wait, so the up incident still cancels the pending alert and five
  // further minutes bring nothing.
  scheduler.advance(seconds(89));
  centre->onIncident(TunnelCameUpIncident{});
  scheduler.advance(minutes(5));
  EXPECT_TRUE(notifier.shown.isEmpty());

  centre->onIncident(TunnelDroppedIncident{});
  scheduler.advance(seconds(90));
  if (notifier.postsAlerts) {
    // The platform posts its own; the centre never adds a second one.
    EXPECT_TRUE(notifier.shown.isEmpty());
    // In platform mode the drop leaves no timer behind at all.
    EXPECT_EQ(scheduler.pendingTimerCount(), 0);
    return;
  }
  ASSERT_EQ(notifier.shown.size(), 1);
  EXPECT_EQ(notifier.shown[0].id, QStringLiteral("tunnel.alert"));
  EXPECT_EQ(notifier.shown[0].group, QStringLiteral("tunnel.alert"));
  EXPECT_EQ(notifier.shown[0].title, QStringLiteral("down"));
  // An unset fireAt means shown at once, not scheduled for later.
  EXPECT_FALSE(notifier.shown[0].fireAt);
  EXPECT_TRUE(infos().contains(QStringLiteral("post T1 (tunnel down)")));
  // An hour on there is still one alert: the wait fires once per drop, not repeatedly.
  scheduler.advance(hours(1));
  EXPECT_EQ(notifier.shown.size(), 1);

  // Coming back up withdraws the alert the centre posted.
  const int clears = notifier.clearCalls;
  centre->onIncident(TunnelCameUpIncident{});
  EXPECT_EQ(notifier.clearCalls, clears + 1);
  // A second up finds nothing posted, so clearCalls stays at one more than before.
  centre->onIncident(TunnelCameUpIncident{});
  EXPECT_EQ(notifier.clearCalls, clears + 1);
}

// Only where the centre posts the tunnel alerts itself.
class CentrePostedAlertsTest : public NotificationCenterTest {};

// Runs only with the centre posting (false), since the front-window check and the withdrawal on
// activation apply to alerts the centre posts itself.
TEST_P(CentrePostedAlertsTest, TunnelDownIsSkippedWhileTheWindowIsInFront) {
  enable();
  // With the window in front the 90 s timer still runs out, but the centre logs the skip instead
  // of showing anything.
  centre->setActive(true);
  centre->onIncident(TunnelDroppedIncident{});
  scheduler.advance(seconds(90));
  EXPECT_TRUE(notifier.shown.isEmpty());
  EXPECT_TRUE(infos().contains(QStringLiteral("T1 skipped: app is in front")));

  // Posted while inactive, withdrawn when the window comes to the front.
  centre->setActive(false);
  centre->onIncident(TunnelDroppedIncident{});
  scheduler.advance(seconds(90));
  ASSERT_EQ(notifier.shown.size(), 1);
  const int clears = notifier.clearCalls;
  // Activation withdraws the alert posted while inactive, with one clear call.
  centre->setActive(true);
  EXPECT_EQ(notifier.clearCalls, clears + 1);
}

// Activation right after the drop cancels the 90 s timer, and going inactive again does not
// restart it. Three minutes on, nothing is shown and no timer is left.
TEST_P(NotificationCenterTest, ActivationCancelsAPendingTunnelDownAlert) {
  enable();
  centre->onIncident(TunnelDroppedIncident{});
  centre->setActive(true);
  centre->setActive(false);
  scheduler.advance(minutes(3));
  EXPECT_TRUE(notifier.shown.isEmpty());
  EXPECT_EQ(scheduler.pendingTimerCount(), 0);
}

TEST_P(NotificationCenterTest, ReconnectPausedPostsTheSecondAlert) {
  enable();
  centre->onIncident(TunnelDroppedIncident{});
  // The paused incident cancels the pending tunnel-down timer and posts the second alert. In
  // platform mode it goes through postReconnectPaused, and in centre mode through show with the
  // paused texts.
  centre->onIncident(ReconnectPausedIncident{});
  scheduler.advance(minutes(3));  // the tunnel-down timer was cancelled
  if (notifier.postsAlerts) {
    EXPECT_TRUE(notifier.shown.isEmpty());
    EXPECT_EQ(notifier.reconnectPausedCalls, 1);
    EXPECT_TRUE(infos().contains(QStringLiteral("reconnect paused → native posts T2")));
  } else {
    ASSERT_EQ(notifier.shown.size(), 1);
    EXPECT_EQ(notifier.shown[0].title, QStringLiteral("paused"));
    EXPECT_EQ(notifier.shown[0].body, QStringLiteral("reconnect paused"));
    EXPECT_EQ(notifier.reconnectPausedCalls, 0);
  }
}

TEST_P(NotificationCenterTest, NothingIsPostedWhileDisabled) {
  // Only texts are given and enabled is never set true, so neither the drop nor the paused
  // incident reaches the notifier.
  centre->update({.texts = texts()});
  centre->onIncident(TunnelDroppedIncident{});
  centre->onIncident(ReconnectPausedIncident{});
  scheduler.advance(minutes(3));
  EXPECT_TRUE(notifier.shown.isEmpty());
  EXPECT_EQ(notifier.reconnectPausedCalls, 0);
}

TEST_P(NotificationCenterTest, AppOpenedAndSwitchingOffWithdrawAlertsWithForce) {
  // appOpened clears tunnel alerts even before the centre was ever enabled. Switching off after
  // enable clears again, the second call.
  centre->appOpened();
  EXPECT_EQ(notifier.clearCalls, 1);
  enable();
  centre->update({.enabled = false});
  EXPECT_EQ(notifier.clearCalls, 2);
  EXPECT_TRUE(infos().contains(QStringLiteral("switched off: withdraw reminders and tunnel alerts")));
}

TEST_P(NotificationCenterTest, FailedNotifierCallsAreLoggedByTypeName) {
  enable();
  // failNext names the notifier calls to refuse. The warning names the refused call, or in centre
  // mode the show of the tunnel alert, followed by the error type.
  notifier.failNext = {QStringLiteral("clearTunnelAlerts"), QStringLiteral("postReconnectPaused"),
                       QStringLiteral("show")};
  centre->appOpened();
  centre->onIncident(ReconnectPausedIncident{});
  const QString expected = notifier.postsAlerts ? QStringLiteral("postReconnectPaused failed: NotifierRefused")
                                                : QStringLiteral("show tunnel alert failed: NotifierRefused");
  EXPECT_TRUE(warnings().contains(QStringLiteral("clearTunnelAlerts failed: NotifierRefused"))) << warnings().join('\n').toStdString();
  EXPECT_TRUE(warnings().contains(expected)) << warnings().join('\n').toStdString();
  // Every line the centre logs, warnings and infos alike, carries the notify tag.
  for (const auto& line : log.lines) EXPECT_EQ(line.tag, QStringLiteral("notify"));
}

// Names the instantiations Centre and Platform after the parameter.
INSTANTIATE_TEST_SUITE_P(AlertsPostedBy, NotificationCenterTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Platform" : "Centre"; });
INSTANTIATE_TEST_SUITE_P(AlertsPostedBy, CentrePostedAlertsTest, ::testing::Values(false));

class ScheduledRemindersTest : public ::testing::Test {
 protected:
  // With schedules set, the notifier takes the whole reminder list and the centre keeps no ledger,
  // as the empty store writes at the end show.
  ScheduledRemindersTest() { notifier.schedules = true; }
  FakeScheduler scheduler{utc("2025-01-01T00:00:00Z")};
  FakeLocalNotifier notifier;
  MemoryKeyValueStore store;
  RecordingLog log;
  NotificationCenter centre{notifier, store, log, scheduler};
};

TEST_F(ScheduledRemindersTest, HandsTheWholeListOverOnlyWhenItChanges) {
  centre.update({.enabled = true, .sources = QList{expiring("2025-02-01T12:00:00Z", QStringLiteral("Home"))}});
  EXPECT_TRUE(notifier.scheduled.isEmpty()) << "nothing is scheduled without texts";

  // An update with only texts keeps the earlier enabled flag and sources. The list of two
  // reminders, soon and then the one at the expiry, goes out for the first time.
  centre.update({.texts = texts()});
  ASSERT_EQ(notifier.scheduled.size(), 1);
  ASSERT_EQ(notifier.scheduled[0].size(), 2);
  EXPECT_EQ(notifier.scheduled[0][0].id, QStringLiteral("subscription.expiry.S1.soon"));
  EXPECT_EQ(notifier.scheduled[0][0].body, QStringLiteral("Home ends 2025-02-01"));
  EXPECT_TRUE(log.messages(LogLevel::info).contains(QStringLiteral("reminders: 2 scheduled")));

  // Handing over the same source again and activating the window leave the list unchanged, so
  // nothing is sent a second time.
  centre.update({.sources = QList{expiring("2025-02-01T12:00:00Z", QStringLiteral("Home"))}});
  centre.setActive(true);
  EXPECT_EQ(notifier.scheduled.size(), 1);

  // A new name changes the texts, so the list goes out again.
  centre.update({.sources = QList{expiring("2025-02-01T12:00:00Z", QStringLiteral("Office"))}});
  ASSERT_EQ(notifier.scheduled.size(), 2);
  // The second entry renders expiredBody with the new name.
  EXPECT_EQ(notifier.scheduled[1][1].body, QStringLiteral("Office ended"));

  // Switching off schedules the empty list, which withdraws them.
  centre.update({.enabled = false});
  // Switching off sends an empty list as the third hand-over.
  ASSERT_EQ(notifier.scheduled.size(), 3);
  EXPECT_TRUE(notifier.scheduled[2].isEmpty());
  EXPECT_TRUE(store.writes.isEmpty());
}

// A refused hand-over counts as not sent. The next update, even with no changes, sends the same
// list again, and a third update finds it delivered and sends nothing.
TEST_F(ScheduledRemindersTest, AFailedHandOverIsSentAgainAtTheNextSync) {
  notifier.failNext = {QStringLiteral("scheduleReminders")};
  centre.update({.enabled = true, .sources = QList{expiring("2025-02-01T12:00:00Z")}, .texts = texts()});
  EXPECT_TRUE(log.messages(LogLevel::warn).contains(QStringLiteral("scheduleReminders failed: NotifierRefused")));
  centre.update({});
  ASSERT_EQ(notifier.scheduled.size(), 2);
  EXPECT_EQ(notifier.scheduled[0], notifier.scheduled[1]);
  centre.update({});
  EXPECT_EQ(notifier.scheduled.size(), 2);
}

class InProcessRemindersTest : public ::testing::Test {
 protected:
  // Reads the raw stored ledger text, which is nullopt once the key is removed.
  std::optional<QString> ledgerText() const { return store.getString(QString::fromLatin1(NotificationCenter::kLedgerKey)); }

  FakeScheduler scheduler{utc("2025-01-01T00:00:00Z")};
  FakeLocalNotifier notifier;
  MemoryKeyValueStore store;
  RecordingLog log;
  // The notifier's schedules flag is not set here, so the centre times each reminder on the fake
  // scheduler and records planned and delivered entries in the ledger.
  std::unique_ptr<NotificationCenter> centre = std::make_unique<NotificationCenter>(notifier, store, log, scheduler);
};

TEST_F(InProcessRemindersTest, StepsOnTheLoopAndRemembersWhatItPosted) {
  centre->update({.enabled = true, .sources = QList{expiring("2025-01-05T12:00:00Z")}, .texts = texts()});
  ASSERT_TRUE(ledgerText());
  // Two planned entries: soon and due.
  EXPECT_EQ(ReminderLedger::decode(ledgerText()).planned.size(), 2);
  // The wake-up is never more than a minute away, so a changed clock is noticed soon.
  EXPECT_EQ(scheduler.timeUntilNextTimer(), std::chrono::microseconds(seconds(60)));

  // Stops one second short of the soon reminder's time, where nothing has been shown yet. The next
  // 61 s carry the clock past that time and through the following one-minute wake-up, which posts
  // it.
  scheduler.advance(utc("2025-01-02T10:00:00Z") - scheduler.now() - seconds(1));
  EXPECT_TRUE(notifier.shown.isEmpty());
  scheduler.advance(seconds(61));
  ASSERT_EQ(notifier.shown.size(), 1);
  EXPECT_EQ(notifier.shown[0].id, QStringLiteral("subscription.expiry.S1.soon"));
  EXPECT_EQ(notifier.shown[0].body, QStringLiteral("ends 2025-01-05"));
  EXPECT_TRUE(log.messages(LogLevel::info).contains(QStringLiteral("reminder due: soon")));

  // A restart before the end: the new centre posts "due" once, and nothing twice.
  centre = std::make_unique<NotificationCenter>(notifier, store, log, scheduler);
  // The fresh centre reads the ledger written by the first one, so soon, already marked delivered,
  // is not shown again.
  centre->update({.enabled = true, .sources = QList{expiring("2025-01-05T12:00:00Z")}, .texts = texts()});
  // Eighty hours pass the expiry, so due is posted, both entries are delivered and no wake-up
  // timer remains.
  scheduler.advance(hours(80));
  ASSERT_EQ(notifier.shown.size(), 2);
  EXPECT_EQ(notifier.shown[1].id, QStringLiteral("subscription.expiry.S1.due"));
  EXPECT_EQ(scheduler.pendingTimerCount(), 0);
  EXPECT_EQ(ReminderLedger::decode(ledgerText()).delivered.size(), 2);
}

TEST_F(InProcessRemindersTest, ARestartAfterTheEndMarksWithoutPosting) {
  centre->update({.enabled = true, .sources = QList{expiring("2025-01-05T12:00:00Z")}, .texts = texts()});
  // Destroying the centre leaves no timer running, so six days pass with nothing posted. The new
  // centre finds both reminders past and marks them delivered without showing either.
  centre.reset();
  scheduler.advance(hours(24 * 6));
  EXPECT_EQ(scheduler.pendingTimerCount(), 0);
  centre = std::make_unique<NotificationCenter>(notifier, store, log, scheduler);
  centre->update({.enabled = true, .sources = QList{expiring("2025-01-05T12:00:00Z")}, .texts = texts()});
  EXPECT_TRUE(notifier.shown.isEmpty());
  EXPECT_EQ(ReminderLedger::decode(ledgerText()).delivered.size(), 2);
}

TEST_F(InProcessRemindersTest, SwitchingOffRemovesTheLedgerAndStopsStepping) {
  centre->update({.enabled = true, .sources = QList{expiring("2025-01-05T12:00:00Z")}, .texts = texts()});
  ASSERT_TRUE(ledgerText());
  centre->update({.enabled = false});
  EXPECT_FALSE(ledgerText());
  // The store's write log ends with the removal of the ledger key.
  EXPECT_EQ(store.writes.last(), QStringLiteral("remove movaro.notifications.reminderLedger"));
  EXPECT_EQ(scheduler.pendingTimerCount(), 0);
  scheduler.advance(hours(24 * 6));
  EXPECT_TRUE(notifier.shown.isEmpty());
}

TEST_F(InProcessRemindersTest, NothingIsSteppedWithoutTexts) {
  // A ledger that is not JSON. Without texts, the centre neither rewrites it nor starts a timer.
  store.values[QString::fromLatin1(NotificationCenter::kLedgerKey)] = QStringLiteral("not json");
  centre->update({.enabled = true, .sources = QList{expiring("2025-01-05T12:00:00Z")}});
  EXPECT_TRUE(store.writes.isEmpty());
  EXPECT_EQ(scheduler.pendingTimerCount(), 0);
  // An unreadable ledger counts as empty and is replaced.
  centre->update({.texts = texts()});
  EXPECT_EQ(ReminderLedger::decode(ledgerText()).planned.size(), 2);
}

}  // namespace
}  // namespace movaro
