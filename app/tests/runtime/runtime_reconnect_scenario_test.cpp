// Headless scenarios on virtual time through the real runtime components: the connection
// service with its calibrator, file log, key-value store and traffic meter, the latency service,
// the subscription repository and the group auto-selector bound to them.

#include <gtest/gtest.h>

#include <QFile>

#include "core/config/kernel_config_target.h"
#include "core/runtime/default_clock_calibrator.h"
#include "core/runtime/default_connection_service.h"
#include "core/runtime/default_latency_service.h"
#include "core/selection/auto_node_selector.h"
#include "core/selection/group_auto_select.h"
#include "repository_fixture.h"
#include "runtime_harness.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using test_support::pumpUntil;
using test_support::RuntimeHarness;
using test_support::Started;
using Phase = ConnectionLayerPhase;

QString q(const char* utf8) { return QString::fromUtf8(utf8); }

TEST(RuntimeReconnectScenario, ADropIsNotedAndReconnectedAfterFiveSeconds) {
  RuntimeHarness h;
  h.answerNtpWith(1.5);
  h.tunnel.onTrafficRate = [] { return TrafficSample{10, 20}; };
  auto& service = h.buildService();
  QList<ConnectionIncident> incidents;
  auto listening = service.incidents([&](const ConnectionIncident& i) { incidents.append(i); });
  Started<void> connecting(service.connect(StartReason::user));
  h.advance(3s);
  ASSERT_EQ(service.snapshot().phase, Phase::on);
  h.advance(30s);
  EXPECT_FALSE(service.traffic().samples.isEmpty());

  h.tunnel.goDown(MovaroFailure(FailureCode::tunnelDroppedBySystem, q("网络切换")));
  h.advance(1s);
  auto snapshot = service.snapshot();
  EXPECT_EQ(snapshot.note, q("上次连接被系统断开，这期间流量没有走代理。（当时已运行 32秒）")) << snapshot.note.value_or(QString()).toStdString();
  EXPECT_EQ(h.store->getString(q("movaro.connection.lastDisconnectNote")), snapshot.note);
  EXPECT_EQ(snapshot.phase, Phase::connecting);
  ASSERT_TRUE(snapshot.reconnectWait);
  EXPECT_EQ(snapshot.reconnectWait->dueAt, h.fake.now() + 5s);
  ASSERT_EQ(incidents.size(), 2);
  EXPECT_EQ(incidents.last(), ConnectionIncident(TunnelDroppedIncident{DropKindHint::dropped}));
  EXPECT_TRUE(service.traffic().samples.isEmpty());

  h.advance(4s);
  EXPECT_EQ(h.tunnel.callCount(q("start")), 1);
  h.advance(4s);
  EXPECT_EQ(h.tunnel.callCount(q("start")), 2);
  EXPECT_EQ(h.tunnel.startRequests.last().reason, StartReason::autoReconnect);
  snapshot = service.snapshot();
  EXPECT_EQ(snapshot.phase, Phase::on);
  EXPECT_FALSE(snapshot.note);
  EXPECT_FALSE(snapshot.reconnectWait);
  EXPECT_TRUE(h.logged(q("auto-reconnect: attempt 1 starts")));
  EXPECT_TRUE(h.store->getString(q("movaro.reconnect.autoStartsMs")));

  // The tries were kept while up, and reset once stable for a minute.
  EXPECT_FALSE(h.logged(q("auto-reconnect: stable for 60s, tries reset")));
  h.advance(61s);
  EXPECT_TRUE(h.logged(q("auto-reconnect: stable for 60s, tries reset")));
}

TEST(RuntimeReconnectScenario, AUserStopOfASlowEngineEndsWithoutReconnect) {
  RuntimeHarness h;
  h.answerNtpWith(1.5);
  auto& service = h.buildService();
  Started<void> connecting(service.connect(StartReason::user));
  h.advance(3s);
  ASSERT_EQ(service.snapshot().phase, Phase::on);

  // The helper accepts the stop, the engine ignores the terminate and is killed after a while.
  h.tunnel.stopScript.downAfter = 20s;
  h.tunnel.stopScript.lastError = MovaroFailure(FailureCode::coreKilled, q("内核被强制结束"));
  Started<bool> stopping(service.disconnect(StopReason::user));
  h.advance(9s);
  ASSERT_TRUE(stopping.done());
  EXPECT_FALSE(stopping.take());
  h.advance(15s);
  EXPECT_EQ(service.snapshot().phase, Phase::off);
  EXPECT_TRUE(h.logged(q("tunnel down (requested)")));
  h.advance(5min);
  EXPECT_EQ(h.tunnel.callCount(q("start")), 1);
  EXPECT_FALSE(service.snapshot().note);
  EXPECT_FALSE(h.store->getString(q("movaro.connection.lastDisconnectNote")));
  EXPECT_FALSE(service.snapshot().failure);
}

// The engine's side of the configurations, over the repository's catalogue.
class RepositoryConfigSource final : public ConnectionConfigSource {
 public:
  RepositoryConfigSource(SubscriptionRepository& repository, KeyValueStore& store)
      : repository_(repository), store_(store) {}

  QCoro::Task<PreparedConfig> prepare(std::optional<QString> targetTag, std::optional<QSet<QString>>) override {
    const SubscriptionsSnapshot snapshot = repository_.snapshot();
    KernelConfigOptions options;
    options.outboundsJson = snapshot.merged.outboundsJson.value_or(QStringLiteral("[]"));
    options.tags = snapshot.merged.tags();
    options.selectedTag = targetTag;
    options.clockOffsetMs = store_.getInt(QStringLiteral("movaro.clock.offsetMs"));
    PreparedConfig config;
    config.configJson = TargetKernelConfigBuilder().build(
        options, std::nullopt, targetTag ? KernelConfigPurpose::connect : KernelConfigPurpose::urlTest,
        KernelConfigTarget::macos);
    config.outboundsJson = options.outboundsJson;
    config.tags = connectableTags();
    config.clockOffsetMs = options.clockOffsetMs;
    config.rulesSignature = currentRulesSignature();
    config.targetTag = targetTag.value_or(QString());
    co_return config;
  }
  QSet<QString> connectableTags() const override {
    QSet<QString> tags;
    for (const NodeEntry& node : repository_.snapshot().merged.connectable()) tags.insert(node.tag);
    return tags;
  }
  std::optional<QString> currentOutboundsJson() const override { return repository_.snapshot().merged.outboundsJson; }
  QString currentRulesSignature() const override { return QStringLiteral("rules"); }
  SubscriptionsSnapshot subscriptions() const override { return repository_.snapshot(); }
  std::int64_t removalGeneration() const override { return 0; }

 private:
  SubscriptionRepository& repository_;
  KeyValueStore& store_;
};

class GroupSelectionScenario : public repository_test::RepositoryTest {};

TEST_F(GroupSelectionScenario, TheGroupSelectionMeasuresOnceAndStoresTheFastestPreferredNode) {
  const QString hk1 = q("🇭🇰 香港 01"), hk2 = q("🇭🇰 香港 02"), jp = q("🇯🇵 日本 01"), de = q("🇩🇪 德国 01");
  RuntimeHarness h;
  h.answerNtpWith(1.5);
  auto repository = makeRepository();
  run(repository->load());
  const QString id = repository->add(q("机场"), q("https://sub.example.com/a"));
  fetcher.body(FetchIdentity::primary, QStringList{hk1, hk2, jp, de}.join(u'\n'));
  ASSERT_TRUE(run(repository->refresh(id)));
  ASSERT_EQ(repository->snapshot().selectedTag, hk1);

  RepositoryConfigSource source(*repository, *h.store);
  h.buildCalibrator();
  h.service = std::make_unique<DefaultConnectionService>(
      DefaultConnectionService::Dependencies{*h.calibrator, source, h.log, h.clock, h.tunnel, *h.store, h.fake},
      RoutingMode::rule, [] { return false; }, [] { return TunnelMethod::tun; });
  DefaultLatencyService latency(
      DefaultLatencyService::Dependencies{*h.calibrator, source, *h.service, h.log, h.clock, h.tunnel, h.fake});
  h.tunnel.onPollPreconnectUrlTest = [&] {
    return PreconnectUrlTestProgress{{{hk1, 300}, {hk2, 120}, {jp, 50}, {de, 40}}, true};
  };
  const DefaultNodeSelector selector;
  GroupAutoSelector group(
      GroupAutoSelectPorts{
          [&] { return repository->snapshot(); },
          [&] { return latency.snapshot().results(); },
          [&](QString subscriptionId) { return latency.runRound(std::move(subscriptionId)); },
          [&](QString tag, bool userInitiated) { return h.service->selectNode(std::move(tag), userInitiated); },
          [&](const QString& tag) { repository->select(tag); },
      },
      selector, h.log);
  h.advance(1s);
  ASSERT_EQ(h.service->snapshot().phase, Phase::off);

  Started<GroupAutoSelectResult> selecting(group.run(id));
  h.advance(2s);
  ASSERT_TRUE(selecting.done());
  const GroupAutoSelectResult result = selecting.take();
  EXPECT_EQ(result.outcome, GroupAutoSelectOutcome::applied);
  EXPECT_EQ(result.tag, hk2);
  EXPECT_EQ(h.tunnel.callCount(q("startPreconnectUrlTest")), 1);
  EXPECT_EQ(h.tunnel.callCount(q("switchNode")), 0);
  EXPECT_EQ(repository->snapshot().selectedTag, hk2);
  settle();
  EXPECT_EQ(savedState().selectedTag, hk2);

  const QStringList lines = h.messages(q("auto-select"));
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines.first().startsWith(q("分组自动选择：applied"))) << lines.first().toStdString();
  EXPECT_TRUE(lines.first().contains(q("preferredFastest HK 120ms"))) << lines.first().toStdString();

  Started<void> flushing(h.log.flush());
  pumpUntil([&] { return flushing.done(); });
  QFile file(h.logsDir() + q("/latency.log"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QStringList report = QString::fromUtf8(file.readAll()).split(u'\n');
  EXPECT_EQ(report.mid(report.size() - 5),
            (QStringList{q("result: ok=4 failed=0 total=4"), q("  ") + de + q("  40ms"), q("  ") + jp + q("  50ms"),
                         q("  ") + hk2 + q("  120ms"), q("  ") + hk1 + q("  300ms")}));
  h.service.reset();
}

}  // namespace
}  // namespace movaro
