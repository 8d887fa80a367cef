/*
 * Runs the update script's verify step against zips built in a sandbox and checks which exit code
 * and log line each fault gives. The shown codes are 0 for a pass, 10 for package faults, 11 for a
 * bundle ID mismatch, 12 for certificate or signature faults, 13 for build number faults, 14 for a
 * bad target and 2 for bad arguments. Each case builds its package fresh under newDir, runs
 * verify, and then checks the script's output, the log file and the stage directory.
 */
#include <QDir>
#include <QFile>
#include <functional>

#include "mac_update_fixture.h"
#include "bundle_id.h"

namespace movaro::testing {
namespace {

using Setup = std::function<QStringList(MacUpdateSandbox&)>;

class SwapScriptVerify : public MacUpdateSandbox {
 public:
  // Scratch folder where cases assemble new bundles; the cases loop deletes it before each case so
  // files from one case never reach the next.
  QString newDir() { return root + QStringLiteral("/build"); }

  // verify with the package and extra options.
  Ran verify(const QString& zip, const QStringList& extra = {}) {
    // The package option comes first, then the fixture's shared options, then the case's own, so a
    // case can add flags such as --expect-build.
    return script(QStringList{QStringLiteral("verify"), QStringLiteral("--zip"), zip} + commonArgs() + extra);
  }

  friend struct Case;
};

// One row of the verify table: the exit code expected and a piece of text that must appear in both
// the output and the log.
struct Case {
  const char* name;
  int code;
  const char* logText;
  // Builds whatever the case needs and returns the path handed to --zip, which need not exist.
  std::function<QString(SwapScriptVerify&)> package;  // the zip
  QStringList extra{};
};

TEST_F(SwapScriptVerify, CausesGiveTheirCodesAndLogLines) {
  const std::vector<Case> cases = {
      {"newer build, same certificate", 0, "✓ 新包校验通过",
       [](SwapScriptVerify& t) { return t.zipBundle(t.makeBundle(t.newDir(), 3)); }},
      {"non-numeric builds only warn", 0, "⚠️ 构建号不是纯数字(新 3b / 旧 2),不比大小",
       [](SwapScriptVerify& t) {
         // The integer build is 0 here while the string build "3b" is passed as well; the expected
         // text shows the old bundle's build as 2.
         return t.zipBundle(t.makeBundle(t.newDir(), 0, QStringLiteral("stay"), QStringLiteral("Dev"),
                                         QStringLiteral(MOVARO_BUNDLE_ID), QStringLiteral("3b")));
       }},
      {"expected version differs: only logged", 0, "⚠️ 新包版本名 0.2.3 与版本文件写的 9.9 不同(只记录)",
       [](SwapScriptVerify& t) { return t.zipBundle(t.makeBundle(t.newDir(), 3)); },
       {QStringLiteral("--expect-version"), QStringLiteral("9.9")}},
      {"missing package", 10, "✗ 安装包不在:", [](SwapScriptVerify& t) { return t.root + QStringLiteral("/none.zip"); }},
      {"not a zip", 10, "✗ 解压失败(不是 zip 或已损坏):",
       [](SwapScriptVerify& t) {
         t.writeText(t.root + QStringLiteral("/bad.zip"), QStringLiteral("not a zip at all"));
         return t.root + QStringLiteral("/bad.zip");
       }},
      {"two bundles", 10, "✗ 解开的包里不是恰好一个 .app",
       [](SwapScriptVerify& t) {
         t.makeBundle(t.newDir() + QStringLiteral("/a"), 3);
         t.makeBundle(t.newDir() + QStringLiteral("/b"), 3);
         // Moving b's bundle into a under another name leaves folder a holding two .app bundles,
         // so the archive unpacks to more than one.
         QDir().rename(t.newDir() + QStringLiteral("/b/Movaro.app"), t.newDir() + QStringLiteral("/a/Other.app"));
         const auto zip = t.root + QStringLiteral("/two.zip");
         // ditto -c -k writes a zip archive of the folder's contents.
         t.tool(QStringLiteral("ditto"), {QStringLiteral("-c"), QStringLiteral("-k"), t.newDir() + QStringLiteral("/a"), zip});
         return zip;
       }},
      {"no executable", 10, "✗ 新包没有可执行文件:Contents/MacOS/Movaro",
       [](SwapScriptVerify& t) {
         const auto app = t.makeBundle(t.newDir(), 3, QStringLiteral("stay"), QString());
         // The bundle is made and then its executable is deleted, so the check fails on the
         // missing file itself.
         QFile::remove(app + QStringLiteral("/Contents/MacOS/Movaro"));
         return t.zipBundle(app);
       }},
      {"other bundle id", 11, "✗ Bundle ID 不同:新包「com.example.other」、旧包「com.movaro.mobileclient.mac」",
       [](SwapScriptVerify& t) {
         return t.zipBundle(t.makeBundle(t.newDir(), 3, QStringLiteral("stay"), QStringLiteral("Dev"),
                                         QStringLiteral("com.example.other")));
       }},
      {"other certificate", 12, "✗ 签名证书与旧包不同:新包「Developer ID Application: Other」",
       [](SwapScriptVerify& t) {
         return t.zipBundle(t.makeBundle(t.newDir(), 3, QStringLiteral("stay"), QStringLiteral("Other")));
       }},
      {"ad-hoc new bundle", 12, "✗ 没有证书可比(旧包「",
       [](SwapScriptVerify& t) {
         return t.zipBundle(t.makeBundle(t.newDir(), 3, QStringLiteral("stay"), QStringLiteral("-")));
       }},
      {"changed after signing", 12, "✗ 新包签名校验没过:",
       [](SwapScriptVerify& t) {
         const auto app = t.makeBundle(t.newDir(), 3);
         // Writing into Resources after makeBundle has returned alters a file inside the finished
         // bundle, which is what the case named changed after signing expects verify to reject
         // with code 12.
         t.writeText(app + QStringLiteral("/Contents/Resources/behaviour"), QStringLiteral("exit-now"));
         return t.zipBundle(app);
       }},
      {"same build", 13, "✗ 新包构建号 2 不比旧包 2 大",
       [](SwapScriptVerify& t) { return t.zipBundle(t.makeBundle(t.newDir(), 2)); }},
      {"expected build differs though newer", 13, "✗ 新包构建号 4 与版本文件写的 3 对不上",
       [](SwapScriptVerify& t) { return t.zipBundle(t.makeBundle(t.newDir(), 4)); },
       {QStringLiteral("--expect-build"), QStringLiteral("3")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is removed too, so the log check only sees lines written by this case's run.
    QDir(newDir()).removeRecursively();
    QFile::remove(logPath);
    const auto zip = c.package(*this);
    const auto r = verify(zip, c.extra);
    EXPECT_EQ(r.exitCode, c.code) << r.output.toStdString();
    EXPECT_TRUE(r.output.contains(QString::fromUtf8(c.logText))) << r.output.toStdString();
    EXPECT_TRUE(readText(logPath).contains(QString::fromUtf8(c.logText))) << readText(logPath).toStdString();
    // Only a passed package stays in the stage.
    EXPECT_EQ(exists(stage + QStringLiteral("/new/Movaro.app")), c.code == 0);
    // A passing package must also carry the quarantine attribute once it is staged.
    if (c.code == 0) {
      EXPECT_TRUE(hasQuarantine(stage + QStringLiteral("/new/Movaro.app")));
    }
  }
}

TEST_F(SwapScriptVerify, TargetThatIsNoBundleGives14) {
  const auto zip = zipBundle(makeBundle(newDir(), 3));
  // The zip is valid, but removing the target's Info.plist makes the target fail its .app check,
  // giving code 14.
  QFile::remove(target + QStringLiteral("/Contents/Info.plist"));
  const auto r = verify(zip);
  EXPECT_EQ(r.exitCode, 14);
  EXPECT_TRUE(r.output.contains(QStringLiteral("✗ 目标不是一个 .app:") + target)) << r.output.toStdString();
}

TEST_F(SwapScriptVerify, MacosxFolderBesideTheBundleStillCountsAsOne) {
  const auto dir = newDir() + QStringLiteral("/pkg");
  makeBundle(dir, 3);
  // A __MACOSX tree next to the bundle, holding a ._ file, must not count as a second .app.
  writeText(dir + QStringLiteral("/__MACOSX/Movaro.app/._Info.plist"), QStringLiteral("resource fork"));
  const auto zip = root + QStringLiteral("/macosx.zip");
  // ASSERT stops the test here if the archive could not be made, so verify never runs on a missing
  // zip.
  ASSERT_EQ(tool(QStringLiteral("ditto"), {QStringLiteral("-c"), QStringLiteral("-k"), dir, zip}).exitCode, 0);
  const auto r = verify(zip);
  EXPECT_EQ(r.exitCode, 0) << r.output.toStdString();
}

// Argument checks for both verify and swap all exit with 2; these calls leave out the fixture's
// shared options.
TEST_F(SwapScriptVerify, ArgumentErrorsExitWith2) {
  struct Arg {
    QStringList args;
    const char* text;
  };
  const std::vector<Arg> cases = {
      {{QStringLiteral("verify"), QStringLiteral("--zip")}, "--zip 缺参数值"},
      {{QStringLiteral("verify"), QStringLiteral("--bogus"), QStringLiteral("x")}, "不认识的参数:--bogus"},
      {{QStringLiteral("verify"), QStringLiteral("--zip"), QStringLiteral("/z.zip"), QStringLiteral("--target"),
        QStringLiteral("rel/X.app"), QStringLiteral("--stage"), QStringLiteral("/a/b")},
       "--target 要给 .app 的绝对路径:rel/X.app"},
      {{QStringLiteral("verify"), QStringLiteral("--zip"), QStringLiteral("/z.zip"), QStringLiteral("--target"),
        QStringLiteral("/A/X.app"), QStringLiteral("--stage"), QStringLiteral("/a")},
       "--stage 要给绝对路径:/a"},
      {{QStringLiteral("swap"), QStringLiteral("--pid"), QStringLiteral("x1"), QStringLiteral("--target"),
        QStringLiteral("/A/X.app"), QStringLiteral("--stage"), QStringLiteral("/a/b")},
       "--pid 要给旧 App 的进程号"},
      {{QStringLiteral("swap"), QStringLiteral("--pid"), QStringLiteral("1"), QStringLiteral("--wait-secs"),
        QStringLiteral("soon"), QStringLiteral("--target"), QStringLiteral("/A/X.app"), QStringLiteral("--stage"),
        QStringLiteral("/a/b")},
       "--wait-secs 要给秒数"},
      {{QStringLiteral("dance")}, "用法:swap.sh verify|swap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = script(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.output.contains(QString::fromUtf8(c.text))) << r.output.toStdString();
  }
}

}  // namespace
}  // namespace movaro::testing
