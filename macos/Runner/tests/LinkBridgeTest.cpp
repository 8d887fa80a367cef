/*
 * Checks LinkBridge, which takes URLs opened on the app, accepts only those with its own scheme,
 * shows the window for each accepted one, and either keeps the latest for takeLaunchUrl or passes
 * it to the send callback. A table drives fresh bridges through Receive and Take steps and
 * compares the taken link, the sent links, what is left pending and how many times the window was
 * shown. A second test wires the bridge to App over the bridge/tray channel, and a third checks
 * which launch arguments count as opened URLs.
 */
#include <gtest/gtest.h>

#include <memory>

#include "EventPump.h"
#include "LinkBridge.h"
#include "channels/messenger_pair.h"
#include "channels/method_channel.h"
#include "platform/desktop/channel_app_links.h"
#include "platform/desktop/desktop_bridge.h"
#include "support/run_until_done.h"

namespace movaro::runner {
namespace {

// Receive passes urls to the bridge; Take ignores them and calls takeLaunchUrl.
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
  // In the first case two accepted links show the window twice, yet only the second, b, is left
  // for App to take.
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
    // send is set only in some cases; without it, links received after a take stay pending instead
    // of being delivered.
    if (c.withSend) bridge.send = [&sent](const QString& link) { sent.append(link); };
    std::optional<QString> taken;
    for (const auto& step : c.steps) {
      // Only the last Take's answer is kept, so the hand-over-once case checks that a second take
      // gets nothing.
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
  // The returned registration is held for the whole test, so App's link callback stays attached
  // while links arrive.
  const auto registration = appLinks.links([&reachedApp](const QString& link) { reachedApp.append(link); });

  LinkBridge bridge([] {});
  const channels::MethodChannel tray(pair.native(), "bridge/tray");
  // Serves App's takeLaunchUrl over the tray channel, turning no pending link into a null; any
  // other method is not implemented.
  tray.setMethodCallHandler([&bridge](const channels::MethodCall& call, channels::MethodResult result) {
    if (call.method != "takeLaunchUrl") return result.notImplemented();
    const auto link = bridge.takeLaunchUrl();
    result.success(link ? channels::Value(link->toStdString()) : channels::Value(nullptr));
  });
  bridge.send = LinkBridge::openUrlOn(tray);

  // Before App's first take the link is kept; the first take returns it and the second finds
  // nothing.
  bridge.receive({QStringLiteral("movaro://import?url=https%3A%2F%2Fsub.example%2Fa")});
  auto first = appLinks.takeLaunchUrl();
  EXPECT_EQ(test_support::runUntilDone(std::move(first)),
            std::optional<QString>(QStringLiteral("movaro://import?url=https%3A%2F%2Fsub.example%2Fa")));
  auto second = appLinks.takeLaunchUrl();
  EXPECT_EQ(test_support::runUntilDone(std::move(second)), std::nullopt);

  bridge.receive({QStringLiteral("movaro://import?url=b")});
  // Once App has taken its launch link, the next link travels through openUrlOn and reaches App's
  // callback.
  ASSERT_TRUE(testing::pumpUntil([&] { return !reachedApp.isEmpty(); }));
  EXPECT_EQ(reachedApp, QStringList{QStringLiteral("movaro://import?url=b")});
}

TEST(LinkBridge, OpenedUrlsOfALaunchAreItsUrlArguments) {
  // Only arguments with a URL scheme count; file paths, flags, plain text and the process serial
  // argument are dropped.
  EXPECT_EQ(openedUrlArguments({"/Applications/Movaro.app/Contents/MacOS/movaro", "--tray", "movaro://import?url=x",
                                "/tmp/file.txt", "https://example.com/", "not a url", "-psn_0_1"}),
            (QStringList{"movaro://import?url=x", "https://example.com/"}));
  // The first argument is the program name and is skipped even when it looks like a link.
  EXPECT_EQ(openedUrlArguments({"movaro://ignored-program-name"}), QStringList{});
}

}  // namespace
}  // namespace movaro::runner
