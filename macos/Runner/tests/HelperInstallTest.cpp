/*
 * End-to-end tests of installing the helper. Each test builds an InstallRig over a fresh sandbox
 * and drives prepare, start, status and stop. It then checks the administrator prompts macsim
 * recorded, the owner and mode of installed files, the version the daemon reports, and the logs.
 * Faults come from macsim's JSON files (osascript.json, faults.json), scripted servers at the
 * helper socket, tampered or missing packaged files, or a tools directory without osascript. The
 * virtual clock drives the 60-second cooldown. The HelperInstallJudgement tests use a ClientRig
 * with a canned command result instead: they check how the script's outcome becomes a
 * StartFailure, and inspect the root command and AppleScript source the client builds.
 */
#include <sys/stat.h>

#include <QRegularExpression>
#include <gtest/gtest.h>

#include "HelperInstallRig.h"

namespace movaro::runner::testing {
namespace {

using namespace std::chrono_literals;

// Equal to InstallRig's default prompt; recorded prompts are compared with it.
const char* const kFallbackPrompt = "Movaro 沐岚 需要安装连接服务（只需一次）。";

// Requires uid 0 and no write bit for group or others: mode & 022 covers group-write (020) and
// other-write (002). The ASSERT returns only from this function, so a missing path fails the test
// but the caller's loop goes on.
void expectRootOwnedAndClosed(const QString& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &st), 0) << path.toStdString();
  EXPECT_EQ(st.st_uid, 0u) << path.toStdString();
  EXPECT_EQ(st.st_mode & 022, 0u) << path.toStdString();
}

// From an empty sandbox: one dialog, the built helper, engine and daemon definition installed,
// the daemon answering "36" and logging where Movaro reads it; then a connection end to end.
TEST(HelperInstall, PrepareInstallsTheBuiltHelperAndATunnelRunsThroughIt) {
  InstallRig rig;
  ASSERT_EQ(rig.prepare(), std::nullopt) << rig.installLog().toStdString();
  // Exactly one dialog, showing the default prompt.
  EXPECT_EQ(rig.prompts(), std::vector<std::string>{kFallbackPrompt});
  const auto& brand = rig.client->brand();
  for (const auto& path : {brand.installedHelper(), brand.installedCore(), brand.launchDaemonPlist(), brand.installedHelperDir()})
    expectRootOwnedAndClosed(path);
  EXPECT_EQ(rig.installedVersion(), "36");
  EXPECT_TRUE(helper::testing::eventually([&] {
    return HelperClient::tail(brand.helperLogPath(), 1 << 16).value_or(QString()).contains(QStringLiteral("小助手就绪"));
  }));
  EXPECT_TRUE(rig.installLog().contains(QStringLiteral("✓ 连接服务已装好"))) << rig.installLog().toStdString();
  // The client paused exactly once on the virtual clock, for 1200 ms, during the whole install.
  EXPECT_EQ(rig.clock.pauses(), std::vector<HelperClock::Duration>{1200ms});
  // Root staged and verified its copies in a directory of its own, and left nothing there.
  EXPECT_TRUE(QDir(QString::fromStdString(rig.sandbox.root()) + QStringLiteral("/private/tmp"))
                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                  .isEmpty());

  // Starting after the install shows no new dialog, because the version check now finds the
  // installed helper.
  ASSERT_EQ(rig.start(), std::nullopt);
  EXPECT_EQ(rig.prompts().size(), 1u) << "the installed helper answers 36: no second dialog";
  const auto first = rig.status();
  // Right after start the tunnel may still be connecting or may already be up; both are accepted.
  EXPECT_TRUE(first.first == HelperState::connecting || first.first == HelperState::connected);
  EXPECT_TRUE(rig.reaches(HelperState::connected, QStringLiteral("ready")));
  EXPECT_TRUE(rig.stop());
  EXPECT_TRUE(rig.reaches(HelperState::disconnected));
  // The watcher has recorded no error by the time the tunnel is down.
  EXPECT_EQ(rig.client->watch().lastError(), QString());
}

// Answers to the version request that must not bring up the dialog.
TEST(HelperInstall, VersionAnswersThatInstallNothing) {
  // Each case builds a server at the helper socket that answers the client's version request.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<ScriptedServer>(InstallRig&)> helper;
  };
  const std::vector<Case> cases{
      {"36", [](InstallRig& rig) { return rig.fakeHelper(replyWith(R"({"ok":true,"data":"36"})")); }},
      {"unauthorized",
       [](InstallRig& rig) { return rig.fakeHelper(replyWith(R"({"ok":false,"error":"unauthorized: 拒绝"})")); }},
      {"no answer within the time-out",
       [](InstallRig& rig) {
         // Answers only after the client's 10 s time-out has passed.
         return rig.fakeHelper([](int fd, const std::string&) {
           std::this_thread::sleep_for(11s);
           ScriptedServer::write(fd, R"({"ok":true,"data":"35"})");
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRig rig;
    // Kept in `server` so it listens through prepare(). Declared after the rig, it closes before
    // the rig is destroyed.
    auto server = c.helper(rig);
    EXPECT_EQ(rig.prepare(), std::nullopt);
    EXPECT_TRUE(rig.prompts().empty());
    // No installed helper file is the proof that nothing was installed.
    EXPECT_FALSE(QFileInfo::exists(rig.client->brand().installedHelper()));
  }
}

// 64 held connections make the real helper answer "busy: ": a reinstall cannot help.
TEST(HelperInstall, ABusyHelperIsNotReinstalled) {
  InstallRig rig;
  rig.sandbox.startHelper();
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf bounds the copy to sun_path's size.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", rig.sandbox.sock().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    held.push_back(fd);
  }
  ASSERT_TRUE(helper::testing::eventually([&] {
    // rfind(prefix, 0) == 0 tests "starts with". The request is retried until the helper answers
    // busy, so prepare() below meets a helper that is already saturated.
    return rig.client->send({{"cmd", "version"}}, 3).object.value("error", "").rfind("busy: ", 0) == 0;
  }));
  EXPECT_EQ(rig.prepare(), std::nullopt);
  EXPECT_TRUE(rig.prompts().empty());
  for (const int fd : held) ::close(fd);
}

TEST(HelperInstall, AnOlderHelperIsReplaced) {
  InstallRig rig;
  // An old server answers 35 at the socket. After prepare, asking through the sandbox gives 36, so
  // the newly installed helper now answers there.
  const auto old = rig.fakeHelper(replyWith(R"({"ok":true,"data":"35"})"));
  ASSERT_EQ(rig.prepare(), std::nullopt) << rig.installLog().toStdString();
  EXPECT_EQ(rig.prompts().size(), 1u);
  EXPECT_EQ(rig.installedVersion(), "36");
}

TEST(HelperInstall, CancelledDialogShowsAgainButOncePerStart) {
  InstallRig rig;
  // macsim's dialog will answer cancel, which the client reports as helper_install_cancelled with
  // AppleScript error -128.
  rig.dialogAnswers("cancel");
  const StartFailure cancelled{QStringLiteral("helper_install_cancelled"), QString(), QStringLiteral("AppleScript -128")};
  EXPECT_EQ(rig.prepare(), cancelled);
  // A cancel is not stored, so each prepare and each start shows the dialog again: 1, then 2, then
  // 3 prompts.
  EXPECT_EQ(rig.prepare(), cancelled);
  EXPECT_EQ(rig.prompts().size(), 2u) << "a cancel is not a failure that cools down";
  EXPECT_EQ(rig.start(), cancelled);
  EXPECT_EQ(rig.prompts().size(), 3u) << "one dialog per start";
  EXPECT_FALSE(QFileInfo::exists(rig.client->brand().installedHelper()));
}

// A "✗" from the installer: the log's tail as detail, and no dialog for 60 s.
TEST(HelperInstall, FailedInstallationCoolsDownForAMinute) {
  InstallRig rig;
  // Makes macsim's launchctl fail, so the install script reports a ✗ line and exits with status 1.
  std::ofstream(rig.sandbox.msRoot() + "/faults.json") << R"({"launchctl": "fail"})";
  const auto failure = rig.prepare();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, QStringLiteral("helper_install_failed"));
  EXPECT_EQ(failure->message, QStringLiteral("连接服务没有安装成功，请再试一次。"));
  // The detail carries both the launchctl line and the script's exit line from the log's tail.
  EXPECT_TRUE(failure->detail.contains(QStringLiteral("✗ launchctl bootstrap 失败"))) << failure->detail.toStdString();
  EXPECT_TRUE(failure->detail.contains(QStringLiteral("✗ 安装脚本以状态 1 结束"))) << failure->detail.toStdString();
  EXPECT_EQ(rig.prompts().size(), 1u);

  // With the fault cleared, the stored failure still answers prepare and start without a dialog at
  // 59 s. At 60 s the cooldown has passed, a second dialog appears and the install succeeds.
  std::ofstream(rig.sandbox.msRoot() + "/faults.json") << "{}";
  rig.clock.advance(59s);
  EXPECT_EQ(rig.prepare(), failure);
  EXPECT_EQ(rig.start(), failure);
  EXPECT_EQ(rig.prompts().size(), 1u);
  rig.clock.advance(1s);
  EXPECT_EQ(rig.prepare(), std::nullopt) << rig.installLog().toStdString();
  EXPECT_EQ(rig.prompts().size(), 2u);
}

TEST(HelperInstall, ATamperedPackagedFileInstallsNothing) {
  for (const char* name : {"movaro-core", "geo/geosite-cn.txt"}) {
    SCOPED_TRACE(name);
    InstallRig rig;
    {
      // Appending two bytes changes the file's digest but leaves it present, so the failure is a
      // checksum mismatch, not a missing file.
      QFile packaged(rig.helperDir + u'/' + QLatin1String(name));
      ASSERT_TRUE(packaged.open(QIODevice::Append));
      packaged.write("\n#");
    }
    const auto failure = rig.prepare();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, QStringLiteral("helper_install_failed"));
    EXPECT_TRUE(failure->detail.contains(QStringLiteral("✗ 校验不符: ") + QLatin1String(name))) << failure->detail.toStdString();
    // Neither the helper directory nor the daemon definition exists, so no file was installed.
    EXPECT_FALSE(QFileInfo::exists(rig.client->brand().installedHelperDir()));
    EXPECT_FALSE(QFileInfo::exists(rig.client->brand().launchDaemonPlist()));
  }
}

// Returns an empty array when the file cannot be opened; callers check that the resource side is
// non-empty.
QByteArray fileBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The rule-set lists travel with the helper and land, as App carries them, in the geo directory
// that the engine's configuration names.
TEST(HelperInstall, TheInstalledHelperSeedsItsGeoDirectoryWithAppsRuleSets) {
  InstallRig rig;
  ASSERT_EQ(rig.prepare(), std::nullopt) << rig.installLog().toStdString();
  const auto& brand = rig.client->brand();
  const QString geoDir = QString::fromStdString(rig.sandbox.root()) + QStringLiteral("/Library/Application Support/Movaro/geo");
  // Waits for the helper's ready line in its log before reading the geo files it seeds.
  ASSERT_TRUE(helper::testing::eventually([&] {
    return HelperClient::tail(brand.helperLogPath(), 1 << 16).value_or(QString()).contains(QStringLiteral("小助手就绪"));
  }));
  for (const char* name : {"geoip-cn.txt", "geosite-cn.txt"}) {
    SCOPED_TRACE(name);
    // The ":/" path reads from the Qt resource system compiled into the test.
    const QByteArray asset = fileBytes(QStringLiteral(":/assets/rulesets/") + QLatin1String(name));
    ASSERT_FALSE(asset.isEmpty());
    // The helper directory's geo copy and the engine's geo directory must each hold the resource's
    // exact bytes.
    EXPECT_EQ(fileBytes(brand.installedHelperDir() + QStringLiteral("/geo/") + QLatin1String(name)), asset);
    EXPECT_EQ(fileBytes(geoDir + u'/' + QLatin1String(name)), asset);
  }
  expectRootOwnedAndClosed(brand.installedHelperDir() + QStringLiteral("/geo"));
  const QString log = HelperClient::tail(brand.helperLogPath(), 1 << 16).value_or(QString());
  EXPECT_FALSE(log.contains(QStringLiteral("⚠️⚠️ geo 目录"))) << log.toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("已把随包的 geo 名单播种进"))) << log.toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("geoip-cn.txt、geosite-cn.txt"))) << log.toStdString();
}

TEST(HelperInstall, AMissingPackagedFileIsNamedWithoutADialog) {
  InstallRig rig;
  const auto path = rig.helperDir + QStringLiteral("/movaro-core");
  // movaro-core is removed from the packaged copy.
  ASSERT_TRUE(QFile::remove(path));
  const StartFailure missing{QStringLiteral("helper_install_failed"),
                             QStringLiteral("安装包不完整：缺少 movaro-core，请重新下载沐岚。"), QStringLiteral("missing ") + path};
  // A missing packaged file fails before any dialog. The message names the file, and the detail is
  // "missing " plus its full path.
  EXPECT_EQ(rig.prepare(), missing);
  EXPECT_TRUE(rig.prompts().empty());
  // One second later the same failure comes back again, with still no dialog.
  rig.clock.advance(1s);
  EXPECT_EQ(rig.prepare(), missing) << "not stored: it repeats on every attempt";
}

TEST(HelperInstall, QuotesAndBackslashesArriveUnchanged) {
  // The folder name holds double quotes, a backslash, single quotes, $HOME and backticks, and the
  // prompt holds quotes and a backslash. All of these must survive shell and AppleScript quoting:
  // the prompt is recorded verbatim and the install succeeds.
  const auto folder = QStringLiteral("my \"quoted\" \\ 'odd' $HOME `x` folder");
  const auto prompt = QStringLiteral("Movaro \"沐岚\" needs C:\\helper 'now'");
  InstallRig rig(folder, prompt);
  ASSERT_EQ(rig.prepare(), std::nullopt) << rig.installLog().toStdString();
  EXPECT_EQ(rig.prompts(), std::vector<std::string>{prompt.toStdString()});
  EXPECT_EQ(rig.installedVersion(), "36");
}

TEST(HelperInstall, AnOsascriptThatCannotStartIsAFailedInstallation) {
  // An empty temporary directory serves as the tools directory, so osascript cannot be started
  // from it.
  QTemporaryDir noTools(QStringLiteral("/tmp/mht-XXXXXX"));
  InstallRig rig(QStringLiteral("Downloads"), QString::fromUtf8(kFallbackPrompt), noTools.path());
  const auto failure = rig.prepare();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, QStringLiteral("helper_install_failed"));
  EXPECT_TRUE(failure->detail.startsWith(QStringLiteral("osascript 启动不了"))) << failure->detail.toStdString();
  // Unlike a missing packaged file, this failure is stored and answers during the cooldown.
  EXPECT_EQ(rig.client->installFailureInCooldown(rig.clock.uptime()), failure);
}

// How osascript's outcome and the log are judged.
TEST(HelperInstallJudgement, OutcomesOfTheScript) {
  struct Case {
    const char* name;
    int exitCode;
    std::string out, err;
    std::optional<StartFailure> expected;
    bool stored;
  };
  std::string many;
  for (int i = 1; i <= 40; ++i) many += "line " + std::to_string(i) + "\r";
  QStringList last30;
  for (int i = 11; i <= 40; ++i) last30 << QStringLiteral("line %1").arg(i);
  const QString retry = QStringLiteral("连接服务没有安装成功，请再试一次。");
  // A ✗ line fails even with status 0, and a quarantine line gets its own message. With no output,
  // stderr's "0:120: execution error: sh: boom (5)" becomes "AppleScript 5: sh: boom". Empty
  // stdout and stderr give a fixed detail. A cancel (-128) is the only failure that is not stored.
  const std::vector<Case> cases{
      {"success", 0, "→ 安装\r✓ 连接服务已装好\n", "", std::nullopt, false},
      {"a ✗ line with status 0", 0, many + "✗ 装不上 movaro-core\n", "",
       StartFailure{"helper_install_failed", retry, last30.mid(1).join(u'\n') + QStringLiteral("\n✗ 装不上 movaro-core")}, true},
      {"quarantined", 0, "✗ /x/movaro-core 仍带隔离标记\n", "",
       StartFailure{"helper_install_failed", "系统拦下了连接服务：安装包带着「来路不明」的隔离标记。请重新下载沐岚后再试。",
                    "✗ /x/movaro-core 仍带隔离标记"},
       true},
      {"error without output", 1, "", "0:120: execution error: sh: boom (5)\n",
       StartFailure{"helper_install_failed", retry, "AppleScript 5: sh: boom"}, true},
      {"error without message or output", 1, "", "", StartFailure{"helper_install_failed", retry, "安装脚本没有输出"}, true},
      {"cancelled", 1, "", "0:88: execution error: User canceled. (-128)\n",
       StartFailure{"helper_install_cancelled", "", "AppleScript -128"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRig rig({}, true);
    // The canned result carries the case's exit code, stdout and stderr.
    rig.runner.result = CommandResult{true, {}, c.exitCode, QByteArray::fromStdString(c.out), QByteArray::fromStdString(c.err)};
    std::optional<std::optional<StartFailure>> got;
    rig.client->prepare([&](std::optional<StartFailure> f) { got = f; });
    ASSERT_TRUE(spinUntil([&] { return got.has_value(); }));
    EXPECT_EQ(*got, c.expected);
    // A stored failure is one that answers from the cooldown right afterwards.
    EXPECT_EQ(rig.client->installFailureInCooldown(rig.clock.uptime()).has_value(), c.stored);
    // Movaro writes the output itself, with line feeds.
    const auto log = HelperClient::tail(rig.client->brand().helperInstallLog(), 1 << 20);
    ASSERT_TRUE(log);
    EXPECT_FALSE(log->contains(u'\r'));
  }
}

// Root writes nothing in the user's home: the installation log is Movaro's to write.
TEST(HelperInstallJudgement, TheRootCommandNamesNoUserPath) {
  ClientRig rig({}, true);
  // Builds the root command for packaged files in /pkg.
  const auto command = rig.client->installCommand(QStringLiteral("/pkg"));
  EXPECT_FALSE(command.contains(rig.client->brand().paths().home())) << command.toStdString();
  // The lookahead matches any '>' not followed by "&1", so the only redirection allowed is 2>&1.
  EXPECT_FALSE(command.contains(QRegularExpression(QStringLiteral(">(?!&1)")))) << "no redirect into any file";
  // The packaged files are only copied; what runs is the verified copy.
  for (const auto& line : command.split(u'\n')) {
    if (line.contains(QStringLiteral("/pkg/"))) {
      EXPECT_TRUE(line.startsWith(QStringLiteral("/bin/cp "))) << line.toStdString();
    }
  }
  // The script runs from $d with stderr merged into stdout, which the client reads back as the
  // install output.
  EXPECT_TRUE(command.contains(QStringLiteral("/bin/bash \"$d/install-helper.sh\" 2>&1")));
}

TEST(HelperInstallJudgement, ScriptSourceQuotesAsAppleScriptReadsIt) {
  // The AppleScript literal escapes backslashes and double quotes and wraps the text in double
  // quotes.
  EXPECT_EQ(HelperClient::appleScriptQuoted(QStringLiteral(R"(a "b" \c)")), QStringLiteral(R"("a \"b\" \\c")"));
  EXPECT_EQ(HelperClient::installScriptSource(QStringLiteral("echo 1"), QStringLiteral("P")),
            QStringLiteral(R"(do shell script "echo 1" with prompt "P" with administrator privileges)"));
}

}  // namespace
}  // namespace movaro::runner::testing
