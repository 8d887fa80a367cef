/*
 * Tests detach, which starts a coroutine task without awaiting it and passes any exception
 * escaping the task to a sink, a Qt warning by default. FakeScheduler stands in for real time, so
 * advancing it resumes suspended tasks.
 */
#include "core/async/detach.h"

#include <stdexcept>

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <gtest/gtest.h>

#include "core/async/fake_scheduler.h"

using namespace std::chrono_literals;

namespace movaro {
namespace {

QCoro::Task<int> failLater(Scheduler& s, QStringList& log) {
  log << "started";
  co_await s.delay(1s);
  log << "failing";
  throw std::runtime_error("boom after a second");
}

QCoro::Task<> failAtOnce() {
  // An int has no what(), so the default sink must describe it as an unknown failure.
  throw 17;  // not a std::exception
  co_return;
}

QStringList gWarnings;
void captureWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtWarningMsg) gWarnings << message;
}

TEST(Detach, EscapingFailureReachesTheSinkAndWorkGoesOn) {
  FakeScheduler fake;
  QStringList log;
  QStringList reported;
  detach(failLater(fake, log), [&](std::exception_ptr e) { reported << describeException(e); });
  EXPECT_EQ(log, QStringList{"started"});  // the frame lives on after detach() returned

  fake.advance(1s);
  EXPECT_EQ(log, (QStringList{"started", "failing"}));
  EXPECT_EQ(reported, QStringList{"boom after a second"});

  // The process (and the scheduler) go on as before.
  int fired = 0;
  Timer timer = fake.singleShot(1s, [&] { ++fired; });
  fake.advance(1s);
  EXPECT_EQ(fired, 1);
}

TEST(Detach, DefaultSinkIsAWarning) {
  gWarnings.clear();
  auto previous = qInstallMessageHandler(captureWarnings);
  detach(failAtOnce());
  qInstallMessageHandler(previous);
  ASSERT_EQ(gWarnings.size(), 1);
  EXPECT_TRUE(gWarnings.front().contains(QStringLiteral("unknown failure"))) << gWarnings.front().toStdString();
}

TEST(Detach, ThrowingSinkIsIgnored) {
  // An exception thrown by the sink itself does not escape detach.
  EXPECT_NO_THROW(detach(failAtOnce(), [](std::exception_ptr) { throw std::logic_error("sink"); }));
}

TEST(Detach, SuccessReportsNothing) {
  FakeScheduler fake;
  int reports = 0;
  auto work = [](Scheduler& s) -> QCoro::Task<QString> {
    co_await s.delay(5s);
    co_return QStringLiteral("fine");
  };
  detach(work(fake), [&](std::exception_ptr) { ++reports; });
  fake.advance(5s);
  EXPECT_EQ(reports, 0);
  // The finished task leaves no timer behind in the scheduler.
  EXPECT_EQ(fake.pendingTimerCount(), 0);
}

}  // namespace
}  // namespace movaro
