/*
 * Tests the helper's startup building blocks: brand-name rules, the printed path layout under a
 * development root, tool-path redirection, short duration text, directory trust, and seeding of
 * the packaged geo lists. Cases driven by the environment set a variable, make the call, and unset
 * it again before their checks, so later tests start from a clean environment. Filesystem cases
 * use TempRoot, which gives each test a fresh mkdtemp directory and removes it afterwards. Log
 * messages are checked by capturing stderr around the one call that writes them.
 */
#include "cmd/orvo-helper/brand.h"
#include "cmd/orvo-helper/dirs.h"
#include "cmd/orvo-helper/log.h"
#include "cmd/orvo-helper/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace movaro::helper {
namespace {

namespace fs = std::filesystem;

// Each row gives one name and its expected result under both rules. With true, validNameChars
// applies the support-directory rule, which also allows capitals, '.' and '_'. With false it
// applies the core-binary rule, which allows only lowercase letters, digits and '-'. Both rules
// need an alphanumeric first character: a 64-character name passes and a 65-character name fails.
// Under both rules '/', a space and the UTF-8 bytes of an accented letter are rejected.
TEST(BrandNames, Rules) {
  struct Case {
    std::string name;
    bool dirOk;
    bool coreOk;
  };
  const Case cases[] = {
      {"Movaro", true, false},
      {"movaro-core", true, true},
      {"a", true, true},
      {"9x", true, true},
      {std::string(64, 'a'), true, true},
      {std::string(65, 'a'), false, false},
      {"", false, false},
      {"-a", false, false},
      {".a", false, false},
      {"_a", false, false},
      {"a.b_c", true, false},
      {"a/b", false, false},
      {"caf\xC3\xA9", false, false},
      {"a b", false, false},
  };
  for (const auto& c : cases) {
    // The name is streamed into each failure, so the row that broke can be found; the two length
    // rows print as long runs of 'a'.
    EXPECT_EQ(validNameChars(c.name, true), c.dirOk) << c.name;
    EXPECT_EQ(validNameChars(c.name, false), c.coreOk) << c.name;
  }
  // An empty string means both names pass. "a/b","X" reports only the supportDirName problem,
  // although "X" also breaks the core rule, so only the first failing field appears in the
  // message.
  EXPECT_EQ(checkBrandNames("Movaro", "movaro-core"), "");
  EXPECT_EQ(checkBrandNames("a/b", "X"),
            "supportDirName=\"a/b\" 不合法:只许一层 ASCII 名字(字母数字开头,其余字母数字或 . _ -,最长 64)");
  EXPECT_EQ(checkBrandNames("Movaro", "Core"),
            "coreBinName=\"Core\" 不合法:只许小写字母、数字和 -(字母数字开头,最长 64)");
}

// The root "/r/" ends in a slash, yet the expected paths read "/r/Library" with no doubled slash.
// The variable is unset before consolePath is checked and that path still carries the root, so
// make captures the root when it runs.
TEST(Paths, PrintedInOrderUnderTheDevelopmentRoot) {
  setenv("MOVARO_DEV_ROOT", "/r/", 1);
  const auto paths = HelperPaths::make("Movaro", "movaro-core");
  std::ostringstream out;
  // coreBin is built from the directory of the given executable: "/opt/bin/movaro-helper" with
  // "movaro-core" gives "/opt/bin/movaro-core".
  printPaths(out, paths, "/opt/bin/movaro-helper");
  unsetenv("MOVARO_DEV_ROOT");
  const std::string b = "/r/Library/Application Support/Movaro";
  // The whole output is compared at once, so reordering, renaming or adding a key breaks this
  // expectation.
  EXPECT_EQ(out.str(),
            "helperVersion=36\nsupportDirName=Movaro\ncoreBinName=movaro-core\n"
            "coreBin=/opt/bin/movaro-core\nrunDir=" +
                b + "/run\nsockPath=" + b + "/run/helper.sock\ncontrolSock=" + b +
                "/run/control.sock\ncfgPath=" + b + "/run/orvo-config.json\nlogPath=" + b +
                "/run/orvo-core.log\nprovidersDir=" + b + "/run/providers\ngeoDir=" + b + "/geo\nstateDir=" +
                b + "/run/state\nfakeIPStateBase=" + b + "/run/state/fakeip\ntunStatePath=" + b +
                "/run/state/tun-routes-darwin.json\nproxyBackupPath=" + b + "/run/proxy-backup.json\n");
  EXPECT_EQ(paths.consolePath, "/r/dev/console");
  // With an empty executable path there is no directory to join, and the bare core name comes
  // back.
  EXPECT_EQ(coreBinFor("", "movaro-core"), "movaro-core");
}

TEST(Paths, ToolsComeFromTheToolsFolder) {
  setenv("MOVARO_TOOLS_DIR", "/t/bin", 1);
  // Only the last component of the absolute tool path is kept and joined to the tools folder:
  // "/usr/sbin/netstat" becomes "/t/bin/netstat".
  EXPECT_EQ(toolPath("/usr/sbin/netstat"), "/t/bin/netstat");
  unsetenv("MOVARO_TOOLS_DIR");
}

// Under a minute, whole seconds are shown. Fractions appear as "1.5s" for 1500ms, and less than a
// second is shown in milliseconds. Zero is "0s". Larger units keep every lower unit even when it
// is zero: 70s is "1m10s" and 3600s is "1h0m0s".
TEST(ShortDuration, Forms) {
  using namespace std::chrono_literals;
  EXPECT_EQ(shortDuration(55s), "55s");
  EXPECT_EQ(shortDuration(70s), "1m10s");
  EXPECT_EQ(shortDuration(25s), "25s");
  EXPECT_EQ(shortDuration(1500ms), "1.5s");
  EXPECT_EQ(shortDuration(800ms), "800ms");
  EXPECT_EQ(shortDuration(0ms), "0s");
  EXPECT_EQ(shortDuration(3600s), "1h0m0s");
}

class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mhd-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place and returns it; root_ copies the text before
    // tmpl goes out of scope.
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  // The temporary stream is flushed and closed at the end of the statement, so the content is on
  // disk before the next line reads or seeds it.
  static void writeFile(const std::string& p, const std::string& content) { std::ofstream(p) << content; }
  static std::string readFile(const std::string& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string root_;
};

TEST_F(TempRoot, TrustNeedsRootOwnershipAndNoGroupOrOtherWrite) {
  const auto d = path("d");
  // For 0700 the new directory is expected to carry exactly the owner bits, with nothing for group
  // or other.
  ASSERT_TRUE(prepareControlledDir(d, 0700, "x"));
  EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all);
  chmod(d.c_str(), 0775);
  // Group write alone (0775) is enough to withhold trust; 0755 restores it while the owner is
  // unchanged.
  EXPECT_FALSE(trustedRootDir(d));
  chmod(d.c_str(), 0755);
  EXPECT_TRUE(trustedRootDir(d));
  chown(d.c_str(), 1000, 0);
  EXPECT_FALSE(trustedRootDir(d));
  // Preparing tightens the mode again, but never the owner.
  testing::internal::CaptureStderr();
  // The label passed in is placed straight before the directory wording and the path in the
  // warning.
  EXPECT_FALSE(prepareControlledDir(d, 0700, "provider 缓存"));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("⚠️ provider 缓存目录 " + d + " 不可信"));
  // A path that does not exist is never trusted.
  EXPECT_FALSE(trustedRootDir(path("missing")));
}

// The link points at a 0777 directory. Preparing through it must fail and log that it is a
// symbolic link. The target keeps all nine permission bits. chmodDirNoFollow returns a non-empty
// error instead of changing the target.
TEST_F(TempRoot, ALinkIsNeitherFollowedNorChanged) {
  fs::create_directory(path("elsewhere"));
  chmod(path("elsewhere").c_str(), 0777);
  fs::create_directory_symlink(path("elsewhere"), path("providers"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(prepareControlledDir(path("providers"), 0700, "provider 缓存"));
  const auto log = testing::internal::GetCapturedStderr();
  // The "[orvo-helper]" prefix shows that the log line goes to stderr with that tag.
  EXPECT_THAT(log, ::testing::HasSubstr("[orvo-helper] ⚠️ provider 缓存目录 " + path("providers") +
                                        " 是一个符号链接"));
  EXPECT_EQ(fs::status(path("elsewhere")).permissions() & fs::perms::all, fs::perms::all);
  EXPECT_FALSE(trustedRootDir(path("providers")));
  EXPECT_NE(chmodDirNoFollow(path("providers"), 0700), "");
}

// Only plain files are seeded. The local geoip-cn.txt keeps "local ip". The link link.txt and the
// subdirectory sub are not copied. So the seeded list holds just extra.txt.
TEST_F(TempRoot, GeoSeedingNeverOverwrites) {
  fs::create_directories(path("bin/geo/sub"));
  writeFile(path("bin/geo/geoip-cn.txt"), "packaged ip");
  writeFile(path("bin/geo/extra.txt"), "extra");
  fs::create_symlink(path("bin/geo/extra.txt"), path("bin/geo/link.txt"));
  ASSERT_TRUE(prepareControlledDir(path("geo"), 0755, "geo 名单"));
  writeFile(path("geo/geoip-cn.txt"), "local ip");

  testing::internal::CaptureStderr();
  const auto r = seedGeoIfTrusted(path("bin/geo"), path("geo"));
  const auto log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.trusted);
  EXPECT_EQ(r.error, "");
  EXPECT_THAT(r.seeded, ::testing::ElementsAre("extra.txt"));
  EXPECT_EQ(readFile(path("geo/geoip-cn.txt")), "local ip");
  EXPECT_FALSE(fs::exists(path("geo/link.txt")));
  EXPECT_FALSE(fs::exists(path("geo/sub")));
  EXPECT_THAT(log, ::testing::HasSubstr("已把随包的 geo 名单播种进" + path("geo") + ":extra.txt"));
  // geosite-cn.txt exists in neither folder and draws the double warning. geoip-cn.txt exists in
  // the target and draws none, so the missing-file check looks at the target.
  EXPECT_THAT(log, ::testing::HasSubstr("⚠️⚠️ geo 目录 " + path("geo") + " 里缺 geosite-cn.txt:"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("缺 geoip-cn.txt")));
}

TEST_F(TempRoot, GeoSeedingSkipsAnUntrustedTarget) {
  fs::create_directories(path("bin/geo"));
  writeFile(path("bin/geo/geoip-cn.txt"), "x");
  fs::create_directory(path("geo"));
  // A world-writable target (0777) fails trust, so nothing is copied into it and r.trusted is
  // false.
  chmod(path("geo").c_str(), 0777);
  testing::internal::CaptureStderr();
  const auto r = seedGeoIfTrusted(path("bin/geo"), path("geo"));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), ::testing::HasSubstr("不可信,跳过名单播种"));
  EXPECT_FALSE(r.trusted);
  EXPECT_FALSE(fs::exists(path("geo/geoip-cn.txt")));
}

TEST_F(TempRoot, GeoSeedingWithoutSourceIsQuiet) {
  fs::create_directory(path("geo"));
  // seedGeoFiles skips the trust step. A source folder that does not exist gives no error and an
  // empty seeded list.
  const auto r = seedGeoFiles(path("nowhere"), path("geo"));
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.seeded.empty());
}

}  // namespace
}  // namespace movaro::helper
