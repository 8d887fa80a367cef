/*
 * Checks that a release build's SystemPaths ignores MOVARO_DEV_ROOT, MOVARO_TOOLS_DIR and HOME.
 * Absolute paths resolve to themselves, tools resolve to fixed system directories, and the home
 * directory comes from the account's password entry.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "env_guard.h"
#include "platform/system_paths.h"

namespace movaro {
namespace {

using testing::EnvGuard;

TEST(ReleaseSystemPaths, IgnoreTheEnvironment) {
  // Each guard sets its variable for this test only and restores the earlier value when the test
  // ends.
  EnvGuard root("MOVARO_DEV_ROOT", "/tmp/attacker");
  EnvGuard tools("MOVARO_TOOLS_DIR", "/tmp/attacker/bin");
  EnvGuard home("HOME", "/tmp/attacker/home");
  const auto paths = SystemPaths::fromEnvironment();
  EXPECT_FALSE(paths.isRelocated());
  EXPECT_EQ(paths.resolve(u"/Library/Application Support/Movaro/run/helper.sock"),
            "/Library/Application Support/Movaro/run/helper.sock");
  EXPECT_EQ(paths.resolve(u"/dev/console"), "/dev/console");
  EXPECT_EQ(paths.tool(u"networksetup"), "/usr/sbin/networksetup");
  EXPECT_EQ(paths.tool(u"PlistBuddy"), "/usr/libexec/PlistBuddy");
  // the home directory comes from the account, not from HOME
  EXPECT_EQ(paths.home(), QString::fromLocal8Bit(::getpwuid(::getuid())->pw_dir));
  // A leading ~ expands to the account's home directory, not to HOME.
  EXPECT_EQ(paths.resolve(u"~/Library/Logs"), paths.home() + "/Library/Logs");
}

}  // namespace
}  // namespace movaro
