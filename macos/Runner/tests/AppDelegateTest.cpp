/*
 * Checks AppDelegate against a real MovaroDefaults file in a temporary directory and a
 * TerminationRound driven by a fake scheduler. The tray argument decides whether the launch is
 * hidden. Closing the last window stops the app only when keep-running is stored as false. The
 * system quit and the status item's quit share one round. The settings item calls its two hooks in
 * order.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QTemporaryDir>

#include "AppDelegate.h"
#include "MovaroDefaults.h"
#include "core/async/fake_scheduler.h"

namespace movaro::runner {
namespace {

// The members are declared in this order so that dir, defaults, fake, round and calls are all
// built before delegate receives references to them.
struct Delegate {
  explicit Delegate(QStringList arguments = {}) : delegate(std::move(arguments), defaults, round, hooks()) {}

  AppDelegate::Hooks hooks() {
    return {[this] { calls.append(QStringLiteral("show")); }, [this] { calls.append(QStringLiteral("trayOpen")); }};
  }

  QTemporaryDir dir;
  MovaroDefaults defaults{dir.path() + QStringLiteral("/prefs.json")};
  FakeScheduler fake{Instant::fromMillisSinceEpoch(1767225600000)};
  int stopRequests = 0;
  // The round's stop request only counts, so the tests can read how often a round was started.
  TerminationRound round{fake, {[this](std::function<void()>) { ++stopRequests; }, [] {}}};
  QStringList calls;
  AppDelegate delegate;
};

// Only an argument exactly equal to --tray hides the launch, at any position; look-alike forms
// such as --tray=1 and -tray do not.
TEST(AppDelegate, LaunchedHiddenOnlyWithTheTrayArgumentItself) {
  const struct {
    QStringList arguments;
    bool hidden;
  } cases[] = {
      {{QStringLiteral("movaro")}, false},
      {{QStringLiteral("movaro"), QStringLiteral("--tray")}, true},
      {{QStringLiteral("movaro"), QStringLiteral("movaro://import?url=x"), QStringLiteral("--tray")}, true},
      {{QStringLiteral("movaro"), QStringLiteral("--tray=1")}, false},
      {{QStringLiteral("movaro"), QStringLiteral("-tray")}, false},
  };
  for (const auto& c : cases) {
    Delegate d(c.arguments);
    EXPECT_EQ(d.delegate.launchedHidden(), c.hidden) << c.arguments.join(u' ').toStdString();
  }
}

TEST(AppDelegate, ClosingTheLastWindowEndsTheApplicationOnlyWhenAppSaidSo) {
  Delegate d;
  d.delegate.lastWindowClosed();  // nothing stored: keeps running in the menu bar
  EXPECT_EQ(d.stopRequests, 0);
  ASSERT_TRUE(d.defaults.setKeepRunningOnClose(true));
  d.delegate.lastWindowClosed();
  EXPECT_EQ(d.stopRequests, 0);
  ASSERT_TRUE(d.defaults.setKeepRunningOnClose(false));
  d.delegate.lastWindowClosed();
  EXPECT_EQ(d.stopRequests, 1);  // through the termination round
}

TEST(AppDelegate, TheSystemsQuitJoinsTheTerminationRound) {
  Delegate d;
  QEvent quit(QEvent::Quit);
  EXPECT_TRUE(QCoreApplication::sendEvent(QCoreApplication::instance(), &quit));  // taken, not quit at once
  EXPECT_EQ(d.stopRequests, 1);
  d.delegate.quit();  // the status item's quit while the round runs
  EXPECT_EQ(d.stopRequests, 1);
  EXPECT_EQ(d.round.pendingReplies(), 2);
}

TEST(AppDelegate, SettingsItemShowsTheWindowThenAsksAppForSettings) {
  Delegate d;
  d.delegate.openSettings();
  EXPECT_EQ(d.calls, (QStringList{QStringLiteral("show"), QStringLiteral("trayOpen")}));
}

}  // namespace
}  // namespace movaro::runner
