/*
 * Runs prepareConfig end to end with a recording log, a scripted ruleset installer and an
 * in-memory store. It compares the PreparedConfig with what the target builder makes from options
 * written out by hand. The fixture's ports are built from its own members, so a Fixture must
 * outlive each prepare call. Cases cover ruleset failure per target, latency preparations with no
 * selected node, subset outbounds and error codes. Others cover the quick-mode control endpoint,
 * the platform to target mapping and, for a large catalogue, which work leaves the event loop
 * thread.
 */
#include "core/engine/config_preparation.h"

#include <atomic>

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include "config/config_fixture.h"
#include "core/config/config_contracts.h"
#include "core/config/kernel_config_builder.h"
#include "core/config/user_rule_book.h"
#include "core/subscription/heavy_work.h"
#include "core/model/failure.h"
#include "support/memory_key_value_store.h"
#include "support/run_until_done.h"
#include "storage/recording_log.h"

namespace movaro {
namespace {

using test_support::MemoryKeyValueStore;
using test_support::runUntilDone;
using testing_fakes::RecordingLog;

// Counts calls, can throw, and notes whether every call ran on the application's main thread.
class ScriptedInstaller final : public RulesetInstaller {
 public:
  QCoro::Task<std::optional<QString>> ensureInstalled() override {
    ++calls;
    // Combined with the previous value, so one off-thread call leaves it false for good.
    onMainThread = onMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    if (fail) throw std::runtime_error("disk full");
    std::optional<QString> answer = directory;  // a copy: GCC 12 moves from a member named in co_return
    co_return answer;
  }
  // This default directory is the geo directory that the macOS test expects in its options.
  std::optional<QString> directory = QStringLiteral("/var/rulesets");
  bool fail = false;
  int calls = 0;
  bool onMainThread = true;
};

// Remembers whether every line came in on the event loop's thread.
class ThreadCheckingLog final : public DiagnosticLog {
 public:
  void log(LogLevel level, const QString& tag, const QString& message) noexcept override {
    // Only ever set, never reset, so one line from another thread is enough; atomic because that
    // write may come from off the loop.
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) offThread = true;
    inner.log(level, tag, message);
  }
  QCoro::Task<> flush() override { co_return; }
  QCoro::Task<> rotateForNewConnection() override { co_return; }
  QCoro::Task<> writeLatencyLog(QString) override { co_return; }
  QCoro::Task<QString> exportLog(AppInfo) override { co_return QString(); }
  QCoro::Task<QString> screenText() override { co_return QString(); }
  RecordingLog inner;
  std::atomic<bool> offThread{false};
};

// The real builder, noting whether it ran on the event loop's thread.
class ThreadNotingBuilder final : public KernelConfigBuilder {
 public:
  explicit ThreadNotingBuilder(std::atomic<bool>& offLoop) : offLoop_(offLoop) {}
  nlohmann::json buildObject(const KernelConfigOptions& options) const override {
    // Plain assignment, so the flag reflects only the most recent build call.
    offLoop_ = QThread::currentThread() != QCoreApplication::instance()->thread();
    return DefaultKernelConfigBuilder().buildObject(options);
  }

 private:
  // Refers to the test's own flag, which must outlive this builder.
  std::atomic<bool>& offLoop_;
};

// One custom rule with the direct action, shared by the prepared inputs and the expected options.
const QList<UserRule> kRules = {
    UserRule{QStringLiteral("rule-1"), QStringLiteral("shop.example"), UserRuleAction::direct}};

// Each catalogue tag becomes a node entry whose first two fields are the tag and whose third is
// empty. Local network access is turned off so the expected options can match.
ConfigPrepareInput catalogueInput(KernelConfigTarget target) {
  ConfigPrepareInput input;
  for (const QString& tag : config_fixture::catalogueTags()) input.merged.entries.append(NodeEntry{tag, tag, QString()});
  input.merged.outboundsJson = config_fixture::catalogueOutbounds();
  input.rules = kRules;
  input.preferences.ruleSource = UserRuleSource::custom;
  input.preferences.allowLocalNetwork = false;
  input.target = target;
  return input;
}

struct Fixture {
  RecordingLog log;
  ScriptedInstaller installer;
  MemoryKeyValueStore store;

  // Ports are built anew for each call from the same members, so log lines and installer calls
  // accumulate across prepare calls on one Fixture.
  ConfigPreparePorts ports() { return ConfigPreparePorts{log, installer, store}; }

  PreparedConfig prepare(ConfigPrepareInput input, std::optional<QString> target,
                         std::optional<QSet<QString>> onlyTags = std::nullopt) {
    return runUntilDone(prepareConfig(std::move(input), std::move(target), std::move(onlyTags), ports()));
  }
};

TEST(ConfigPreparation, ConnectOnMacosBuildsTheMacosTargetWithEveryOption) {
  Fixture f;
  // The stored clock offset of -1200 ms must reach both the builder options and the prepared
  // config.
  runUntilDone(f.store.setInt(QString::fromUtf16(kClockOffsetKey), -1200));
  const PreparedConfig config = f.prepare(catalogueInput(KernelConfigTarget::macos), QStringLiteral("Tokyo"));

  KernelConfigOptions options;
  options.outboundsJson = config_fixture::catalogueOutbounds();
  options.tags = config_fixture::catalogueTags();
  options.selectedTag = QStringLiteral("Tokyo");
  options.geoDirectory = QStringLiteral("/var/rulesets");
  options.dnsUpstream = KernelConfigConstants::standard().overseasDoh;
  options.directDnsServer = KernelConfigConstants::standard().mainlandDnsUdp;
  options.allowLocalNetwork = false;
  options.userRules = kRules;
  options.ntpServers = KernelConfigConstants::standard().ntpServers;
  options.clockOffsetMs = -1200;
  // Built with no extra argument, the connect purpose and the macOS target, so any difference in
  // the prepared JSON points to an option that was set differently.
  const QString expected = TargetKernelConfigBuilder().build(options, std::nullopt, KernelConfigPurpose::connect,
                                                             KernelConfigTarget::macos);
  EXPECT_EQ(config.configJson, expected);
  EXPECT_EQ(config.targetTag, QStringLiteral("Tokyo"));
  EXPECT_EQ(config.clockOffsetMs, -1200);
  EXPECT_EQ(config.tags, (QSet<QString>{QStringLiteral("🇭🇰 Hong Kong 01"), QStringLiteral("Tokyo")}));
  EXPECT_EQ(config.outboundsJson, config_fixture::catalogueOutbounds());
  EXPECT_TRUE(config.rulesetsReady);
  // A connect preparation installs rulesets exactly once.
  EXPECT_EQ(f.installer.calls, 1);
}

TEST(ConfigPreparation, RulesetFailureIsLoggedAndOnlyMattersOffMacosAndWindowsTun) {
  struct Case {
    KernelConfigTarget target;
    bool throws;
    bool ready;
  };
  // Each row gives the target, whether the installer throws and the expected readiness. The
  // directory is always absent, so an install that returns nothing counts as not ready on Android
  // but ready on macOS and Windows TUN.
  const Case cases[] = {
      {KernelConfigTarget::macos, true, true},      {KernelConfigTarget::windowsTun, false, true},
      {KernelConfigTarget::android, false, false},  {KernelConfigTarget::android, true, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.installer.fail = c.throws;
    f.installer.directory = std::nullopt;
    const PreparedConfig config = f.prepare(catalogueInput(c.target), QStringLiteral("Tokyo"));
    EXPECT_EQ(config.rulesetsReady, c.ready) << toName(c.target).toStdString();
    // Only a throwing install leaves a warning; an absent directory alone logs nothing.
    EXPECT_EQ(f.log.messages(LogLevel::warn).join(u'|'),
              c.throws ? QStringLiteral("ruleset install threw: disk full") : QString());
  }
}

TEST(ConfigPreparation, LatencyConfigurationNeedsNoRulesetsAndHasNoTarget) {
  Fixture f;
  ConfigPrepareInput input = catalogueInput(KernelConfigTarget::macos);
  input.preferences.ruleSource = UserRuleSource::system;
  // No selected tag makes this a latency preparation: the installer is not called, readiness is
  // true and no clock offset comes back.
  const PreparedConfig config = f.prepare(input, std::nullopt);
  EXPECT_EQ(config.targetTag, QString());
  EXPECT_EQ(f.installer.calls, 0);
  EXPECT_TRUE(config.rulesetsReady);
  EXPECT_EQ(config.clockOffsetMs, std::nullopt);
  // The signature follows the system source set on this input, not the custom one from
  // catalogueInput.
  EXPECT_EQ(config.rulesSignature, DefaultUserRuleBook().signature(UserRuleSource::system, kRules));
}

TEST(ConfigPreparation, OnlyTagsCutsTheListOrFallsBackToItWhole) {
  Fixture f;
  const PreparedConfig subset =
      f.prepare(catalogueInput(KernelConfigTarget::macos), std::nullopt, QSet<QString>{QStringLiteral("Tokyo")});
  EXPECT_EQ(subset.tags, QSet<QString>{QStringLiteral("Tokyo")});
  EXPECT_TRUE(subset.outboundsJson.contains(QStringLiteral("jp.example.net")));
  EXPECT_FALSE(subset.outboundsJson.contains(QStringLiteral("hk.example.net")));
  // A successful cut logs nothing, which keeps the warning list below to exactly one line.
  EXPECT_TRUE(f.log.lines.isEmpty());

  // A detour to nowhere: the cut cannot be made safely.
  ConfigPrepareInput broken = catalogueInput(KernelConfigTarget::macos);
  // Pointing a detour at an unknown tag makes the cut impossible, so the full outbound list and
  // both tags come back with one warning.
  broken.merged.outboundsJson->replace(QStringLiteral(R"("detour":"direct")"), QStringLiteral(R"("detour":"gone")"));
  const PreparedConfig whole = f.prepare(broken, std::nullopt, QSet<QString>{QStringLiteral("Tokyo")});
  EXPECT_EQ(whole.outboundsJson, *broken.merged.outboundsJson);
  EXPECT_EQ(whole.tags.size(), 2);
  EXPECT_EQ(f.log.messages(LogLevel::warn),
            QStringList{QStringLiteral("check probe: outbound subset unavailable, using the full config")});

  // A connection ignores onlyTags.
  const PreparedConfig connect = f.prepare(catalogueInput(KernelConfigTarget::macos), QStringLiteral("Tokyo"),
                                           QSet<QString>{QStringLiteral("Tokyo")});
  EXPECT_EQ(connect.outboundsJson, config_fixture::catalogueOutbounds());
}

TEST(ConfigPreparation, FailuresCarryTheirCodeAndText) {
  Fixture f;
  ConfigPrepareInput empty = catalogueInput(KernelConfigTarget::macos);
  // No outbound list at all fails with the empty-outbounds code.
  empty.merged.outboundsJson = std::nullopt;
  try {
    f.prepare(empty, QStringLiteral("Tokyo"));
    ADD_FAILURE() << "no failure";
  } catch (const KernelConfigException& failure) {
    EXPECT_EQ(failure.code(), FailureCode::emptyOutbounds);
  }

  try {
    // The quick Windows target with no control endpoint in the ports fails as a platform call.
    f.prepare(catalogueInput(KernelConfigTarget::windowsQuick), QStringLiteral("Tokyo"));
    ADD_FAILURE() << "no failure";
  } catch (const MovaroFailure& failure) {
    EXPECT_EQ(failure.code(), FailureCode::platformCallFailed);
    EXPECT_EQ(failure.message(), QStringLiteral("快速模式的控制端口还没有准备好"));
  }

  // A selected tag the catalogue lacks is the builder's own failure and passes unchanged.
  try {
    f.prepare(catalogueInput(KernelConfigTarget::macos), QStringLiteral("Missing"));
    ADD_FAILURE() << "no failure";
  } catch (const MovaroFailure& failure) {
    EXPECT_EQ(failure.code(), FailureCode::selectedNodeNotFound);
  }
}

TEST(ConfigPreparation, QuickConnectionTakesTheControlEndpoint) {
  Fixture f;
  ConfigPreparePorts ports = f.ports();
  // The endpoint's port must show up in the built config on the loopback address.
  ports.controlEndpoint = [] { return ControlEndpoint{9090, QStringLiteral("s3cret")}; };
  const PreparedConfig config = runUntilDone(prepareConfig(catalogueInput(KernelConfigTarget::windowsQuick),
                                                           QStringLiteral("Tokyo"), std::nullopt, ports));
  EXPECT_TRUE(config.configJson.contains(QStringLiteral("127.0.0.1:9090")));
}

TEST(ConfigPreparation, TargetFollowsThePlatformKind) {
  struct Case {
    PlatformKind kind;
    QSet<TunnelMethod> methods;
    TunnelMethod method;
    KernelConfigTarget expected;
  };
  const QSet<TunnelMethod> both{TunnelMethod::tun, TunnelMethod::quick};
  // Android and the test kind build the Android target, and macOS builds its own target whatever
  // the method. Windows builds the quick target only when quick is both asked for and offered, and
  // the TUN target otherwise.
  const Case cases[] = {
      {PlatformKind::android, both, TunnelMethod::quick, KernelConfigTarget::android},
      {PlatformKind::fake, both, TunnelMethod::tun, KernelConfigTarget::android},
      {PlatformKind::macos, both, TunnelMethod::quick, KernelConfigTarget::macos},
      {PlatformKind::windows, both, TunnelMethod::quick, KernelConfigTarget::windowsQuick},
      {PlatformKind::windows, {TunnelMethod::tun}, TunnelMethod::quick, KernelConfigTarget::windowsTun},
      {PlatformKind::windows, both, TunnelMethod::tun, KernelConfigTarget::windowsTun},
  };
  for (const Case& c : cases) {
    TunnelCapabilities capabilities;
    capabilities.kind = c.kind;
    capabilities.methods = c.methods;
    EXPECT_EQ(configTargetFor(capabilities, c.method), c.expected) << toName(c.kind).toStdString();
  }
}

TEST(ConfigPreparation, LargeCatalogueIsBuiltOffTheLoopWhileCollaboratorsStayOnIt) {
  ThreadCheckingLog log;
  ScriptedInstaller installer;
  installer.fail = true;  // makes the preparation log
  MemoryKeyValueStore store;
  ConfigPrepareInput input;
  QString outbounds = QStringLiteral("[");
  // 3000 trojan entries make the JSON longer than kHeavyWorkThreshold, which the assertion below
  // confirms before anything runs.
  for (int i = 0; i < 3000; ++i) {
    const QString tag = QStringLiteral("node-%1").arg(i);
    if (i) outbounds += u',';
    outbounds += QStringLiteral(R"({"type":"trojan","tag":"%1","server":"n%2.example.net","server_port":443,"password":"p%2"})")
                     .arg(tag)
                     .arg(i);
    input.merged.entries.append(NodeEntry{tag, tag, QString()});
  }
  outbounds += u']';
  ASSERT_GT(outbounds.size(), kHeavyWorkThreshold);
  input.merged.outboundsJson = outbounds;
  input.target = KernelConfigTarget::macos;

  std::atomic<bool> builtOffLoop{false};
  ConfigPreparePorts ports{log, installer, store};
  // The noting builder is wrapped in the target builder with the standard constants, so only the
  // thread check differs from a normal build.
  ports.builder = TargetKernelConfigBuilder(std::make_shared<ThreadNotingBuilder>(builtOffLoop),
                                            KernelConfigConstants::standard());
  const PreparedConfig config =
      runUntilDone(prepareConfig(input, QStringLiteral("node-2999"), std::nullopt, ports));
  EXPECT_EQ(config.tags.size(), 3000);
  EXPECT_TRUE(config.configJson.contains(QStringLiteral("n2999.example.net")));
  // Log lines and installer calls stay on the loop thread, while the build itself runs off it.
  EXPECT_FALSE(log.offThread.load());
  EXPECT_TRUE(installer.onMainThread);
  EXPECT_EQ(log.inner.messages(LogLevel::warn), QStringList{QStringLiteral("ruleset install threw: disk full")});
  EXPECT_TRUE(builtOffLoop.load());
}

}  // namespace
}  // namespace movaro
