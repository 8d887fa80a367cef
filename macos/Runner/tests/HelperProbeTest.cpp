// The helper probe over a relocated layout: real files, quarantine marks set by macsim's xattr,
// a scripted helper socket and the client's own record of a failed installation.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include "ConnectionCheck.h"
#include "HelperProbeSources.h"
#include "HelperTestSupport.h"
#include "core/async/fake_scheduler.h"

namespace movaro::runner {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

// Builds a client over a fresh relocated layout and a ConnectionCheck fed by that client's probe
// sources. A test that edits `sources` afterwards passes it to the check again, as the
// translocation test does.
struct ProbeRig {
  // The empty root gives the client its own temporary directory. The check runs on the fake
  // scheduler, so its timers move only when the test advances it.
  explicit ProbeRig(bool resources = false) : client({}, resources), check(scheduler, {}) {
    sources = helperProbeSources(*client.client, client.clock);
    check.setHelperSources(sources);
  }
  std::string helper() const { return client.client->brand().installedHelper().toStdString(); }
  std::string core() const { return client.client->brand().installedCore().toStdString(); }

  // Empty helper and core files are enough for both "已装" lines. No LaunchDaemon plist is written,
  // so that line stays "没有".
  void install() {
    const auto& brand = client.client->brand();
    QDir().mkpath(brand.installedHelperDir());
    for (const auto& path : {brand.installedHelper(), brand.installedCore()}) {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
  }
  // MACSIM_ROOT points macsim's xattr at this rig's root, so the mark lands inside the relocated
  // layout. A non-zero exit fails the test and prints the tool's stderr.
  void quarantine(const QString& path) {
    QProcess xattr;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MACSIM_ROOT"), client.rootPath);
    xattr.setProcessEnvironment(env);
    xattr.start(QStringLiteral(MACSIM_DIR "/xattr"),
                {QStringLiteral("-w"), QStringLiteral("com.apple.quarantine"), QStringLiteral("0081;6650a1b2;Safari;"), path});
    ASSERT_TRUE(xattr.waitForFinished(30000));
    ASSERT_EQ(xattr.exitCode(), 0) << xattr.readAllStandardError().toStdString();
  }
  // Spins the event loop until the callback fires. On time-out it records a failure and returns an
  // empty json, so the comparison that follows fails instead of crashing.
  ordered_json probe() {
    std::optional<ordered_json> answer;
    check.helperProbe([&](ordered_json m) { answer = std::move(m); });
    EXPECT_TRUE(spinUntil([&] { return answer.has_value(); }));
    return answer.value_or(ordered_json());
  }

  // Members are constructed in declaration order: `scheduler` is declared before `check`, which
  // takes it in the initializer list. The constructor body then reads `client` to build `sources`.
  ClientRig client;
  FakeScheduler scheduler;
  ConnectionCheck check;
  HelperProbeSources sources;
};

// With no files, daemon, socket or helper, the detail has exactly five lines in this fixed order:
// helper, core, LaunchDaemon, socket, version.
TEST(HelperProbe, NothingInstalledGivesTheFiveLines) {
  ProbeRig rig;
  EXPECT_EQ(rig.probe(), (ordered_json{{"verdict", "notInstalled"},
                                       {"detail",
                                        {"未装: " + rig.helper(), "未装: " + rig.core(), "LaunchDaemon: 没有",
                                         "通信入口: 不在", "小助手版本: 连不上"}}}));
}

TEST(HelperProbe, VersionAnswersAndTheQuarantineMark) {
  struct Case {
    const char* name;
    std::string reply;
    bool quarantined;
    std::string verdict;
    std::string versionLine;
  };
  // "quarantined wins": the version matches, yet the verdict is quarantined, so the mark outranks
  // the version check. "no text": a numeric `data` prints as "?" and counts as too old.
  const std::vector<Case> cases{
      {"current", R"({"ok":true,"data":"36"})", false, "ready", "小助手版本: 36（期望 36）"},
      {"older", R"({"ok":true,"data":"35"})", false, "helperTooOld", "小助手版本: 35（期望 36）"},
      {"no text", R"({"ok":true,"data":35})", false, "helperTooOld", "小助手版本: ?（期望 36）"},
      {"quarantined wins", R"({"ok":true,"data":"36"})", true, "quarantined", "小助手版本: 36（期望 36）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRig rig;
    rig.install();
    if (c.quarantined) rig.quarantine(rig.client.client->brand().installedHelper());
    // A listening server at the client's socket path turns the socket line into "在".
    ScriptedServer server(rig.client.socketPath(), replyWith(c.reply));
    const auto helperLine = "已装: " + rig.helper() + (c.quarantined ? "（★仍带隔离标记）" : "");
    EXPECT_EQ(rig.probe(), (ordered_json{{"verdict", c.verdict},
                                         {"detail",
                                          {helperLine, "已装: " + rig.core(), "LaunchDaemon: 没有", "通信入口: 在",
                                           c.versionLine}}}));
    // Each probe sends exactly one request, {"cmd":"version"}.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(server.requests()[0]), (nlohmann::json{{"cmd", "version"}}));
  }
}

TEST(HelperProbe, ASilentHelperIsNoAnswerAndATranslocatedAppAddsItsLine) {
  ProbeRig rig;
  // A bundle path under AppTranslocation adds a starred line between the socket line and the
  // version line.
  rig.sources.bundlePath = QStringLiteral("/private/var/folders/x/T/AppTranslocation/ABC/d/Movaro.app");
  rig.check.setHelperSources(rig.sources);
  // The handler keeps the connection open without writing, so the version line reads "没答上话" and
  // the verdict is noAnswer.
  ScriptedServer server(rig.client.socketPath(),
                        [&server](int fd, const std::string&) { server.holdUntilPeerCloses(fd); });
  const auto map = rig.probe();
  EXPECT_EQ(map["verdict"], "noAnswer");
  EXPECT_EQ(map["detail"], (ordered_json{"未装: " + rig.helper(), "未装: " + rig.core(), "LaunchDaemon: 没有",
                                         "通信入口: 在", "★App 正在「随机只读路径」里运行（没拖进「应用程序」就直接打开了）",
                                         "小助手版本: 没答上话"}));
}

TEST(HelperProbe, AFailedInstallationReportsForSixtySeconds) {
  // `true` gives the client a resources directory, so `prepare` runs the scripted runner and
  // reports a StartFailure.
  ProbeRig rig(true);
  rig.client.runner.result = CommandResult{true, {}, 1, {}, QByteArray("0:120: execution error: sh: boom (5)\n")};
  std::optional<std::optional<StartFailure>> got;
  rig.client.client->prepare([&](std::optional<StartFailure> f) { got = f; });
  ASSERT_TRUE(spinUntil([&] { return got.has_value(); }));
  ASSERT_TRUE(*got);

  // 30 s after the failure falls inside the 60 s cooldown, so the verdict and message report the
  // failed install, and the cooldown line is the fifth detail line.
  rig.client.clock.advance(30s);
  const auto during = rig.probe();
  EXPECT_EQ(during["verdict"], "installFailed");
  EXPECT_EQ(during["message"], "连接服务没有安装成功，请再试一次。");
  EXPECT_EQ(during["detail"][4], "安装冷却: 60 秒内装过且失败");

  // 30 s + 31 s = 61 s, past the cooldown. The message is gone and the detail is back to five
  // lines.
  rig.client.clock.advance(31s);
  const auto after = rig.probe();
  EXPECT_EQ(after["verdict"], "notInstalled");
  EXPECT_FALSE(after.contains("message"));
  EXPECT_EQ(after["detail"].size(), 5u);
}

TEST(HelperProbe, TwoProbesInARowAreIndependent) {
  ProbeRig rig;
  std::vector<ordered_json> first, second;
  rig.check.helperProbe([&](ordered_json m) { first.push_back(std::move(m)); });
  rig.check.helperProbe([&](ordered_json m) { second.push_back(std::move(m)); });
  ASSERT_TRUE(spinUntil([&] { return first.size() == 1 && second.size() == 1; }));
  // After both answers arrive, advancing the fake scheduler 5 s must not deliver a second, late
  // answer to either callback.
  rig.scheduler.advance(5s);
  QCoreApplication::processEvents();
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0], second[0]);
}

}  // namespace
}  // namespace movaro::runner
