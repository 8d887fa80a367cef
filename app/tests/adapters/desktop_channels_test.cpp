/*
 * Checks the desktop tray and notification adapters against a scripted native peer on the far end
 * of a messenger pair. Each fixture first scripts the good answer from a wire table for every
 * method, and tests then swap in bad, garbage or never-arriving answers for single methods. Calls
 * from the app side reach their result through run, which drives the fake scheduler. drainEvents
 * delivers queued channel messages without moving virtual time, so timer-driven resends only
 * appear after fake.advance. Calls from the native side go through peer.callApp, and the peer
 * keeps the answers it got in responses.
 */
#include <gtest/gtest.h>

#include "adapter_fixture.h"
#include "core/async/shared_future.h"
#include "platform/desktop/desktop_bridge.h"
#include "platform/desktop/desktop_local_notifier.h"
#include "platform/desktop/desktop_shell_set.h"
#include "platform/desktop/desktop_wire.h"
#include "printers.h"

namespace movaro {
namespace {

using channels::Value;
using test_support::PeerAnswer;
using test_support::runUntilDone;

// Builds a QString from UTF-8 so that the Chinese literals below compare as the intended
// characters.
QString t(const char* text) {
  return QString::fromUtf8(text);
}

// Each test gets a fresh pair, clock, peer and shell set, so scripts and call counts never carry
// over between tests.
class TrayTest : public ::testing::Test {
 protected:
  // Every tray method starts with its good answer from the wire table; tests override single
  // methods through answer.
  TrayTest() { test_support::scriptGood(peer, test_support::trayWireTable()); }
  template <typename T>
  T run(QCoro::Task<T> task) {
    // Runs the task to its result under the fake scheduler; a failure the task raises reaches the
    // caller, which the EXPECT_THROW checks below depend on.
    return runUntilDone(std::move(task), fake);
  }
  void answer(const std::string& method, PeerAnswer a) { peer.script("bridge/tray", method, std::move(a)); }
  // Counts the calls of one method the peer has received so far in the whole test, not since the
  // last check.
  std::size_t sent(const std::string& method) { return peer.callsOf(method).size(); }

  // Members are built in declaration order: the peer and the shell set each take one end of pair,
  // and the set also needs fake, so these must stay declared before peer and set.
  channels::MessengerPair pair;
  FakeScheduler fake;
  test_support::ScriptedPeer peer{pair.native(), {"bridge/tray"}};
  DesktopShellSet set = DesktopShellSet::create(pair.app(), fake);
};

TEST_F(TrayTest, TheModelIsSentOnceThenEveryTwoSeconds) {
  const TrayModel running{TrayConnStatus::running, true, t("Tokyo 1")};
  set.shell->pushTray(running);
  set.shell->pushTray(running);
  test_support::drainEvents();
  // Two pushes before the loop runs produce a single send.
  ASSERT_EQ(sent("model"), 1u);
  EXPECT_EQ(peer.callsOf("model")[0].call.arguments, test_support::trayWireTable()[0].arguments);
  // The resend is due at 2000 ms, so at 1999 ms nothing new has gone out.
  fake.advance(std::chrono::milliseconds(1999));
  test_support::drainEvents();
  EXPECT_EQ(sent("model"), 1u);
  fake.advance(std::chrono::milliseconds(1));
  test_support::drainEvents();
  EXPECT_EQ(sent("model"), 2u);
  fake.advance(std::chrono::seconds(1));
  // Pushed at 3000 ms, a different model goes out at once, and its resend falls at 5000 ms rather
  // than 4000 ms: the two-second period restarts from each push.
  set.shell->pushTray(TrayModel{TrayConnStatus::stopping, false, QString()});
  test_support::drainEvents();
  EXPECT_EQ(sent("model"), 3u);
  EXPECT_EQ(peer.callsOf("model").back().call.arguments["connStatus"], "stopping");
  fake.advance(std::chrono::milliseconds(1999));
  test_support::drainEvents();
  EXPECT_EQ(sent("model"), 3u);
  fake.advance(std::chrono::milliseconds(1));
  test_support::drainEvents();
  EXPECT_EQ(sent("model"), 4u);
  // The native side's answer does not matter to a push.
  answer("model", PeerAnswer::garbage());
  // The periodic resend still goes out after a garbage answer, making 5 sends.
  fake.advance(std::chrono::seconds(2));
  test_support::drainEvents();
  EXPECT_EQ(sent("model"), 5u);
}

// The labels travel as one flat map whose key order is checked: the fixed labels come first,
// starting with connect, and each menu entry follows as a key such as menu.about carrying its
// text.
TEST_F(TrayTest, LabelsCarryTheMainMenuEntries) {
  TrayLabels labels;
  labels.connect = t("连接");
  labels.helperInstallPrompt = t("安装小助手");
  labels.menu = {{t("about"), t("关于沐岚")}, {t("quit"), t("退出")}};
  set.shell->pushTrayLabels(labels);
  test_support::drainEvents();
  const Value wire = peer.callsOf("labels").at(0).call.arguments;
  std::vector<std::string> keys;
  for (const auto& [key, value] : wire.items()) keys.push_back(key);
  // With two menu entries there are 18 keys, helperInstallPrompt at index 15 and menu.about right
  // after it.
  EXPECT_EQ(keys.size(), 18u);
  EXPECT_EQ(keys.front(), "connect");
  EXPECT_EQ(keys[15], "helperInstallPrompt");
  EXPECT_EQ(keys[16], "menu.about");
  EXPECT_EQ(wire["menu.about"], "关于沐岚");
  EXPECT_EQ(wire["connect"], "连接");
}

// With the good answers each query returns its value; afterwards a malformed answer falls back to
// false or none, and some methods raise on channel failures.
TEST_F(TrayTest, QueriesReadTheirAnswersLeniently) {
  EXPECT_TRUE(run(set.shell->launchedHidden()));
  EXPECT_TRUE(run(set.shell->autoStartGet()));
  EXPECT_TRUE(run(set.shell->autoStartSet(true)));
  EXPECT_EQ(peer.callsOf("autoStartSet").back().call.arguments, (Value{{"on", true}}));
  run(set.shell->setCloseBehavior(false));
  EXPECT_EQ(peer.callsOf("closeBehavior").back().call.arguments, (Value{{"keepRunning", false}}));
  EXPECT_EQ(run(set.links->takeLaunchUrl()), t("movaro://import?url=https%3A%2F%2Fsub.example%2Fa"));
  EXPECT_TRUE(run(set.quit->request()));

  // A 1 is not read as true: launchedHidden needs a real boolean.
  answer("launchInfo", PeerAnswer::ok(Value{{"hidden", 1}}));
  EXPECT_FALSE(run(set.shell->launchedHidden()));
  for (const PeerAnswer& bad : test_support::badAnswers()) {
    SCOPED_TRACE(bad.describe());
    for (const char* method :
         {"launchInfo", "takeLaunchUrl", "quitApp", "autoStartGet", "autoStartSet", "closeBehavior"}) {
      answer(method, bad);
    }
    EXPECT_FALSE(run(set.shell->launchedHidden()));
    // A successful string answer is a usable URL in itself, so takeLaunchUrl is only checked
    // against the other bad answers.
    if (!(bad.kind == PeerAnswer::Kind::success && bad.value.is_string())) {
      EXPECT_EQ(run(set.links->takeLaunchUrl()), std::nullopt);
    }
    EXPECT_FALSE(run(set.quit->request()));
    // launchedHidden, takeLaunchUrl and the quit request fall back on every bad answer; the three
    // below fall back only on a malformed success and raise MovaroFailure when the channel call
    // itself fails.
    if (bad.kind == PeerAnswer::Kind::success) {
      EXPECT_FALSE(run(set.shell->autoStartGet()));
      EXPECT_FALSE(run(set.shell->autoStartSet(true)));
      EXPECT_NO_THROW(run(set.shell->setCloseBehavior(true)));
    } else {
      // These three hand channel failures on.
      EXPECT_THROW(run(set.shell->autoStartGet()), MovaroFailure);
      EXPECT_THROW(run(set.shell->autoStartSet(true)), MovaroFailure);
      EXPECT_THROW(run(set.shell->setCloseBehavior(true)), MovaroFailure);
    }
  }
  // An empty URL string counts as no launch URL.
  answer("takeLaunchUrl", PeerAnswer::ok(""));
  EXPECT_EQ(run(set.links->takeLaunchUrl()), std::nullopt);
}

// Native calls become commands and links only when their argument is usable, yet every call is
// still answered.
TEST_F(TrayTest, NativeCallsBecomeCommandsAndLinks) {
  QList<TrayCommand> commands;
  QStringList links;
  Registration c = set.shell->commands([&](const TrayCommand& command) { commands.append(command); });
  Registration l = set.links->links([&](const QString& link) { links.append(link); });
  for (const auto& [method, argument] : test_support::trayNativeCalls())
    peer.callApp("bridge/tray", method, argument);
  // None of these page arguments adds a command: the expected list holds only what the table's
  // calls produce.
  for (const Value& page : {Value("about"), Value(nullptr), Value(3)})
    peer.callApp("bridge/tray", "trayOpen", page);
  // Empty, null and array arguments give no link.
  for (const Value& link : {Value(""), Value(nullptr), Value(Value::array({"x"}))})
    peer.callApp("bridge/tray", "openUrl", link);
  peer.callApp("bridge/tray", "trayQuit", nullptr);
  test_support::drainEvents();
  EXPECT_EQ(commands, (QList<TrayCommand>{TrayToggle{}, TrayOpen{TrayPage::subscriptions}}));
  EXPECT_EQ(links, QStringList{t("movaro://import?url=x")});
  // Ten answers: one per table call, the three trayOpen and three openUrl calls, and trayQuit; all
  // succeed except trayQuit, which gets not-implemented.
  ASSERT_EQ(peer.responses.size(), 10u);
  for (std::size_t i = 0; i + 1 < peer.responses.size(); ++i) EXPECT_TRUE(peer.responses[i].isSuccess()) << i;
  EXPECT_TRUE(peer.responses.back().isNotImplemented());
}

// A call that is never answered blocks only its own task: other queries, pushes and the resend
// timer go on.
TEST_F(TrayTest, AnUnansweredCallHoldsOnlyItself) {
  answer("launchInfo", PeerAnswer::never());
  auto hidden = test_support::launch(set.shell->launchedHidden());
  EXPECT_TRUE(run(set.quit->request()));
  set.shell->pushTray(TrayModel{});
  fake.advance(std::chrono::seconds(4));
  test_support::drainEvents();
  // One send at the push plus resends at 2 s and 4 s make three.
  EXPECT_EQ(sent("model"), 3u);
  EXPECT_FALSE(hidden.done());
}

TEST_F(TrayTest, TheLaunchUrlInstallsTheHandlerFirst) {
  // Asked before anyone listens: the native side's calls are already answered by App.
  run(set.links->takeLaunchUrl());
  peer.callApp("bridge/tray", "openUrl", "movaro://a");
  test_support::drainEvents();
  ASSERT_EQ(peer.responses.size(), 1u);
  EXPECT_TRUE(peer.responses[0].isSuccess());
}

// The native side's "willQuit" is answered once App's last save has ended, and at once while
// nothing is registered for it.
TEST_F(TrayTest, WillQuitIsAnsweredOnceTheLastSaveHasEnded) {
  Completer<void> gate;
  int saves = 0;
  // The registered task stands in for App's last save and stays suspended until gate completes.
  Registration lastSave = set.shell->beforeQuit([&]() -> QCoro::Task<> {
    const SharedFuture<void> opened = gate.future();
    co_await opened;
    ++saves;
  });
  peer.callApp("bridge/tray", "willQuit", nullptr);
  test_support::drainEvents();
  EXPECT_TRUE(peer.responses.empty()) << "answered before the save ended";
  gate.complete();
  test_support::drainEvents();
  EXPECT_EQ(saves, 1);
  ASSERT_EQ(peer.responses.size(), 1u);
  EXPECT_TRUE(peer.responses[0].isSuccess());

  // With the registration cancelled, saves stays at 1: the task is not run again for the second
  // willQuit.
  lastSave.cancel();
  peer.callApp("bridge/tray", "willQuit", nullptr);
  test_support::drainEvents();
  ASSERT_EQ(peer.responses.size(), 2u);
  EXPECT_TRUE(peer.responses[1].isSuccess());
  EXPECT_EQ(saves, 1);
}

// Same set-up for the notify channel; the notifier talks to the app end directly and fake only
// serves run.
class NotifyTest : public ::testing::Test {
 protected:
  NotifyTest() { test_support::scriptGood(peer, test_support::notifyWireTable()); }
  template <typename T>
  T run(QCoro::Task<T> task) {
    return runUntilDone(std::move(task), fake);
  }

  channels::MessengerPair pair;
  FakeScheduler fake;
  test_support::ScriptedPeer peer{pair.native(), {"bridge/notify"}};
  DesktopLocalNotifier notifier{pair.app()};
};

// show sends all six keys, with null times when the notice carries none.
TEST_F(NotifyTest, NoticesTravelAsTheirWireMaps) {
  LocalNotice alert{t("tunnel.alert"), t("连接断了"), t("正在重连"), t("tunnel.alert")};
  run(notifier.show(alert));
  EXPECT_EQ(peer.callsOf("show").at(0).call.arguments, (Value{{"id", "tunnel.alert"},
                                                              {"title", "连接断了"},
                                                              {"body", "正在重连"},
                                                              {"group", "tunnel.alert"},
                                                              {"fireAtMs", nullptr},
                                                              {"expireAtMs", nullptr}}));
  // Times go out in milliseconds: 1735689600123999 µs becomes 1735689600123, dropping the last 999
  // µs, and -1 µs becomes -1 rather than 0, so the conversion floors instead of truncating toward
  // zero.
  LocalNotice reminder{t("subscription.expiry.a"),
                       t("t"),
                       t("b"),
                       t("subscription.expiry"),
                       Instant::fromMicrosSinceEpoch(1735689600123999),
                       Instant::fromMicrosSinceEpoch(-1)};
  run(notifier.scheduleReminders({reminder}));
  const Value sent = peer.callsOf("schedule").at(0).call.arguments;
  EXPECT_EQ(sent["reminders"][0]["fireAtMs"], 1735689600123);
  EXPECT_EQ(sent["reminders"][0]["expireAtMs"], -1);
  // An empty list is still sent, as an empty reminders array.
  run(notifier.scheduleReminders({}));
  EXPECT_EQ(peer.callsOf("schedule").at(1).call.arguments, (Value{{"reminders", Value::array()}}));
  EXPECT_TRUE(notifier.schedulesReminders());
  EXPECT_FALSE(notifier.postsTunnelAlerts());

  // Built with false, this notifier sends no schedule call, so the count stays at the two calls
  // above.
  DesktopLocalNotifier noScheduling(pair.app(), false);
  run(noScheduling.scheduleReminders({reminder}));
  EXPECT_EQ(peer.callsOf("schedule").size(), 2u);
}

TEST_F(NotifyTest, PermissionWordsAndFailures) {
  EXPECT_EQ(run(notifier.permission()), NotificationPermission::granted);
  EXPECT_TRUE(run(notifier.requestPermission()));
  // Besides the good answer, only denied has its own state; provisional, null and a number all
  // read as notDetermined.
  for (const auto& [word, expected] : std::vector<std::pair<Value, NotificationPermission>>{
           {"denied", NotificationPermission::denied},
           {"provisional", NotificationPermission::notDetermined},
           {nullptr, NotificationPermission::notDetermined},
           {7, NotificationPermission::notDetermined}}) {
    peer.script("bridge/notify", "permission", PeerAnswer::ok(word));
    EXPECT_EQ(run(notifier.permission()), expected) << word.dump();
  }
  for (const PeerAnswer& bad : test_support::badAnswers()) {
    SCOPED_TRACE(bad.describe());
    for (const char* method :
         {"show", "schedule", "clearTunnelAlerts", "permission", "requestPermission", "openSettings"}) {
      peer.script("bridge/notify", method, bad);
    }
    // A malformed success makes requestPermission false and leaves the other calls quiet; a failed
    // channel call raises MovaroFailure from all six methods.
    if (bad.kind == PeerAnswer::Kind::success) {
      EXPECT_FALSE(run(notifier.requestPermission()));
      EXPECT_NO_THROW(run(notifier.show(LocalNotice{t("x")})));
      EXPECT_NO_THROW(run(notifier.clearTunnelAlerts()));
      EXPECT_NO_THROW(run(notifier.openSettings()));
    } else {
      EXPECT_THROW(run(notifier.show(LocalNotice{t("x")})), MovaroFailure);
      EXPECT_THROW(run(notifier.scheduleReminders({})), MovaroFailure);
      EXPECT_THROW(run(notifier.clearTunnelAlerts()), MovaroFailure);
      EXPECT_THROW(run(notifier.permission()), MovaroFailure);
      EXPECT_THROW(run(notifier.requestPermission()), MovaroFailure);
      EXPECT_THROW(run(notifier.openSettings()), MovaroFailure);
    }
  }
  // postReconnectPaused makes no channel call on the desktop.
  run(notifier.postReconnectPaused());
  EXPECT_TRUE(peer.callsOf("postReconnectPaused").empty());
}

}  // namespace
}  // namespace movaro
