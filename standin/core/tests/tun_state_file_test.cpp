/*
 * Tests how TunStateFile takes over a snapshot left on disk. Each test writes JSON into a fresh
 * temporary directory, builds a TunStateFile on that path, calls adoptLeftovers, and checks which
 * routes and dns entries it kept. Both tests are guarded by MOVARO_SKIP_WITHOUT on the effective
 * user being root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "run/tun_state_file.h"
#include "test_run.h"

namespace movaro::standin::run {
namespace {

// A snapshot left by an earlier run, written as the helper would find it (owned by us, mode 0600).
class LeftoverSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so pattern holds the name of the directory it
    // created.
    char pattern[] = "/tmp/mvr-tunstate-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/tun-routes-darwin.json";
  }
  // remove_all deletes the snapshot along with the directory, so no test sees another's file.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::string& text) {
    std::ofstream(path_) << text;
    // The mode is set after writing so the file matches the owner-only mode the fixture comment
    // describes, whatever the umask gave it.
    ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  }

  std::string dir_;
  std::string path_;
};

TEST_F(LeftoverSnapshot, KeepsTheEntriesOfATrustedSnapshot) {
  MOVARO_SKIP_WITHOUT(geteuid() == 0, "root, who owns a trusted snapshot");
  write(R"({"version":1,"kernel":"orvo-darwin-tun",
            "routes":[{"kind":"host","dest":"203.0.113.9","gateway":"192.168.1.1","iface":"en0"}],
            "dns":[{"service":"Wi-Fi","servers":["192.168.1.1"]}]})");
  TunStateFile file(path_);
  file.adoptLeftovers();
  ASSERT_EQ(file.routes.size(), 1u);
  EXPECT_EQ(file.routes[0].dest, "203.0.113.9");
  ASSERT_EQ(file.dns.size(), 1u);
  EXPECT_EQ(file.dns[0].servers, std::vector<std::string>{"192.168.1.1"});
}

// Here dest is a number instead of a string, and servers is a string instead of a list.
// adoptLeftovers must drop those entries without throwing.
TEST_F(LeftoverSnapshot, AFieldOfTheWrongTypeIsIgnoredRatherThanFailingTheRun) {
  MOVARO_SKIP_WITHOUT(geteuid() == 0, "root, who owns a trusted snapshot");
  write(R"({"version":1,"kernel":"orvo-darwin-tun",
            "routes":[{"kind":"host","dest":5}],
            "dns":[{"service":"Wi-Fi","servers":"192.168.1.1"}]})");
  TunStateFile file(path_);
  EXPECT_NO_THROW(file.adoptLeftovers());
  // The bad entry was the only one in each list, so both lists end up empty.
  EXPECT_TRUE(file.routes.empty());
  EXPECT_TRUE(file.dns.empty());
}

}  // namespace
}  // namespace movaro::standin::run
