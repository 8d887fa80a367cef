/*
 * Checks notification handling at two levels: the LocalNotificationRules functions that read App's
 * notice maps into items and choose which expiry reminders to keep or withdraw, and the
 * LocalNotifications server on bridge/notify. The server runs against a MacsimNotificationCenter
 * whose notifications.json the fixture seeds and reads back, a fake scheduler that controls time
 * and timeouts, and a fake workspace for opening system settings. Each call leaves from the
 * App-side channel, and draining events makes its answer available on return. The expected JSON
 * records show what the server asked the centre for: delivered notices, pending calendar triggers
 * and the log of removals.
 */
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>

#include <fstream>

#include "LocalNotifications.h"
#include "NotificationCenter.h"
#include "ShellFakes.h"
#include "adapter_fixture.h"
#include "channels/messenger_pair.h"
#include "channels/method_channel.h"
#include "core/async/fake_scheduler.h"
#include "wire_tables.h"

namespace movaro::runner {
namespace {

using channels::MethodResponse;
using channels::Value;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using test_support::drainEvents;
namespace Rules = LocalNotificationRules;

// An item needs a non-empty string id; wrong-typed fields fall back to defaults rather than
// rejecting the map.
TEST(LocalNotificationRules, ReadsNoticeMapsLeniently) {
  struct Case {
    const char* name;
    Value map;
    std::optional<Rules::Item> item;
  };
  // Without a group, ids that are exactly subscription.expiry or start with it plus a dot get the
  // expiry group; everything else, including subscription.expiryX, gets tunnel.alert.
  const Case cases[] = {
      {"alert without group", Value{{"id", "tunnel.alert"}, {"title", "T"}, {"body", "B"}},
       Rules::Item{"tunnel.alert", "T", "B", "tunnel.alert", std::nullopt}},
      {"expiry without group", Value{{"id", "subscription.expiry.s1.soon"}, {"fireAtMs", 1500}},
       Rules::Item{"subscription.expiry.s1.soon", "", "", "subscription.expiry", 1500.0}},
      {"the bare expiry id", Value{{"id", "subscription.expiry"}},
       Rules::Item{"subscription.expiry", "", "", "subscription.expiry", std::nullopt}},
      {"a look-alike is no expiry", Value{{"id", "subscription.expiryX"}},
       Rules::Item{"subscription.expiryX", "", "", "tunnel.alert", std::nullopt}},
      {"an empty group stays empty", Value{{"id", "a"}, {"group", ""}}, Rules::Item{"a", "", "", "", std::nullopt}},
      {"wrong types take defaults", Value{{"id", "a"}, {"title", 3}, {"group", false}, {"fireAtMs", "12"}},
       Rules::Item{"a", "", "", "tunnel.alert", std::nullopt}},
      {"fractions of a millisecond", Value{{"id", "a"}, {"fireAtMs", 12.5}}, Rules::Item{"a", "", "", "tunnel.alert", 12.5}},
      {"null time", Value{{"id", "a"}, {"fireAtMs", nullptr}}, Rules::Item{"a", "", "", "tunnel.alert", std::nullopt}},
      {"no id", Value{{"title", "T"}}, std::nullopt},
      {"empty id", Value{{"id", ""}}, std::nullopt},
      {"id of another type", Value{{"id", 7}}, std::nullopt},
      {"no map", Value::array({"id"}), std::nullopt},
  };
  // Equality on optional items also checks that rejected maps give nullopt.
  for (const auto& c : cases) EXPECT_EQ(Rules::item(c.map), c.item) << c.name;
}

TEST(LocalNotificationRules, KeepsDatedExpiryRemindersAndFindsStaleOnes) {
  const Value args{{"reminders", Value::array({
                                     Value{{"id", "subscription.expiry.a.soon"}, {"fireAtMs", 1000}},
                                     Value{{"id", "subscription.expiry.b.due"}},
                                     Value{{"id", "tunnel.alert"}, {"fireAtMs", 1000}},
                                     Value{{"title", "no id"}, {"fireAtMs", 1000}},
                                     Value{{"id", "subscription.expiry.c.due"}, {"fireAtMs", 2000}},
                                 })}};
  // Only expiry-group items with a fire time are kept, in order: b.due has no time, tunnel.alert
  // is no expiry reminder and one entry has no id.
  const auto kept = Rules::reminders(args);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, QStringLiteral("subscription.expiry.a.soon"));
  EXPECT_EQ(kept[1].id, QStringLiteral("subscription.expiry.c.due"));
  // Null arguments, an empty map and a reminders value that is not a list all give nothing to
  // schedule.
  for (const Value& bad : {Value(nullptr), Value::object(), Value{{"reminders", "x"}}})
    EXPECT_TRUE(Rules::reminders(bad).empty());

  const QStringList pending{QStringLiteral("subscription.expiry.old.due"), QStringLiteral("tunnel.alert"),
                            QStringLiteral("subscription.expiry.a.soon"), QStringLiteral("subscription.expiry")};
  // Stale means a pending expiry identifier absent from the kept list: old.due and the bare id go,
  // a.soon stays and tunnel.alert is never touched.
  EXPECT_EQ(Rules::staleIdentifiers(pending, kept),
            (QStringList{QStringLiteral("subscription.expiry.old.due"), QStringLiteral("subscription.expiry")}));
}

class NotifyTest : public ::testing::Test {
 protected:
  NotifyTest() {
    // A fixed zone makes the calendar fields of scheduled triggers the same on every machine.
    fake.setLocalTimeZone(QTimeZone("Asia/Shanghai"));
    notices.install(pair.native());
  }

  std::filesystem::path root() const { return dir.filePath(QStringLiteral("macsim")).toStdString(); }
  Json state() const {
    std::ifstream in(root() / "notifications.json");
    // A missing file reads as an empty object; parsing with exceptions off does not throw on a
    // damaged file.
    return in ? Json::parse(in, nullptr, false) : Json::object();
  }
  // Seeding overwrites the whole file, so each seed replaces knobs and lists set before it.
  void seed(const Json& j) {
    std::filesystem::create_directories(root());
    std::ofstream(root() / "notifications.json") << j.dump();
  }
  // Returns nullopt when no answer arrived after draining, which the timeout test relies on.
  std::optional<MethodResponse> send(const std::string& method, Value args = nullptr) {
    auto slot = std::make_shared<std::optional<MethodResponse>>();
    appSide.invoke(method, std::move(args), [slot](MethodResponse r) { *slot = std::move(r); });
    drainEvents();
    return *slot;
  }
  Value answer(const std::string& method, Value args = nullptr) {
    const auto r = send(method, std::move(args));
    EXPECT_TRUE(r && r->isSuccess()) << method;
    return r ? r->value() : Value();
  }
  static std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["identifier"]);
    return out;
  }

  // Declared first because root() reads it while center is being constructed.
  QTemporaryDir dir;
  FakeScheduler fake{Instant::fromMillisSinceEpoch(1735689600000)};
  channels::MessengerPair pair;
  channels::MethodChannel appSide{pair.app(), "bridge/notify"};
  // Read through the lambda at each show, so a test can flip it before calling.
  bool frontmost = false;
  MacsimNotificationCenter center{root(), [this] { return frontmost; }};
  test::FakeWorkspace workspace;
  QStringList shown;
  // The window callback records each request to show the main window.
  LocalNotifications notices{fake, center, workspace, [this] { shown << QStringLiteral("main window"); }};
};

TEST_F(NotifyTest, ShowDeliversAtOnceAndReplacesTheSameId) {
  EXPECT_EQ(answer("show", Value{{"id", "tunnel.alert"}, {"title", "断开了"}, {"body", "重连中"}}), Value(true));
  EXPECT_EQ(answer("show", Value{{"id", "tunnel.alert"}, {"title", "又断开了"}, {"body", ""}}), Value(true));
  const auto delivered = state()["delivered"];
  ASSERT_EQ(delivered.size(), 1u);
  // The thread comes from the item's group, and banner is true because the app is not frontmost.
  EXPECT_EQ(delivered[0],
            (Json{{"identifier", "tunnel.alert"}, {"title", "又断开了"}, {"body", ""}, {"thread", "tunnel.alert"},
                  {"sound", "default"}, {"banner", true}}));

  // Maps without a usable id answer false and add nothing to the delivered list.
  for (const Value& bad : {Value::object(), Value{{"id", ""}}, Value{{"title", "x"}}})
    EXPECT_EQ(answer("show", bad), Value(false));
  EXPECT_EQ(state()["delivered"].size(), 1u);
}

TEST_F(NotifyTest, ShowAnswersFalseWhenTheCentreRefusesTheRequest) {
  // The centre cannot record anything: its state directory is a file.
  std::ofstream(root()) << "not a directory";
  // With its state path taken by a plain file the centre cannot record the request, and show
  // answers false.
  EXPECT_EQ(answer("show", Value{{"id", "tunnel.alert"}, {"title", "T"}}), Value(false));
}

TEST_F(NotifyTest, NoBannerWhileMovaroIsInFront) {
  frontmost = true;
  EXPECT_EQ(answer("show", Value{{"id", "tunnel.alert"}, {"title", "T"}}), Value(true));
  EXPECT_EQ(state()["delivered"][0]["banner"], false);
}

TEST_F(NotifyTest, ClickingADeliveredNoticeBringsTheWindowToTheFront) {
  answer("show", Value{{"id", "subscription.expiry.s1.due"}, {"title", "到期"}});
  EXPECT_EQ(state()["delivered"][0]["thread"], "subscription.expiry");
  // Clicking an identifier that was never delivered is refused; clicking a delivered one leads,
  // once events drain, to one window request.
  EXPECT_FALSE(center.click(QStringLiteral("tunnel.alert")));
  ASSERT_TRUE(center.click(QStringLiteral("subscription.expiry.s1.due")));
  drainEvents();
  EXPECT_EQ(shown, QStringList{QStringLiteral("main window")});
}

TEST_F(NotifyTest, ScheduleReplacesThePendingExpiryReminders) {
  seed(Json{{"pending", Json::array({Json{{"identifier", "subscription.expiry.old.due"}},
                                     Json{{"identifier", "other.reminder"}}})}});
  // 2025-03-01 09:30:15.750 in Shanghai.
  const double fireAt = 1740792615750.0;
  const Value reminders{{"reminders", Value::array({
                                          Value{{"id", "subscription.expiry.s1.soon"},
                                                {"title", "快到期"},
                                                {"body", "三天后"},
                                                {"fireAtMs", fireAt},
                                                {"expireAtMs", 1}},
                                          Value{{"id", "subscription.expiry.s2.due"}, {"title", "no time"}},
                                      })}};
  // The undated s2 reminder is skipped, expireAtMs is not carried into the request, and the
  // trigger is split into Shanghai calendar fields with repeats off.
  EXPECT_EQ(answer("schedule", reminders), Value(true));
  auto s = state();
  EXPECT_EQ(ids(s["pending"]), (std::vector<std::string>{"other.reminder", "subscription.expiry.s1.soon"}));
  EXPECT_EQ(s["pending"][1], (Json{{"identifier", "subscription.expiry.s1.soon"},
                                   {"title", "快到期"},
                                   {"body", "三天后"},
                                   {"thread", "subscription.expiry"},
                                   {"sound", "default"},
                                   {"trigger",
                                    {{"calendar", "gregorian"},
                                     {"time_zone", "Asia/Shanghai"},
                                     {"year", 2025},
                                     {"month", 3},
                                     {"day", 1},
                                     {"hour", 9},
                                     {"minute", 30},
                                     {"second", 15},
                                     {"repeats", false}}}}));
  // Only the stale expiry reminder is withdrawn; other.reminder is outside the expiry group and
  // stays pending.
  EXPECT_EQ(s["removed"], (Json::array({Json{{"identifier", "subscription.expiry.old.due"}, {"from", "pending"}}})));

  // The same list again leaves one request per identifier; an empty list, or none, withdraws them.
  EXPECT_EQ(answer("schedule", reminders), Value(true));
  EXPECT_EQ(ids(state()["pending"]), (std::vector<std::string>{"other.reminder", "subscription.expiry.s1.soon"}));
  EXPECT_EQ(answer("schedule", Value{{"reminders", Value::array()}}), Value(true));
  EXPECT_EQ(ids(state()["pending"]), std::vector<std::string>{"other.reminder"});
  answer("schedule", reminders);
  // Null arguments count as an empty list and withdraw every pending expiry reminder.
  EXPECT_EQ(answer("schedule", nullptr), Value(true));
  EXPECT_EQ(ids(state()["pending"]), std::vector<std::string>{"other.reminder"});
}

TEST_F(NotifyTest, ABatchTheCentreNeverFinishesIsAnsweredAfterTenSecondsAndTheNextWaits) {
  // A silent centre never completes its requests, so only the ten-second limit can answer the
  // batch.
  seed(Json{{"silent", true}});
  const Value one{{"reminders", Value::array({Value{{"id", "subscription.expiry.a.due"}, {"fireAtMs", 1.0e12}}})}};
  auto first = std::make_shared<std::optional<MethodResponse>>();
  auto second = std::make_shared<std::optional<MethodResponse>>();
  appSide.invoke("schedule", one, [first](MethodResponse r) { *first = std::move(r); });
  // The second batch is sent at once but queued behind the first, so its timer has not started
  // yet.
  appSide.invoke("schedule", Value{{"reminders", Value::array()}}, [second](MethodResponse r) { *second = std::move(r); });
  drainEvents();
  fake.advance(9999ms);
  drainEvents();
  EXPECT_FALSE(first->has_value());
  EXPECT_FALSE(second->has_value());

  // At exactly 10000 ms the first batch is answered true, and the second only now starts its own
  // limit.
  fake.advance(1ms);
  drainEvents();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->value(), Value(true));
  EXPECT_FALSE(second->has_value());  // its own ten seconds start now

  // The second batch's read was dropped too: its own limit ends it.
  seed(Json{{"silent", false}});
  // Even with the centre answering again, the second batch waits its full limit because its read
  // was dropped while silent.
  fake.advance(9999ms);
  drainEvents();
  EXPECT_FALSE(second->has_value());
  fake.advance(1ms);
  drainEvents();
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ((*second)->value(), Value(true));

  // A centre that answers finishes a batch without waiting for the limit.
  EXPECT_TRUE(send("schedule", one).has_value());
  // A batch the centre finishes answers during the drain and cancels its timer, leaving none
  // behind.
  EXPECT_EQ(fake.pendingTimerCount(), 0);
}

TEST_F(NotifyTest, PermissionIsNotDeterminedUntilAskedAndTheKnobDenies) {
  // Before any request the status is notDetermined; a granted request turns it into granted.
  EXPECT_EQ(answer("permission"), Value("notDetermined"));
  EXPECT_EQ(answer("requestPermission"), Value(true));
  EXPECT_EQ(answer("permission"), Value("granted"));

  seed(Json{{"deny_requests", true}});
  // Re-seeding resets the status; with the deny knob the request answers false and denied is
  // written to the file.
  EXPECT_EQ(answer("permission"), Value("notDetermined"));
  EXPECT_EQ(answer("requestPermission"), Value(false));
  EXPECT_EQ(answer("permission"), Value("denied"));
  EXPECT_EQ(state()["permission"], "denied");

  // Each of the centre's three allowing states is reported to App as granted.
  for (const char* granted : {"provisional", "ephemeral", "authorized"}) {
    seed(Json{{"permission", granted}});
    EXPECT_EQ(answer("permission"), Value("granted")) << granted;
  }
}

TEST_F(NotifyTest, ClearTunnelAlertsRemovesPendingAndDeliveredOnes) {
  answer("show", Value{{"id", "tunnel.alert"}});
  answer("show", Value{{"id", "subscription.expiry.x.due"}});
  EXPECT_EQ(answer("clearTunnelAlerts"), Value(true));
  const auto s = state();
  // Tunnel alerts are removed from both the pending and the delivered lists and each removal is
  // logged; the expiry notice stays delivered.
  EXPECT_EQ(ids(s["delivered"]), std::vector<std::string>{"subscription.expiry.x.due"});
  EXPECT_EQ(s["removed"], (Json::array({Json{{"identifier", "tunnel.alert"}, {"from", "pending"}},
                                        Json{{"identifier", "tunnel.alert"}, {"from", "delivered"}}})));
}

TEST_F(NotifyTest, OpenSettingsOpensTheNotificationPane) {
  EXPECT_EQ(answer("openSettings"), Value(true));
  // The pane is opened through the workspace, and its refusal to open turns the answer into false.
  EXPECT_EQ(workspace.opened,
            QStringList{QStringLiteral("x-apple.systempreferences:com.apple.preference.notifications")});
  workspace.accept = false;
  EXPECT_EQ(answer("openSettings"), Value(false));
}

// The adapters' wire table of bridge/notify, replayed against the real server.
TEST_F(NotifyTest, ServesTheNotifyWireTable) {
  // An authorized centre is seeded first so the table's permission rows see a settled state.
  seed(Json{{"permission", "authorized"}});
  for (const auto& row : test_support::notifyWireTable()) {
    SCOPED_TRACE(row.method);
    // Every row must belong to this channel, so a misfiled row fails instead of being replayed
    // here.
    ASSERT_EQ(row.channel, "bridge/notify");
    EXPECT_EQ(answer(row.method, row.arguments), row.answer);
  }
  // Methods outside the table answer notImplemented rather than an error.
  EXPECT_TRUE(send("somethingElse")->isNotImplemented());
}

}  // namespace
}  // namespace movaro::runner
