// A first copy started in this process and a second real `movaro`: the second hands its link over
// and ends with 0; App's side of the first receives the link.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>

#include "Startup.h"
#include "core/async/fake_scheduler.h"
#include "main/app_main.h"
#include "core/async/qt_scheduler.h"
#include "platform/desktop/desktop_shell_set.h"
#include "support/run_until_done.h"

namespace movaro::runner {
namespace {

class SecondCopy : public ::testing::Test {
 protected:
  SecondCopy() {
    environment.insert(QStringLiteral("MOVARO_DEV_ROOT"), root.path());
    environment.insert(QStringLiteral("MOVARO_TOOLS_DIR"), QStringLiteral(MACSIM_DIR));
    environment.insert(QStringLiteral("MACSIM_ROOT"), root.path() + QStringLiteral("/macsim"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (const QString& name : {QStringLiteral("MOVARO_DEV_ROOT"), QStringLiteral("MOVARO_TOOLS_DIR"), QStringLiteral("MACSIM_ROOT")})
      qputenv(name.toUtf8().constData(), environment.value(name).toUtf8());

    Startup::Options options;
    options.arguments = {QStringLiteral("movaro")};
    options.withStatusItem = false;
    options.scheduler = &scheduler;
    options.exit = [](int) {};
    options.hostApp = [this](AppHost host) {
      shellSet = DesktopShellSet::create(host.messenger, scheduler);
      registration = shellSet.links->links([this](const QString& link) { received.append(link); });
      return new QWidget;
    };
    first = std::make_unique<Startup>(std::move(options));
  }
  ~SecondCopy() override {
    registration = Registration();
    shellSet = DesktopShellSet();
    for (const char* name : {"MOVARO_DEV_ROOT", "MOVARO_TOOLS_DIR", "MACSIM_ROOT"}) qunsetenv(name);
  }

  // Runs a second copy to its end while this process serves the first.
  int runSecond(const QStringList& arguments) {
    QProcess second;
    second.setProcessEnvironment(environment);
    second.start(QStringLiteral(MOVARO_PROGRAM), arguments);
    EXPECT_TRUE(second.waitForStarted());
    QElapsedTimer guard;
    guard.start();
    while (second.state() != QProcess::NotRunning && guard.elapsed() < 30000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      second.waitForFinished(10);
    }
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit) << second.readAllStandardError().toStdString();
    return second.exitCode();
  }

  QTemporaryDir root;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  QtScheduler scheduler;
  // Before App's end of the channels: the first copy's window outlives what App made on it.
  std::unique_ptr<Startup> first;
  DesktopShellSet shellSet;
  Registration registration;
  QStringList received;
};

TEST_F(SecondCopy, HandsItsLinkToTheRunningCopyAndEnds) {
  ASSERT_TRUE(first->start());
  // App asks for its launch link once it runs; later links come as they are opened.
  EXPECT_FALSE(test_support::runUntilDone(shellSet.links->takeLaunchUrl()));
  const QString link = QStringLiteral("movaro://import?url=https%3A%2F%2Fsub.example.test%2Fs");
  EXPECT_EQ(runSecond({link}), 0);
  QElapsedTimer guard;
  guard.start();
  while (received.isEmpty() && guard.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(received, QStringList{link});

  // Without a link the second copy still yields and ends on its own.
  EXPECT_EQ(runSecond({}), 0);
  EXPECT_EQ(received, QStringList{link});
}

}  // namespace
}  // namespace movaro::runner
