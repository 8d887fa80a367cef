#include <gtest/gtest.h>

#include <QDialog>
#include <memory>

#include "EventPump.h"
#include "LinkBridge.h"
#include "MainWindow.h"
#include "WindowActivation.h"
#include "channels/messenger_pair.h"
#include "channels/method_channel.h"
#include "platform/desktop/channel_app_links.h"
#include "platform/desktop/desktop_bridge.h"
#include "support/run_until_done.h"

namespace movaro::runner {
namespace {

struct Step {
  enum Kind { Receive, Take } kind;
  QStringList urls;  // Receive
};

TEST(LinkBridge, KeepsOrDeliversLinksOfItsOwnScheme) {
  struct Case {
    const char* name;
    bool withSend;
    std::vector<Step> steps;
    std::optional<QString> taken;  // what the (last) Take answered
    QStringList sent;
    std::optional<QString> pendingAfter;
    int windowShown;
  };
  const std::vector<Case> cases{
      {"only the latest link waits for App", true,
       {{Step::Receive, {"movaro://import?url=a"}}, {Step::Receive, {"movaro://import?url=b"}}, {Step::Take, {}}},
       QStringLiteral("movaro://import?url=b"), {}, std::nullopt, 2},
      {"a capitalised scheme is taken as written", true,
       {{Step::Receive, {"MOVARO://Import?url=A"}}, {Step::Take, {}}}, QStringLiteral("MOVARO://Import?url=A"), {},
       std::nullopt, 1},
      {"other schemes and non-links are ignored without showing the window", true,
       {{Step::Receive, {"https://example.com/x", "movaro-x://a", "no scheme here", ""}}, {Step::Take, {}}},
       std::nullopt, {}, std::nullopt, 0},
      {"after App took its launch link, links go straight to it", true,
       {{Step::Take, {}}, {Step::Receive, {"movaro://a", "mailto:x@y.z", "movaro://b"}}}, std::nullopt,
       {"movaro://a", "movaro://b"}, std::nullopt, 2},
      {"without a sender a ready bridge keeps the link", false,
       {{Step::Take, {}}, {Step::Receive, {"movaro://a"}}}, std::nullopt, {}, QStringLiteral("movaro://a"), 1},
      {"the launch link is handed over once", true,
       {{Step::Receive, {"movaro://a"}}, {Step::Take, {}}, {Step::Take, {}}}, std::nullopt, {}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int shown = 0;
    QStringList sent;
    LinkBridge bridge([&shown] { ++shown; });
    if (c.withSend) bridge.send = [&sent](const QString& link) { sent.append(link); };
    std::optional<QString> taken;
    for (const auto& step : c.steps) {
      if (step.kind == Step::Receive) bridge.receive(step.urls);
      else taken = bridge.takeLaunchUrl();
    }
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(bridge.pending(), c.pendingAfter);
    EXPECT_EQ(shown, c.windowShown);
  }
}

TEST(LinkBridge, ReachesAppOverTheTrayChannel) {
  channels::MessengerPair pair;
  auto appBridge = std::make_shared<DesktopBridge>(pair.app());
  ChannelAppLinks appLinks(appBridge);
  QStringList reachedApp;
  const auto registration = appLinks.links([&reachedApp](const QString& link) { reachedApp.append(link); });

  LinkBridge bridge([] {});
  const channels::MethodChannel tray(pair.native(), "bridge/tray");
  tray.setMethodCallHandler([&bridge](const channels::MethodCall& call, channels::MethodResult result) {
    if (call.method != "takeLaunchUrl") return result.notImplemented();
    const auto link = bridge.takeLaunchUrl();
    result.success(link ? channels::Value(link->toStdString()) : channels::Value(nullptr));
  });
  bridge.send = LinkBridge::openUrlOn(tray);

  bridge.receive({QStringLiteral("movaro://import?url=https%3A%2F%2Fsub.example%2Fa")});
  auto first = appLinks.takeLaunchUrl();
  EXPECT_EQ(test_support::runUntilDone(std::move(first)),
            std::optional<QString>(QStringLiteral("movaro://import?url=https%3A%2F%2Fsub.example%2Fa")));
  auto second = appLinks.takeLaunchUrl();
  EXPECT_EQ(test_support::runUntilDone(std::move(second)), std::nullopt);

  bridge.receive({QStringLiteral("movaro://import?url=b")});
  ASSERT_TRUE(testing::pumpUntil([&] { return !reachedApp.isEmpty(); }));
  EXPECT_EQ(reachedApp, QStringList{QStringLiteral("movaro://import?url=b")});
}

TEST(LinkBridge, OpenedUrlsOfALaunchAreItsUrlArguments) {
  EXPECT_EQ(openedUrlArguments({"/Applications/Movaro.app/Contents/MacOS/movaro", "--tray", "movaro://import?url=x",
                                "/tmp/file.txt", "https://example.com/", "not a url", "-psn_0_1"}),
            (QStringList{"movaro://import?url=x", "https://example.com/"}));
  EXPECT_EQ(openedUrlArguments({"movaro://ignored-program-name"}), QStringList{});
}

// A recording stand-in of the application's windows.
class RecordingWindows final : public AppWindows {
 public:
  explicit RecordingWindows(QList<Window> windows) : windows_(std::move(windows)) {}
  void activateApplication() override { calls.append(QStringLiteral("activate")); }
  QList<Window> windows() override { return windows_; }
  void restore(int id) override { calls.append(QStringLiteral("restore %1").arg(id)); }
  void makeKeyAndOrderFront(int id) override { calls.append(QStringLiteral("front %1").arg(id)); }
  QStringList calls;

 private:
  QList<Window> windows_;
};

TEST(MainWindowActivation, ChoosesTheMainWindowThenAnyWindowThatCanBeMain) {
  using W = AppWindows::Window;
  struct Case {
    const char* name;
    QList<W> windows;
    QStringList calls;
  };
  const std::vector<Case> cases{
      {"a minimised main window is restored and brought forward", {W{7, true, true, true}},
       {"activate", "restore 7", "front 7"}},
      {"no window at all: only the application is activated", {}, {"activate"}},
      {"the main window behind a panel is chosen over it", {W{1, false, true, false}, W{2, true, true, false}},
       {"activate", "front 2"}},
      {"without a main window the first window that can be main", {W{1, false, false, false}, W{2, false, true, true},
                                                                   W{3, false, true, false}},
       {"activate", "restore 2", "front 2"}},
      {"windows that cannot be main are left alone", {W{1, false, false, false}}, {"activate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWindows windows(c.windows);
    showMainWindow(windows);
    EXPECT_EQ(windows.calls, c.calls);
  }
}

TEST(MainWindowActivation, QtWindowsComeBackFromMinimisedAndHidden) {
  MainWindow window;
  QDialog panel;
  panel.show();
  window.showMinimized();
  QtAppWindows windows;
  showMainWindow(windows);
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.isMinimized());
  EXPECT_FALSE(panel.isMinimized());

  // Closing the main window only hides it; the activation brings it back.
  window.close();
  ASSERT_FALSE(window.isVisible());
  showMainWindow(windows);
  EXPECT_TRUE(window.isVisible());
}

TEST(MainWindowActivation, QtWindowsWithoutAMainWindowTakeAVisibleDialog) {
  QDialog hidden;
  QDialog shown;
  shown.show();
  shown.showMinimized();
  QtAppWindows windows;
  showMainWindow(windows);
  EXPECT_FALSE(shown.isMinimized());
  EXPECT_FALSE(hidden.isVisible());
}

}  // namespace
}  // namespace movaro::runner
