/*
 * Checks how SystemPaths maps macOS paths and tool names in its two layouts. The relocated layout
 * is built from a root and a tools folder. It puts every absolute path under the root, ~ under
 * root/home, and every tool directly in the tools folder. The real layout is built from a home. It
 * keeps absolute paths as they are, expands ~ to that home and maps each known tool to a fixed
 * system location. The tests cover both tables, root normalisation, refused inputs, the
 * environment-driven factory, and whether the default tools folder holds tools that really run.
 */
#include "SystemPaths.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <stdexcept>

#include "EnvGuard.h"

namespace movaro::runner {
namespace {

using movaro::testing::EnvGuard;

// One case of the table: the same input path is checked against both layouts.
struct PathCase {
  const char* mac;
  const char* relocated;  // under root /tmp/mvr
  const char* real;       // home /Users/ann
};

// A trailing slash is dropped (the LaunchAgents row), ~ alone becomes the home itself, and /
// relocates to the bare root, so relocated results never end in a slash.
const PathCase kPaths[] = {
    {"/Library/Application Support/Movaro/run/helper.sock",
     "/tmp/mvr/Library/Application Support/Movaro/run/helper.sock",
     "/Library/Application Support/Movaro/run/helper.sock"},
    {"/Library/LaunchDaemons/com.movaro.mobileclient.mac.helper.plist",
     "/tmp/mvr/Library/LaunchDaemons/com.movaro.mobileclient.mac.helper.plist",
     "/Library/LaunchDaemons/com.movaro.mobileclient.mac.helper.plist"},
    {"/var/run/x.pid", "/tmp/mvr/var/run/x.pid", "/var/run/x.pid"},
    {"/dev/console", "/tmp/mvr/dev/console", "/dev/console"},
    {"~/Library/Logs/Movaro/helper-install.log", "/tmp/mvr/home/Library/Logs/Movaro/helper-install.log",
     "/Users/ann/Library/Logs/Movaro/helper-install.log"},
    {"~/Library/LaunchAgents/", "/tmp/mvr/home/Library/LaunchAgents", "/Users/ann/Library/LaunchAgents"},
    {"~", "/tmp/mvr/home", "/Users/ann"},
    {"/", "/tmp/mvr", "/"},
};

// isRelocated tells the two factories apart; each table row is resolved by both.
TEST(SystemPaths, ResolvesFixedPathsInBothLayouts) {
  const auto dev = SystemPaths::relocated("/tmp/mvr", "/opt/macsim");
  const auto rel = SystemPaths::real("/Users/ann");
  EXPECT_TRUE(dev.isRelocated());
  EXPECT_FALSE(rel.isRelocated());
  for (const auto& c : kPaths) {
    SCOPED_TRACE(c.mac);
    EXPECT_EQ(dev.resolve(QString::fromUtf8(c.mac)), QString::fromUtf8(c.relocated));
    EXPECT_EQ(rel.resolve(QString::fromUtf8(c.mac)), QString::fromUtf8(c.real));
  }
}

// Three spellings of one root (a trailing slash, a doubled slash, a .. step) must all give
// /tmp/mvr. The tools folder's trailing slash is dropped too, so route becomes /opt/macsim/route
// and not /opt/macsim//route.
TEST(SystemPaths, RootIsNormalised) {
  for (const char* root : {"/tmp/mvr/", "/tmp//mvr", "/tmp/x/../mvr"}) {
    SCOPED_TRACE(root);
    const auto dev = SystemPaths::relocated(root, "/opt/macsim/");
    EXPECT_EQ(dev.resolve(u"/var/run/a"), "/tmp/mvr/var/run/a");
    EXPECT_EQ(dev.home(), "/tmp/mvr/home");
    EXPECT_EQ(dev.tool(u"route"), "/opt/macsim/route");
  }
}

// The real layout maps each name to its fixed system path. The relocated one puts the bare name
// straight under the tools folder, e.g. route becomes /opt/macsim/route rather than
// /opt/macsim/sbin/route.
TEST(SystemPaths, FindsTools) {
  const auto dev = SystemPaths::relocated("/tmp/mvr", "/opt/macsim");
  const auto rel = SystemPaths::real("/Users/ann");
  const std::pair<const char*, const char*> tools[] = {
      {"networksetup", "/usr/sbin/networksetup"},
      {"route", "/sbin/route"},
      {"netstat", "/usr/sbin/netstat"},
      {"ifconfig", "/sbin/ifconfig"},
      {"launchctl", "/bin/launchctl"},
      {"osascript", "/usr/bin/osascript"},
      {"xattr", "/usr/bin/xattr"},
      {"codesign", "/usr/bin/codesign"},
      {"ditto", "/usr/bin/ditto"},
      {"PlistBuddy", "/usr/libexec/PlistBuddy"},
      {"sh", "/bin/sh"},
      {"bash", "/bin/bash"},
  };
  for (const auto& [name, real] : tools) {
    SCOPED_TRACE(name);
    EXPECT_EQ(rel.tool(QString::fromLatin1(name)), QString::fromLatin1(real));
    EXPECT_EQ(dev.tool(QString::fromLatin1(name)), "/opt/macsim/" + QString::fromLatin1(name));
  }
}

// resolve() refuses an empty or relative path, a ~user form and any path holding a . or ..
// segment. It throws even for /var/run/.., whose result would stay inside the root, rather than
// normalising.
TEST(SystemPaths, RefusesWhatCouldLeaveTheRoot) {
  const auto dev = SystemPaths::relocated("/tmp/mvr", "/opt/macsim");
  for (const char* bad :
       {"", "Library/Logs", "~ann/Library", "/Library/../etc/passwd", "~/../../etc", "/./x", "/var/run/.."}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(dev.resolve(QString::fromUtf8(bad)), std::invalid_argument);
  }
  // only known tools, by name: a bare name must never reach a PATH search
  for (const char* bad : {"rm", "/usr/sbin/networksetup", "", "networksetup2"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(dev.tool(QString::fromUtf8(bad)), std::invalid_argument);
  }
  // Both factories check their arguments up front: an empty root, tools folder or home throws at
  // construction.
  EXPECT_THROW(SystemPaths::relocated("/tmp/mvr", ""), std::invalid_argument);
  EXPECT_THROW(SystemPaths::relocated("", "/opt/macsim"), std::invalid_argument);
  EXPECT_THROW(SystemPaths::real(""), std::invalid_argument);
}

// The inner scope's guards end before the second half marks both variables as unset.
TEST(SystemPaths, DevelopmentBuildTakesTheRootAndToolsFromTheEnvironment) {
  {
    EnvGuard root("MOVARO_DEV_ROOT", "/tmp/m1");
    EnvGuard tools("MOVARO_TOOLS_DIR", "/opt/t");
    const auto paths = SystemPaths::fromEnvironment();
    EXPECT_TRUE(paths.isRelocated());
    EXPECT_EQ(paths.resolve(u"/Library/Application Support/Movaro/run"),
              "/tmp/m1/Library/Application Support/Movaro/run");
    EXPECT_EQ(paths.tool(u"netstat"), "/opt/t/netstat");
  }
  EnvGuard root("MOVARO_DEV_ROOT", std::nullopt);
  EnvGuard tools("MOVARO_TOOLS_DIR", std::nullopt);
  const auto paths = SystemPaths::fromEnvironment();
  // without a root, a development build still stays out of the real system paths
  EXPECT_EQ(paths.resolve(u"/var/run/a"), "/tmp/mvr/var/run/a");
  // The tools folder then comes from the MACSIM_DIR macro, the same folder the last test runs its
  // tools from.
  EXPECT_EQ(paths.tool(u"networksetup"), MACSIM_DIR "/networksetup");
}

// Runs tools through the paths fromEnvironment gives for them. macsim --init first prepares a
// fresh state folder passed as MACSIM_ROOT, which the later networksetup run also gets. The fault
// variable is removed so that nothing inherited from the test's own environment reaches
// networksetup.
TEST(SystemPaths, DefaultToolsFolderRunsTheSimulatedTools) {
  // Only the tools variable is cleared; the root is left as the environment has it, since only
  // tool() is used here.
  EnvGuard tools("MOVARO_TOOLS_DIR", std::nullopt);
  const auto paths = SystemPaths::fromEnvironment();
  QTemporaryDir state;
  ASSERT_TRUE(state.isValid());
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("MACSIM_ROOT", state.path());
  env.remove("MACSIM_FAULT_networksetup");

  QProcess init;
  init.setProcessEnvironment(env);
  init.start(MACSIM_DIR "/macsim", {"--init"});
  ASSERT_TRUE(init.waitForFinished());
  ASSERT_EQ(init.exitCode(), 0);

  QProcess p;
  p.setProcessEnvironment(env);
  p.start(paths.tool(u"networksetup"), {"-getdnsservers", "Wi-Fi"});
  ASSERT_TRUE(p.waitForFinished());
  EXPECT_EQ(p.exitCode(), 0);
  EXPECT_EQ(p.readAllStandardOutput(), "192.168.1.1\n");

  QProcess sh;
  // sh runs with the inherited environment; only its output is checked.
  sh.start(paths.tool(u"sh"), {"-c", "echo ok"});
  ASSERT_TRUE(sh.waitForFinished());
  EXPECT_EQ(sh.readAllStandardOutput(), "ok\n");
}

}  // namespace
}  // namespace movaro::runner
