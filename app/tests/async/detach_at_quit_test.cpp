// Runs without an application object of the test runner's: each case makes its own and ends it,
// as the program does at quit.
#include <memory>
#include <stdexcept>

#include <QCoreApplication>
#include <QStringList>
#include <QtGlobal>
#include <gtest/gtest.h>

#include "core/async/detach.h"
#include "core/async/shared_future.h"

namespace movaro {
namespace {

QStringList gWarnings;
void captureWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtWarningMsg) gWarnings << message;
}

QCoro::Task<> awaitResult(SharedFuture<int> result) { co_await result; }

// Fails with a failure of its own once the result it waits for is gone.
QCoro::Task<> failWhenAbandoned(SharedFuture<int> result) {
  try {
    co_await result;
  } catch (const BrokenPromise&) {
  }
  throw std::runtime_error("a real failure");
}

// A result whose setting is queued to the application's loop, as a sheet's closing is, while
// a detached task waits for it; the application then ends without running its loop again.
TEST(DetachAtQuit, OnlyTheAbandonedResultOfAnEndingApplicationGoesUnreported) {
  struct Case {
    const char* name;
    bool failsItself;
    QStringList warnings;
  };
  const Case cases[] = {
      {"abandoned as the application ends", false, {}},
      {"a failure of its own as the application ends", true,
       {QStringLiteral("detached task failed: a real failure")}},
  };
  for (const Case& c : cases) {
    gWarnings.clear();
    const auto previous = qInstallMessageHandler(captureWarnings);
    int argc = 1;
    char name[] = "detach_at_quit_test";
    char* argv[] = {name, nullptr};
    auto app = std::make_unique<QCoreApplication>(argc, argv);
    auto completer = std::make_shared<Completer<int>>();
    detach(c.failsItself ? failWhenAbandoned(completer->future()) : awaitResult(completer->future()));
    QMetaObject::invokeMethod(app.get(), [completer] { completer->complete(1); }, Qt::QueuedConnection);
    completer.reset();
    app.reset();
    qInstallMessageHandler(previous);
    EXPECT_EQ(gWarnings, c.warnings) << c.name;
  }
}

// While the application runs, a result abandoned is a fault and is reported.
TEST(DetachAtQuit, AResultAbandonedWhileTheApplicationRunsIsReported) {
  gWarnings.clear();
  const auto previous = qInstallMessageHandler(captureWarnings);
  int argc = 1;
  char name[] = "detach_at_quit_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  {
    Completer<int> completer;
    detach(awaitResult(completer.future()));
  }
  qInstallMessageHandler(previous);
  EXPECT_EQ(gWarnings, QStringList{QStringLiteral("detached task failed: the result was abandoned before it was set")});
}

}  // namespace
}  // namespace movaro
