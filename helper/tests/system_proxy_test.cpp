// The system proxy over macsim's networksetup, in a temporary machine.
#include "cmd/orvo-helper/paths.h"
#include "cmd/orvo-helper/proxyown.h"
#include "cmd/orvo-helper/run_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

namespace movaro::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own simulated machine under a fresh temporary root, named through MACSIM_ROOT
// and created by macsim --init. The backup, ownership and marker files also live under that root,
// so no real state is read or written.
class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mhp-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("MACSIM_ROOT", root_.c_str(), 1);
    // An ASSERT in SetUp ends the test before its body when the simulated machine cannot be
    // created.
    ASSERT_TRUE(tool({"--init"}, "macsim").error.empty());
    paths_.proxyBackupPath = root_ + "/proxy-backup.json";
    paths_.proxyOwnPath = root_ + "/proxy-ours.json";
    paths_.legacyMigratedMarker = root_ + "/proxy-legacy-migrated";
  }
  void TearDown() override {
    unsetenv("MACSIM_ROOT");
    fs::remove_all(root_);
  }

  // Runs macsim's tools directly, outside SystemProxy, to arrange or read the machine's state with
  // a 5 s limit.
  ToolResult tool(const std::vector<std::string>& args, const std::string& name = "networksetup") {
    return runTool(std::string(MACSIM_DIR) + "/" + name, args, 5s);
  }

  // The runner calls observe with each argument list before running networksetup. observe runs on
  // whichever thread called set or clear, so any state it shares needs a lock.
  SystemProxy proxy(std::function<void(const std::vector<std::string>&)> observe = {}) {
    return SystemProxy(paths_, [observe](const std::vector<std::string>& args, std::chrono::milliseconds limit) {
      if (observe) observe(args);
      return runTool(std::string(MACSIM_DIR) + "/networksetup", args, limit);
    });
  }

  std::string web(const char* service = "Wi-Fi") { return tool({"-getwebproxy", service}).output; }
  std::string secure(const char* service = "Wi-Fi") { return tool({"-getsecurewebproxy", service}).output; }

  std::string root_;
  HelperPaths paths_;
};

// The exact output networksetup gives for the user's web proxy as arranged in these tests; clear
// must bring it back byte for byte.
const char* const kUserWeb = "Enabled: Yes\nServer: proxy.corp\nPort: 3128\nAuthenticated Proxy Enabled: 0\n";

TEST_F(SystemProxyTest, SetThenClearGivesTheUserTheirSettingsBack) {
  tool({"-setwebproxy", "Wi-Fi", "proxy.corp", "3128"});
  auto p = proxy();
  p.set(7890);
  EXPECT_THAT(web(), ::testing::HasSubstr("Server: 127.0.0.1\nPort: 7890"));
  EXPECT_THAT(secure("Ethernet"), ::testing::StartsWith("Enabled: Yes\nServer: 127.0.0.1\nPort: 7890"));
  EXPECT_EQ(p.recordedPort(), 7890);
  const auto backup = nlohmann::json::parse(std::ifstream(paths_.proxyBackupPath));
  EXPECT_EQ(backup, nlohmann::json::parse(
                        R"([{"service":"Wi-Fi","kind":"web","server":"proxy.corp","port":"3128","enabled":true}])"));
  // clear returns "" on success. It restores the user's entry and turns the secure entry off,
  // leaving its loopback server in place. It also resets the recorded port to 0, deletes the
  // backup and writes the migrated marker.
  EXPECT_EQ(p.clear(), "");
  EXPECT_EQ(web(), kUserWeb);
  EXPECT_THAT(secure(), ::testing::StartsWith("Enabled: No\nServer: 127.0.0.1"));
  EXPECT_EQ(p.recordedPort(), 0);
  EXPECT_FALSE(fs::exists(paths_.proxyBackupPath));
  EXPECT_TRUE(fs::exists(paths_.legacyMigratedMarker));
}

// A second set without a clear in between collects nothing new (every entry points at the helper):
// the user's backup must survive it.
TEST_F(SystemProxyTest, BackupSurvivesASetThatCollectsNothing) {
  tool({"-setwebproxy", "Wi-Fi", "proxy.corp", "3128"});
  auto p = proxy();
  p.set(7890);
  // The second set finds only entries that point at the helper; the backup from the first set must
  // be kept, not replaced by an empty list.
  p.set(7891);
  EXPECT_TRUE(fs::exists(paths_.proxyBackupPath));
  p.clear();
  EXPECT_EQ(web(), kUserWeb);
}

// The loopback entry on port 12455 was never set by this proxy, yet the first clear turns it off.
// Once the marker exists, a second clear leaves the entry alone after it is enabled again.
TEST_F(SystemProxyTest, LegacyEntriesAreTurnedOffOnlyOnce) {
  tool({"-setwebproxy", "Wi-Fi", "127.0.0.1", "12455"});
  auto p = proxy();
  p.clear();
  EXPECT_THAT(web(), ::testing::StartsWith("Enabled: No"));
  tool({"-setwebproxystate", "Wi-Fi", "on"});
  p.clear();
  EXPECT_THAT(web(), ::testing::StartsWith("Enabled: Yes"));
}

// Set and clear never interleave, whichever threads call them: each operation's tool runs form one
// unbroken run in the order the tools were called.
TEST_F(SystemProxyTest, SetAndClearAreSerialised) {
  tool({"-setwebproxy", "Wi-Fi", "proxy.corp", "3128"});
  std::mutex mu;
  std::vector<std::thread::id> callers;
  auto p = proxy([&](const std::vector<std::string>&) {
    std::lock_guard lock(mu);
    callers.push_back(std::this_thread::get_id());
  });
  constexpr int kEach = 4;
  std::thread a([&] {
    for (int i = 0; i < kEach; ++i) p.set(7890 + i);
  });
  std::thread b([&] {
    for (int i = 0; i < kEach; ++i) p.clear();
  });
  a.join();
  b.join();
  int switches = 0;
  // Counts how often the calling thread changes between consecutive tool runs. Eight operations
  // that each run without interruption give at most 7 switches, which is below 2 * kEach = 8.
  for (size_t i = 1; i < callers.size(); ++i) switches += callers[i] != callers[i - 1];
  EXPECT_LT(switches, 2 * kEach);
}

TEST(ProxyOutput, ParsesTheToolsLines) {
  // Lines without a colon are skipped, a later Server line replaces an earlier one, and a
  // lowercase "yes" counts as enabled.
  const auto p = parseProxyOutput("Enabled: yes\nServer: 127.0.0.1\nPort: 7890\nno colon\nServer: later\n");
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.server, "later");
  EXPECT_EQ(p.port, "7890");
  EXPECT_TRUE(proxyEntryIsOurs(" 127.0.0.1 ", "7890", 7890, false));
  EXPECT_FALSE(proxyEntryIsOurs("127.0.0.1", "7891", 7890, true));
  EXPECT_TRUE(proxyEntryIsOurs("127.0.0.1", "12459", 0, true));
  EXPECT_FALSE(proxyEntryIsOurs("127.0.0.1", "12459", 0, false));
  EXPECT_FALSE(proxyEntryIsOurs("localhost", "7890", 7890, false));
}

}  // namespace
}  // namespace movaro::helper
