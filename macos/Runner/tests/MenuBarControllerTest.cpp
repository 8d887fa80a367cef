/*
 * Tests MenuBarController by driving it over a paired method channel on "bridge/tray". The
 * fixture's app side records every call the controller makes into App and answers each with
 * success, and the tests invoke methods from that side and drain events to get the controller's
 * answers. Time moves only through fake.advance, and a helper status request is answered only when
 * helperReports runs the callbacks the helper has queued. start() has to run before item is read,
 * because item is set only when the controller makes its status item.
 */
#include <QDir>
#include <QFile>
#include <QMenuBar>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>

#include "MainMenu.h"
#include "MenuBarController.h"
#include "ShellFakes.h"
#include "adapter_fixture.h"
#include "channels/messenger_pair.h"
#include "channels/method_channel.h"
#include "core/async/fake_scheduler.h"
#include "core/storage/typed_settings_format.h"
#include "wire_tables.h"

namespace movaro::runner {
namespace {

using channels::MethodResponse;
using channels::Value;
using namespace std::chrono_literals;
using test::FakeActivity;
using test::FakeMenuBarHelper;
using test::FakeWorkspace;
using test::RecordingStatusItem;
using test_support::drainEvents;

// Turns UTF-8 literals into QString so that the expected texts, many of them not ASCII, compare
// equal to the controller's strings.
QString u8(const char* s) {
  return QString::fromUtf8(s);
}

class MenuBarTest : public ::testing::Test {
 public:
  MenuBarTest() {
    // Each call from the controller is recorded in toApp and answered at once, so any controller
    // step that waits on App's reply goes on at the next event drain.
    appSide.setMethodCallHandler([this](const channels::MethodCall& call, channels::MethodResult result) {
      toApp.push_back(call);
      result.success(nullptr);
    });
  }

  // Wires every hook to a fixture field: the status item, icon presence, window and terminate
  // requests (logged in events so their order can be checked), the launch URL, the link sender and
  // the login item.
  MenuBarSetup setup() {
    MenuBarSetup s;
    s.scheduler = &fake;
    s.helper = &helper;
    s.activity = &activity;
    s.workspace = &workspace;
    s.defaults = &defaults;
    s.paths = paths;
    s.mainMenu = &mainMenu;
    s.makeStatusItem = [this] {
      auto made = std::make_unique<RecordingStatusItem>();
      // item does not own the status item; the controller does, so after controller.reset() item
      // must not be used until the next start().
      item = made.get();
      return made;
    };
    // While iconPresent is false no icon is returned, which makes the controller fall back to a
    // text title.
    s.loadIcon = [this]() -> std::optional<QIcon> {
      if (!iconPresent) return std::nullopt;
      return QIcon();
    };
    s.showMainWindow = [this] { events << QStringLiteral("show window"); };
    s.terminate = [this] { events << QStringLiteral("terminate"); };
    // std::exchange hands the launch URL out once and leaves nullopt behind, so a second
    // takeLaunchUrl gets nothing.
    s.takeLaunchUrl = [this] { return std::exchange(launchUrl, std::nullopt); };
    // The fixture keeps the send function the controller gives it, which lets a test call it after
    // the controller is gone.
    s.setLinkSend = [this](std::function<void(const QString&)> send) { linkSend = std::move(send); };
    s.autoStartGet = [this](std::function<void(bool)> done) { done(loginItem); };
    // The login item is switched and answered at once, so autoStartGet afterwards reports the new
    // value.
    s.autoStartSet = [this](bool on, std::function<void(bool)> done) {
      loginItem = on;
      done(loginItem);
    };
    return s;
  }

  void start() {
    controller = std::make_unique<MenuBarController>(setup());
    // Both hooks are set before install(), which connects the controller to the native end of the
    // pair, so they are in place before any channel call can use them.
    controller->launchedHidden = [this] { return hidden; };
    controller->onCloseBehavior = [this](bool keep) { closeChoices << keep; };
    controller->install(pair.native());
  }

  // If no reply arrived after draining, the test is marked failed with the method name, and
  // notImplemented is returned so that the test can still go on.
  MethodResponse call(const std::string& method, Value args = nullptr) {
    std::optional<MethodResponse> response;
    appSide.invoke(method, std::move(args), [&](MethodResponse r) { response = std::move(r); });
    drainEvents();
    EXPECT_TRUE(response.has_value()) << method;
    return response.value_or(MethodResponse::notImplemented());
  }
  // Sends a complete model with canConnect true and node "A"; only the status string varies
  // between calls.
  void push(const char* status) { call("model", Value{{"connStatus", status}, {"canConnect", true}, {"node", "A"}}); }
  // Answers every status request that is waiting.
  void helperReports(HelperState state) {
    // The callbacks are moved out before they run, so a callback that queues a new status request
    // adds it to a fresh list instead of the one being looped over.
    auto waiting = std::move(helper.statusCalls);
    // The moved-from vector is cleared to put it in a known, empty state.
    helper.statusCalls.clear();
    for (auto& c : waiting) c(state);
  }
  std::vector<std::string> appMethods() const {
    std::vector<std::string> out;
    for (const auto& c : toApp) out.push_back(c.method);
    return out;
  }

  // dir comes before defaults because members are built in declaration order and defaults takes
  // its file path from dir.
  QTemporaryDir dir;
  FakeScheduler fake;
  channels::MessengerPair pair;
  // pair is declared above appSide because appSide is built on pair's App end.
  channels::MethodChannel appSide{pair.app(), "bridge/tray"};
  std::vector<channels::MethodCall> toApp;
  FakeMenuBarHelper helper;
  FakeActivity activity;
  FakeWorkspace workspace;
  MovaroDefaults defaults{dir.filePath(QStringLiteral("prefs.json"))};
  SystemPaths paths = SystemPaths::real(QStringLiteral("/Users/u"));
  QMenuBar bar;
  // mainMenu keeps bar by reference, so bar is declared first and destroyed after it.
  MainMenu mainMenu{bar, {}};
  RecordingStatusItem* item = nullptr;
  bool iconPresent = true;
  bool hidden = false;
  bool loginItem = false;
  std::optional<QString> launchUrl;
  std::function<void(const QString&)> linkSend;
  QStringList events;
  QList<bool> closeChoices;
  // Declared last, so the controller is destroyed before the fakes, menu and channel that it
  // points into.
  std::unique_ptr<MenuBarController> controller;
};

// The termination round asks App for its last save over bridge/tray and goes on with App's
// answer; before the channel exists there is nobody to ask.
TEST_F(MenuBarTest, TheLastSaveIsAskedOfAppAndGoesOnWithItsAnswer) {
  // Without install() there is no channel, so askAppBeforeQuit goes on at once and answered
  // becomes 1 right away.
  controller = std::make_unique<MenuBarController>(setup());
  int answered = 0;
  controller->askAppBeforeQuit([&] { ++answered; });
  EXPECT_EQ(answered, 1);
  controller->install(pair.native());
  // Only the calls made after install() are compared below.
  toApp.clear();
  controller->askAppBeforeQuit([&] { ++answered; });
  // Here the continuation waits for App's reply, which arrives only when drainEvents runs the
  // channel.
  EXPECT_EQ(answered, 1) << "went on before App answered";
  drainEvents();
  EXPECT_EQ(appMethods(), std::vector<std::string>{"willQuit"});
  EXPECT_EQ(answered, 2);
}

TEST_F(MenuBarTest, WithoutLabelsTheItemShowsTheFallbacksAndIsDimWhileStopped) {
  start();
  // current() names the live controller and goes back to null once that controller is destroyed.
  EXPECT_EQ(MenuBarController::current(), controller.get());
  EXPECT_EQ(item->toolTip, u8("Movaro 沐岚 — 未连接"));
  EXPECT_EQ(item->description, u8("Movaro 沐岚 未连接"));
  EXPECT_TRUE(item->dimmed());
  QStringList titles;
  // Separators are recorded as "-", so the assertion checks each item's place in the menu as well
  // as its title.
  for (const auto& i : item->open()) titles << (i.separator ? QStringLiteral("-") : i.title);
  EXPECT_EQ(titles, (QStringList{u8("连接"), u8("打开沐岚"), u8("订阅"), u8("设置"), QStringLiteral("-"), u8("退出沐岚")}));
  EXPECT_TRUE(activity.held.empty());

  controller.reset();
  EXPECT_EQ(MenuBarController::current(), nullptr);
}

TEST_F(MenuBarTest, AMissingIconShowsTheCircleInstead) {
  iconPresent = false;
  start();
  EXPECT_FALSE(item->image);
  // Without an icon the item shows the circle character as its title, and the description is left
  // empty.
  EXPECT_EQ(item->title, QStringLiteral("\u25EF"));
  EXPECT_TRUE(item->description.isEmpty());
}

TEST_F(MenuBarTest, TheToggleItemFollowsTheStatusAndWhetherAppIsThere) {
  struct Case {
    const char* name;
    std::function<void(MenuBarTest&)> arrange;
    const char* title;
    bool enabled;
  };
  // Each case starts a fresh controller and arranges one state; the toggle stays disabled before
  // App has pushed and while stopping.
  const Case cases[] = {
      {"stopped before App pushed", [](MenuBarTest&) {}, "连接", false},
      {"stopped after a push", [](MenuBarTest& t) { t.push("stopped"); }, "连接", true},
      {"starting", [](MenuBarTest& t) { t.push("starting"); }, "断开连接", true},
      {"running", [](MenuBarTest& t) { t.push("running"); }, "断开连接", true},
      {"stopping", [](MenuBarTest& t) { t.push("stopping"); }, "断开连接", false},
      {"the poll reports running before any push",
       [](MenuBarTest& t) {
         // The first 2 s poll asks the helper because App has not pushed yet, and the connected
         // answer sets the status to running.
         t.fake.advance(2s);
         t.helperReports(HelperState::connected);
       },
       "断开连接", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    c.arrange(*this);
    EXPECT_EQ(item->toggle().title, u8(c.title));
    EXPECT_EQ(item->toggle().enabled, c.enabled);
  }
}

TEST_F(MenuBarTest, ThePollAsksTheHelperOnlyWhileAppIsSilent) {
  start();
  fake.advance(2s);
  // Nothing has been pushed yet, so the first poll already goes to the helper.
  ASSERT_EQ(helper.statusCalls.size(), 1u);  // silent from the start
  helperReports(HelperState::connecting);
  EXPECT_EQ(controller->connStatus(), QStringLiteral("starting"));

  // A model with an unknown status changes nothing but counts as App being there.
  fake.advance(500ms);
  call("model", Value{{"connStatus", "paused"}});
  EXPECT_EQ(controller->connStatus(), QStringLiteral("starting"));
  fake.advance(6s);  // 6.5 s after the push: polls at 4, 6 and 8 s stay quiet
  EXPECT_TRUE(helper.statusCalls.empty());
  fake.advance(2s);  // 8.5 s after it
  ASSERT_EQ(helper.statusCalls.size(), 1u);

  // An unknown helper state leaves the status alone.
  helperReports(HelperState::unknown);
  EXPECT_EQ(controller->connStatus(), QStringLiteral("starting"));

  // App speaks up while an answer is out: the answer is dropped.
  fake.advance(2s);
  ASSERT_EQ(helper.statusCalls.size(), 1u);
  push("stopped");
  // The helper's answer arrives after App pushed "stopped", so it is dropped and the pushed status
  // stays.
  helperReports(HelperState::connected);
  EXPECT_EQ(controller->connStatus(), QStringLiteral("stopped"));

  helper.statusCalls.clear();
  // A push every 2 s keeps App counted as present, so no poll reaches the helper.
  for (int i = 0; i < 3; ++i) {
    fake.advance(2s);
    push("stopped");
  }
  EXPECT_TRUE(helper.statusCalls.empty());
}

TEST_F(MenuBarTest, AppCountsAsSilentSevenSecondsAfterItsLastPush) {
  start();
  // The poll at 2 s queues a status request that is cleared unanswered before the push at 3 s.
  fake.advance(3s);
  helper.statusCalls.clear();
  push("running");
  fake.advance(6s);  // polls at 4, 6 and 8 s
  EXPECT_TRUE(helper.statusCalls.empty());
  // Polls at 4, 6 and 8 s come less than 7 s after the push and skip the helper, but the one at 10
  // s is exactly 7 s after it and does ask, so the silence limit is inclusive.
  fake.advance(1s);  // the poll at 10 s, exactly 7 s after the push
  EXPECT_EQ(helper.statusCalls.size(), 1u);
}

TEST_F(MenuBarTest, WithAppSilentTheToggleStopsThroughTheHelperAndTheIconBlinks) {
  start();
  fake.advance(2s);
  helperReports(HelperState::connected);
  ASSERT_EQ(controller->connStatus(), QStringLiteral("running"));
  EXPECT_FALSE(item->dimmed());
  // While running, the controller holds exactly one activity, whose reason comes from the fallback
  // texts.
  EXPECT_EQ(activity.held.size(), 1u);
  EXPECT_EQ(activity.held.begin()->second, u8("Movaro 沐岚 正在维持连接"));

  // App has never pushed, so the toggle goes straight to the helper's stop; no window is shown and
  // App gets no call.
  item->toggle().action({});
  drainEvents();
  ASSERT_EQ(helper.stopCalls.size(), 1u);
  EXPECT_TRUE(events.isEmpty());  // no window
  EXPECT_TRUE(toApp.empty());     // App is not asked
  // A successful stop sets the status to stopping, which starts the blinking.
  helper.stopCalls[0](true);
  EXPECT_EQ(controller->connStatus(), QStringLiteral("stopping"));

  item->looks.clear();
  // Each 600 ms step flips the look, starting lit, so four steps give four looks; another 599 ms
  // falls short of the next flip.
  for (int i = 0; i < 4; ++i) fake.advance(600ms);
  EXPECT_EQ(item->looks, (QList<bool>{true, false, true, false}));
  fake.advance(599ms);
  EXPECT_EQ(item->looks.size(), 4);

  // The poll finds it stopped: the blinking ends dim and the activity is given back.
  helper.statusCalls.clear();
  fake.advance(2s);
  // The disconnected answer ends the blinking dimmed and gives the activity back; begun stays 1
  // because no new activity was started.
  helperReports(HelperState::disconnected);
  EXPECT_TRUE(item->dimmed());
  const int looks = item->looks.size();
  fake.advance(3s);
  EXPECT_EQ(item->looks.size(), looks);
  EXPECT_TRUE(activity.held.empty());
  EXPECT_EQ(activity.begun, 1);
}

TEST_F(MenuBarTest, AFailedStopFromTheMenuOnlyChangesTheToolTip) {
  start();
  // Only the tool tip and the failure text are set, so every other label keeps its fallback.
  call("labels", Value{{"tooltip", "Movaro"}, {"disconnectFailed", "Disconnect did not finish"}});
  fake.advance(2s);
  helperReports(HelperState::connected);
  item->toggle().action({});
  ASSERT_EQ(helper.stopCalls.size(), 1u);
  // A failed stop only puts the failure text in the tool tip, and the status stays running.
  helper.stopCalls[0](false);
  EXPECT_EQ(item->toolTip, QStringLiteral("Movaro — Disconnect did not finish"));
  EXPECT_EQ(controller->connStatus(), QStringLiteral("running"));
  push("running");  // the next refresh restores it
  EXPECT_EQ(item->toolTip, u8("Movaro — 已连接"));
}

TEST_F(MenuBarTest, AnUnchangedModelResentLeavesTheItemAlone) {
  struct Step {
    const char* name;
    std::function<void(MenuBarTest&)> act;
    const char* toolTip;
    bool touched;
  };
  // The steps run in order on one controller; each compares how often the tool tip and description
  // were set before and after, so a model or label set that changes nothing must not reach the
  // item's setters.
  const Step steps[] = {
      {"first push", [](MenuBarTest& t) { t.push("running"); }, "Movaro 沐岚 — 已连接", true},
      {"the same model resent",
       [](MenuBarTest& t) {
         // Resending three times with 2 s between lets the timers run while App stays present, and
         // the item is still not touched.
         for (int i = 0; i < 3; ++i) {
           t.fake.advance(2s);
           t.push("running");
         }
       },
       "Movaro 沐岚 — 已连接", false},
      {"another status", [](MenuBarTest& t) { t.push("stopping"); }, "Movaro 沐岚 — 正在断开", true},
      {"new labels", [](MenuBarTest& t) { t.call("labels", Value{{"tooltip", "Movaro"}}); }, "Movaro — 正在断开", true},
      {"the same labels again", [](MenuBarTest& t) { t.call("labels", Value{{"tooltip", "Movaro"}}); },
       "Movaro — 正在断开", false},
  };
  // start() runs once outside the loop, so every step builds on the state the step before it left.
  start();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const int toolTips = item->toolTipSets;
    const int descriptions = item->descriptionSets;
    step.act(*this);
    EXPECT_EQ(item->toolTip, u8(step.toolTip));
    EXPECT_EQ(item->toolTipSets, toolTips + (step.touched ? 1 : 0));
    EXPECT_EQ(item->descriptionSets, descriptions + (step.touched ? 1 : 0));
  }
  // The description follows the tool tip's texts.
  EXPECT_EQ(item->description, u8("Movaro 正在断开"));
}

TEST_F(MenuBarTest, WithAppActiveTheToggleOnlyAsksApp) {
  struct Case {
    const char* status;
    bool showsWindow;
  };
  // Each status is something App pushed, so the toggle only sends trayToggle with null arguments
  // and never reaches the helper; the window is shown only when stopped.
  for (const Case c : {Case{"running", false}, Case{"starting", false}, Case{"stopped", true}}) {
    SCOPED_TRACE(c.status);
    start();
    toApp.clear();
    events.clear();
    push(c.status);
    item->toggle().action({});
    drainEvents();
    EXPECT_TRUE(helper.stopCalls.empty());
    EXPECT_EQ(appMethods(), std::vector<std::string>{"trayToggle"});
    EXPECT_EQ(toApp.at(0).arguments, Value(nullptr));
    EXPECT_EQ(events, c.showsWindow ? QStringList{QStringLiteral("show window")} : QStringList{});
  }
}

TEST_F(MenuBarTest, OpenItemsShowTheWindowAndSendTheirPage) {
  start();
  const auto items = item->open();
  // Going by the menu layout checked above, indexes 1 to 3 are the open items, and each passes its
  // own represented object as the page.
  for (int i : {1, 2, 3}) items[i].action(items[i].representedObject);
  items[1].action(QVariant());  // an item without a page opens home
  // A represented object that is missing or not text opens the home page, and every open action
  // also shows the window, which gives five "show window" events.
  items[1].action(QVariant(7));
  drainEvents();
  std::vector<Value> pages;
  for (const auto& c : toApp) {
    EXPECT_EQ(c.method, "trayOpen");
    pages.push_back(c.arguments);
  }
  EXPECT_EQ(pages, (std::vector<Value>{"home", "subscriptions", "settings", "home", "home"}));
  EXPECT_EQ(events.size(), 5);

  // Index 5 is the quit item, which asks the application to terminate.
  items[5].action({});
  EXPECT_EQ(events.last(), QStringLiteral("terminate"));
}

TEST_F(MenuBarTest, LabelsReplaceTheOldOnesAreSavedAndRetitleTheMainMenu) {
  start();
  // Keys starting with "menu." retitle main-menu items, found here by their selector such as
  // "copy:".
  call("labels", Value{{"connect", "Connect"}, {"tooltip", "Movaro"}, {"menu.copy", "Copy"}, {"menu.edit", "Edit"}});
  EXPECT_EQ(item->toggle().title, QStringLiteral("Connect"));
  EXPECT_EQ(item->toolTip, u8("Movaro — 未连接"));
  EXPECT_EQ(mainMenu.item(QStringLiteral("copy:"))->text(), QStringLiteral("Copy"));

  // Ignored: an empty map, a map with a value that is no text, no map at all.
  for (const Value& bad : {Value::object(), Value{{"connect", "X"}, {"quit", 3}}, Value("Connect"), Value(nullptr)})
    EXPECT_TRUE(call("labels", bad).isSuccess());
  EXPECT_EQ(item->toggle().title, QStringLiteral("Connect"));

  // No merging: a key left out falls back.
  call("labels", Value{{"quit", "Quit Movaro"}});
  EXPECT_EQ(item->toggle().title, u8("连接"));
  EXPECT_EQ(defaults.trayLabels(), (Labels{{QStringLiteral("quit"), QStringLiteral("Quit Movaro")}}));

  // The next start shows the saved labels before App has pushed any.
  call("labels", Value{{"connect", "Connect"}, {"menu.paste", "Paste"}});
  controller.reset();
  // Putting the paste item's text back by hand shows that the saved label is applied again at
  // start and is not just left over.
  mainMenu.item(QStringLiteral("paste:"))->setText(u8("粘贴"));
  start();
  EXPECT_EQ(item->toggle().title, QStringLiteral("Connect"));
  EXPECT_EQ(mainMenu.item(QStringLiteral("paste:"))->text(), QStringLiteral("Paste"));
}

TEST_F(MenuBarTest, SavedLabelsWithAValueOfAnotherTypeAreIgnoredAtStart) {
  {
    // The file is written directly, without setTrayLabels, so the controller reads a value of the
    // wrong type at start.
    std::ofstream out(defaults.filePath().toStdString());
    out << R"({"movaro.macos.trayLabels": {"connect": "Connect", "quit": 1}})";
  }
  start();
  EXPECT_EQ(item->toggle().title, u8("连接"));
  {
    std::ofstream out(defaults.filePath().toStdString());
    // A saved value that is a string instead of a map is ignored in the same way.
    out << R"({"movaro.macos.trayLabels": "Connect"})";
  }
  controller.reset();
  start();
  EXPECT_EQ(item->toggle().title, u8("连接"));
}

TEST_F(MenuBarTest, RevealFileShowsOnlyAnExistingFile) {
  start();
  const QString file = dir.filePath(QStringLiteral("report.zip"));
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  struct Case {
    const char* name;
    Value args;
    bool shown;
  };
  // Only an existing regular file is revealed and answered true; a directory, a missing file, an
  // empty path and an absent path answer false and reveal nothing.
  const Case cases[] = {
      {"a file", Value{{"path", file.toStdString()}}, true},
      {"a directory", Value{{"path", dir.path().toStdString()}}, false},
      {"a missing file", Value{{"path", (file + QStringLiteral(".gone")).toStdString()}}, false},
      {"the empty path", Value{{"path", ""}}, false},
      {"no path", Value::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    workspace.revealed.clear();
    EXPECT_EQ(call("revealFile", c.args).value(), Value(c.shown));
    EXPECT_EQ(workspace.revealed, c.shown ? QStringList{file} : QStringList{});
  }
}

TEST_F(MenuBarTest, QuitAppIsAnsweredBeforeTheApplicationIsAskedToTerminate) {
  start();
  appSide.invoke("quitApp", nullptr, [this](MethodResponse r) {
    events << (r.value() == Value(true) ? QStringLiteral("answered true") : QStringLiteral("answered other"));
  });
  // Nothing happens before the events are drained: the reply and the termination both run in the
  // event loop, the reply first.
  EXPECT_TRUE(events.isEmpty());
  drainEvents();
  EXPECT_EQ(events, (QStringList{QStringLiteral("answered true"), QStringLiteral("terminate")}));
}

TEST_F(MenuBarTest, CloseBehaviourLaunchFactsAndLoginItem) {
  hidden = true;
  start();
  // Only a boolean keepRunning of false records false; a missing argument or a value that is not a
  // boolean records true.
  call("closeBehavior", Value{{"keepRunning", false}});
  call("closeBehavior", nullptr);
  call("closeBehavior", Value{{"keepRunning", "no"}});
  EXPECT_EQ(closeChoices, (QList<bool>{false, true, true}));
  EXPECT_EQ(call("launchInfo").value(), (Value{{"hidden", true}}));
  EXPECT_EQ(call("autoStartSet", Value{{"on", true}}).value(), Value(true));
  EXPECT_EQ(call("autoStartGet").value(), Value(true));
  // An "on" value that is not a boolean answers false.
  EXPECT_EQ(call("autoStartSet", Value{{"on", "yes"}}).value(), Value(false));
  // The downloads directory comes from the SystemPaths home given in setup.
  EXPECT_EQ(call("downloadsDirectory").value(), Value("/Users/u/Downloads"));
  EXPECT_TRUE(call("somethingElse").isNotImplemented());
}

TEST_F(MenuBarTest, LinksGoToAppOnlyWhileTheControllerLives) {
  launchUrl = QStringLiteral("movaro://import?url=a");
  start();
  // The launch URL is handed out once, and after that the answer is null.
  EXPECT_EQ(call("takeLaunchUrl").value(), Value("movaro://import?url=a"));
  EXPECT_EQ(call("takeLaunchUrl").value(), Value(nullptr));
  ASSERT_TRUE(linkSend);
  linkSend(QStringLiteral("movaro://b"));
  drainEvents();
  ASSERT_EQ(appMethods(), std::vector<std::string>{"openUrl"});
  EXPECT_EQ(toApp[0].arguments, Value("movaro://b"));

  controller.reset();
  // The sender the fixture kept outlives the controller, and calling it now reaches App with
  // nothing.
  linkSend(QStringLiteral("movaro://c"));
  drainEvents();
  EXPECT_EQ(toApp.size(), 1u);
  // A controller that is gone answers null, and its timers are stopped.
  EXPECT_EQ(call("launchInfo").value(), Value(nullptr));
  EXPECT_EQ(fake.pendingTimerCount(), 0);
}

TEST_F(MenuBarTest, TheActivityIsRecordedInTheSimulatedMachine) {
  MacsimProcessActivity macsim(dir.filePath(QStringLiteral("macsim")).toStdString());
  auto s = setup();
  s.activity = &macsim;
  // start() is not used here, so the hooks for a hidden launch and the close choice stay unset and
  // item is never read.
  controller = std::make_unique<MenuBarController>(std::move(s));
  controller->install(pair.native());
  const auto read = [&] {
    std::ifstream in(dir.filePath(QStringLiteral("macsim/activity.json")).toStdString());
    // With exceptions off, a missing or unreadable file parses to a discarded value instead of
    // throwing.
    return nlohmann::json::parse(in, nullptr, false);
  };
  push("starting");
  auto state = read();
  ASSERT_EQ(state["activities"].size(), 1u);
  EXPECT_EQ(state["activities"][0]["reason"], "Movaro 沐岚 正在维持连接");
  EXPECT_EQ(state["activities"][0]["options"], "userInitiatedAllowingIdleSystemSleep");
  // Going from starting to running keeps the one activity already begun, and stopped ends it.
  push("running");
  EXPECT_EQ(read()["activities"].size(), 1u);
  push("stopped");
  EXPECT_TRUE(read()["activities"].empty());
}

// The adapters' wire table of bridge/tray, replayed against the real server.
TEST_F(MenuBarTest, ServesTheTrayWireTable) {
  hidden = true;
  loginItem = true;
  launchUrl = QStringLiteral("movaro://import?url=https%3A%2F%2Fsub.example%2Fa");
  start();
  const QString file = dir.filePath(QStringLiteral("x.txt"));
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  for (auto row : test_support::trayWireTable()) {
    SCOPED_TRACE(row.method);
    ASSERT_EQ(row.channel, "bridge/tray");
    // The path is pointed at the file just made, so the call reaches a file that exists.
    if (row.method == "revealFile") row.arguments["path"] = file.toStdString();
    const auto response = call(row.method, row.arguments);
    ASSERT_TRUE(response.isSuccess());
    EXPECT_EQ(response.value(), row.answer);
  }
  drainEvents();
  // One of the replayed calls ends in termination, which only shows after the events are drained.
  EXPECT_EQ(events.last(), QStringLiteral("terminate"));

  // The calls the native side makes into App.
  toApp.clear();
  // These actions run in a fixed order (toggle while running, open the item at index 2, send a
  // link), so the calls made into App must match the native call table in that same order.
  push("running");
  item->toggle().action({});
  const auto items = item->open();
  items[2].action(items[2].representedObject);
  linkSend(QStringLiteral("movaro://import?url=x"));
  drainEvents();
  std::vector<std::pair<std::string, Value>> made;
  for (const auto& c : toApp) made.emplace_back(c.method, c.arguments);
  EXPECT_EQ(made, test_support::trayNativeCalls());
}

}  // namespace
}  // namespace movaro::runner
