/*
 * Tests CancelToken, a one-shot cancellation signal whose copies compare equal and share state.
 * Its cancel wakes coroutines suspended in whenCancelled and runs onCancelled callbacks exactly
 * once. Waiters and callbacks added after cancellation complete at once.
 */
#include "core/async/cancel_token.h"

#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include "core/async/detach.h"

namespace movaro {
namespace {

// The token is taken by value, which the WaiterOutlivesTheCallersToken case relies on once the
// caller's copy is gone.
QCoro::Task<> recordWhenCancelled(CancelToken token, QStringList& log, QString name) {
  co_await token.whenCancelled();
  log << name;
}

TEST(CancelToken, CancelTwiceCompletesOnce) {
  CancelToken token;
  QStringList log;
  detach(recordWhenCancelled(token, log, QStringLiteral("a")));
  detach(recordWhenCancelled(token, log, QStringLiteral("b")));
  int calls = 0;
  Registration registration = token.onCancelled([&] { ++calls; });
  EXPECT_FALSE(token.isCancelled());
  EXPECT_TRUE(log.isEmpty());

  token.cancel();
  // A second cancel is a no-op: no waiter or callback runs again.
  EXPECT_NO_THROW(token.cancel());

  EXPECT_TRUE(token.isCancelled());
  EXPECT_EQ(log, (QStringList{"a", "b"}));
  EXPECT_EQ(calls, 1);
}

TEST(CancelToken, CopiesShareTheSignal) {
  CancelToken token;
  const CancelToken copy = token;
  EXPECT_EQ(copy, token);
  // A default-constructed token has its own state, so it is not equal to token.
  EXPECT_FALSE(CancelToken() == token);
  copy.cancel();
  EXPECT_TRUE(token.isCancelled());
}

TEST(CancelToken, WhenCancelledAfterCancelCompletesAtOnce) {
  CancelToken token;
  token.cancel();
  QStringList log;
  detach(recordWhenCancelled(token, log, QStringLiteral("late")));
  EXPECT_EQ(log, QStringList{"late"});

  int calls = 0;
  // On a token that is already cancelled, the callback runs during onCancelled itself.
  Registration registration = token.onCancelled([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(CancelToken, WaiterOutlivesTheCallersToken) {
  QStringList log;
  CancelToken keeper;
  {
    CancelToken local = keeper;
    detach(recordWhenCancelled(local, log, QStringLiteral("done")));
  }
  keeper.cancel();
  EXPECT_EQ(log, QStringList{"done"});
}

TEST(CancelToken, EndedRegistrationsAreNotCalled) {
  CancelToken token;
  QStringList log;
  Registration later;
  // The first callback ends a later one while cancel() is delivering.
  Registration first = token.onCancelled([&] {
    log << "first";
    later.cancel();
  });
  Registration second = token.onCancelled([&] { log << "second"; });
  later = token.onCancelled([&] { log << "later"; });
  // Neither later, ended during delivery, nor dropped, ended before it, runs; second still runs
  // after first.
  Registration dropped = token.onCancelled([&] { log << "dropped"; });
  dropped.cancel();

  token.cancel();
  EXPECT_EQ(log, (QStringList{"first", "second"}));
}

}  // namespace
}  // namespace movaro
