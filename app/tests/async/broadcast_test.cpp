/*
 * Tests two broadcast kinds. SyncBroadcast calls its listeners inside publish, in the order they
 * started listening. AsyncBroadcast posts each event to the Qt event loop and delivers it when
 * posted events are run. Each listener holds a Registration, and its cancel ends delivery to that
 * listener. The cases pin down the order of delivery when events or listeners change mid-delivery,
 * how listener exceptions are contained or handed back, and what happens when a broadcast is
 * destroyed during delivery or with events still queued.
 */
#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include "core/async/async_broadcast.h"
#include "core/async/sync_broadcast.h"

namespace movaro {
namespace {

TEST(SyncBroadcast, DeliversInsideThePublishingCall) {
  SyncBroadcast<int> stream;
  QStringList log;
  Registration a = stream.listen([&](int v) { log << QStringLiteral("a%1").arg(v); });
  Registration b = stream.listen([&](int v) { log << QStringLiteral("b%1").arg(v); });
  stream.publish(1);
  EXPECT_EQ(log, (QStringList{"a1", "b1"}));
  b.cancel();
  stream.publish(2);
  EXPECT_EQ(log, (QStringList{"a1", "b1", "a2"}));
  EXPECT_EQ(stream.listenerCount(), 1);
}

TEST(SyncBroadcast, EventPublishedDuringDeliveryWaitsForTheCurrentOne) {
  SyncBroadcast<int> stream;
  QStringList log;
  Registration a = stream.listen([&](int v) {
    log << QStringLiteral("a%1").arg(v);
    // The nested publish of 2 is queued until every listener has heard 1, so each listener hears
    // events in the order they were published.
    if (v == 1) stream.publish(2);
  });
  Registration b = stream.listen([&](int v) { log << QStringLiteral("b%1").arg(v); });
  stream.publish(1);
  // b hears 1 before 2, although 2 was published before b heard 1.
  EXPECT_EQ(log, (QStringList{"a1", "b1", "a2", "b2"}));
}

TEST(SyncBroadcast, ListenersChangedDuringDelivery) {
  SyncBroadcast<int> stream;
  QStringList log;
  Registration self, other, added;
  // self cancels both itself and other while hearing 1, so other hears nothing although it was
  // listening when publish(1) began; added, registered mid-delivery, first hears 2.
  self = stream.listen([&](int v) {
    log << QStringLiteral("self%1").arg(v);
    self.cancel();
    other.cancel();
    if (!added.isActive()) added = stream.listen([&](int v) { log << QStringLiteral("added%1").arg(v); });
  });
  other = stream.listen([&](int v) { log << QStringLiteral("other%1").arg(v); });
  stream.publish(1);
  stream.publish(2);
  EXPECT_EQ(log, (QStringList{"self1", "added2"}));
}

TEST(SyncBroadcast, FailingListenerDoesNotStopTheOthers) {
  SyncBroadcast<QString> stream;
  QStringList log;
  Registration bad = stream.listen([](const QString&) { throw std::runtime_error("listener bug"); });
  Registration good = stream.listen([&](const QString& v) { log << v; });
  EXPECT_NO_THROW(stream.publish(QStringLiteral("x")));
  EXPECT_EQ(log, QStringList{"x"});
}

// publishOrThrow still delivers to every listener and then rethrows only the first exception
// caught, the runtime_error from bad; worse's logic_error is not seen.
TEST(SyncBroadcast, PublishOrThrowHandsTheFirstFailureToThePublisher) {
  SyncBroadcast<QString> stream;
  QStringList log;
  Registration bad = stream.listen([](const QString& v) { throw std::runtime_error(v.toStdString()); });
  Registration worse = stream.listen([](const QString&) { throw std::logic_error("second"); });
  Registration good = stream.listen([&](const QString& v) { log << v; });
  try {
    stream.publishOrThrow(QStringLiteral("first"));
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_EQ(log, QStringList{"first"});  // every listener heard it
  bad.cancel();
  worse.cancel();
  EXPECT_NO_THROW(stream.publishOrThrow(QStringLiteral("again")));
  EXPECT_EQ(log, (QStringList{"first", "again"}));
}

TEST(SyncBroadcast, ListenerMayDestroyTheBroadcast) {
  auto stream = std::make_unique<SyncBroadcast<int>>();
  int heard = 0;
  Registration first = stream->listen([&](int) {
    ++heard;
    // The broadcast is destroyed while its own publish is running, yet the test expects the second
    // listener to be called as well.
    stream.reset();
  });
  Registration second = stream->listen([&](int) { ++heard; });
  stream->publish(1);
  EXPECT_EQ(heard, 2);
  first.cancel();  // the broadcast is gone: ending the subscription is harmless
}

TEST(AsyncBroadcast, DeliversLaterFromTheEventLoopInOrder) {
  AsyncBroadcast<int> stream;
  QStringList log;
  Registration a = stream.listen([&](int v) { log << QStringLiteral("a%1").arg(v); });
  Registration gone = stream.listen([&](int v) { log << QStringLiteral("gone%1").arg(v); });
  // Each event is bound to the listeners present at publish time, minus any cancelled before
  // delivery: gone hears nothing, and late, which joins after publish(2) but before the loop runs,
  // hears only 3.
  stream.publish(1);
  stream.publish(2);
  EXPECT_TRUE(log.isEmpty());
  gone.cancel();  // ended before delivery: hears nothing
  Registration late = stream.listen([&](int v) { log << QStringLiteral("late%1").arg(v); });
  // Runs the posted deliveries; nothing is heard before this.
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(log, (QStringList{"a1", "a2"}));

  stream.publish(3);
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(log, (QStringList{"a1", "a2", "a3", "late3"}));
}

TEST(AsyncBroadcast, EventsQueuedWhenTheBroadcastGoesAreDropped) {
  QStringList log;
  Registration a;
  {
    AsyncBroadcast<int> stream;
    // The registration outlives the broadcast, and the delivery of 1 posted before the scope ends
    // reaches no one.
    a = stream.listen([&](int v) { log << QString::number(v); });
    stream.publish(1);
  }
  QCoreApplication::sendPostedEvents();
  EXPECT_TRUE(log.isEmpty());
}

}  // namespace
}  // namespace movaro
