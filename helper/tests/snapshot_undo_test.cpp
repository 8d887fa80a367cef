// The TUN-state snapshot's trust checks and undo, and the cleanup sweep, against scripted tools.
#include "cmd/orvo-helper/cleanup_routes.h"
#include "tundesktop/macsnap/store.h"
#include "tundesktop/macsnap/undo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace movaro::helper {
namespace {

namespace fs = std::filesystem;
using macsnap::Route;
using macsnap::Sentinel;
using macsnap::State;

const char* const kTable = R"(Routing tables

Internet:
Destination        Gateway            Flags               Netif Expire
default            192.168.1.1        UGScg                 en0
default            192.168.1.1        UGScI                 en0
10                 192.168.1.1        UGSc                  en0
203.0.113.9        192.168.1.1        UGHS                  en0
0/1                link#5             UCS                 utun4
128.0/1            link#5             UCS                 utun4
0/1                link#7             UCS                 utun7
)";

// Scripted tools: each call is recorded; answers by program and first arguments.
struct Tools {
  // Each call as "basename arg...", in call order.
  std::vector<std::string> calls;
  std::map<std::string, macsnap::RunOutput> answers;  // "program arg0 arg1..." prefix -> answer
  macsnap::RunOutput run(const std::string& program, const std::vector<std::string>& args) {
    // rfind returns npos when there is no slash, and npos + 1 wraps to 0. So "route" stays whole,
    // while "/sbin/route" becomes "route".
    std::string line = program.substr(program.rfind('/') + 1);
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
    // The first key, in the map's sorted order, that prefixes the line wins, so "route" matches
    // every route call. An unmatched call gets a value-initialized RunOutput.
    for (const auto& [prefix, answer] : answers)
      if (line.rfind(prefix, 0) == 0) return answer;
    return {};
  }
};

class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mhs-XXXXXX";
    dir_ = mkdtemp(tmpl);
    chmod(dir_.c_str(), 0700);
    path_ = dir_ + "/tun-routes-darwin.json";
    tools_.answers["netstat -rn -f inet"] = {kTable, ""};
    // A header line, the service Wi-Fi, and one marked with an asterisk. "Gone" from the snapshot
    // is missing, so its DNS is not restored.
    tools_.answers["networksetup -listallnetworkservices"] = {"An asterisk (*) denotes...\nWi-Fi\n*Off\n", ""};
    tools_.answers["networksetup -getdnsservers Wi-Fi"] = {"198.51.100.73\n", ""};
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the cleanup on the snapshot path with the scripted tools, appending each log message to
  // log_ as one line.
  macsnap::Error cleanup() {
    return macsnap::CleanupFile(
        path_, [this](const std::string& p, const std::vector<std::string>& a) { return tools_.run(p, a); },
        [this](const std::string& m) { log_ += m + "\n"; });
  }

  // Snapshot for utun4 with the given routes. Its DNS list has Wi-Fi twice and one service with no
  // servers.
  static State state(std::vector<Route> routes) {
    State s;
    s.TunName = "utun4";
    s.DNSAddr = "198.51.100.73";
    s.Routes = std::move(routes);
    s.DNS = {{"Wi-Fi", {"192.168.1.1"}}, {"Gone", {}}, {"Wi-Fi", {"9.9.9.9"}}};
    return s;
  }

  std::string dir_, path_, log_;
  Tools tools_;
};

TEST_F(Snapshot, UndoesWhatIsInPlaceAndRemovesTheFile) {
  ASSERT_FALSE(macsnap::Save(path_, state({{"net", "10.0.0.0/8", "192.168.1.1", "", false},
                                           {"host", "203.0.113.9", "192.168.1.1", "", false},
                                           {"scoped-default", "default", "192.168.1.1", "en0", false},
                                           {"net", "172.16.0.0/12", "192.168.1.1", "", false},
                                           {"net", "0.0.0.0/0", "", "en0", false},
                                           {"host", "10.0.0.1", "", "lo0", false}})));
  EXPECT_FALSE(cleanup()) << log_;
  EXPECT_THAT(tools_.calls, ::testing::IsSupersetOf({
                                "route -n delete -net 10.0.0.0/8 192.168.1.1",
                                "route -n delete -host 203.0.113.9 192.168.1.1",
                                "route -n delete -ifscope en0 default 192.168.1.1",
                                "networksetup -setdnsservers Wi-Fi 192.168.1.1",
                            }));
  EXPECT_THAT(log_, ::testing::HasSubstr("残留快照:net 172.16.0.0/12 已不在(或已不是我们装的那条),不动"));
  EXPECT_THAT(log_, ::testing::HasSubstr("网段 \"0.0.0.0/0\" 是默认路由,不是排除路由"));
  EXPECT_THAT(log_, ::testing::HasSubstr("出接口 \"lo0\" 不合法"));
  EXPECT_THAT(log_, ::testing::HasSubstr("网络服务 \"Gone\" 已不存在,不还原"));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(Snapshot, FailingDeletesAreCountedAndGivenUpOnTheThirdAttempt) {
  // Every route command now returns this output and error, so each delete fails.
  tools_.answers["route"] = {"route: writing to routing socket: busy", "exit status 1"};
  ASSERT_FALSE(macsnap::Save(path_, state({{"net", "10.0.0.0/8", "192.168.1.1", "", false}})));
  // The first two runs return an error naming the command. Each bumps CleanupAttempts and keeps
  // the route, while the DNS list, restored on the first run, is empty. The third run renames the
  // file to .gaveup.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_THAT(cleanup().text(), ::testing::HasSubstr("route -n delete -net 10.0.0.0/8 192.168.1.1: exit status 1"));
    const auto loaded = macsnap::Load(path_);
    ASSERT_TRUE(loaded.state);
    EXPECT_EQ(loaded.state->CleanupAttempts, attempt);
    EXPECT_EQ(loaded.state->Routes.size(), 1u);
    EXPECT_TRUE(loaded.state->DNS.empty());  // restored on the first attempt
  }
  cleanup();
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(fs::exists(path_ + ".gaveup"));
}

TEST_F(Snapshot, UntrustedCorruptAndNewerFiles) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> write;
    bool rejected;
    Sentinel sentinel;
  };
  // Makes a writer that stores body as it is at the given path.
  auto text = [](const std::string& body) { return [body](const std::string& p) { std::ofstream(p) << body; }; };
  const Case cases[] = {
      {"version_2", text(R"({"version":2,"kernel":"orvo-darwin-tun"})"), false, Sentinel::Newer},
      {"version_0", text(R"({"version":0,"kernel":"orvo-darwin-tun"})"), true, Sentinel::Corrupt},
      {"other_kernel", text(R"({"version":1,"kernel":"x"})"), true, Sentinel::Corrupt},
      {"not_json", text("{"), true, Sentinel::Corrupt},
      {"too_big", text(std::string(1048577, ' ')), true, Sentinel::Corrupt},
      {"group_writable",
       [](const std::string& p) {
         std::ofstream(p) << R"({"version":1,"kernel":"orvo-darwin-tun"})";
         // Group write permission makes the file untrusted even though its content is valid.
         chmod(p.c_str(), 0620);
       },
       true, Sentinel::Untrusted},
      {"symlink",
       [this](const std::string& p) {
         std::ofstream(dir_ + "/real") << R"({"version":1,"kernel":"orvo-darwin-tun"})";
         // The snapshot path is a link to a valid file; the link alone makes it untrusted.
         fs::create_symlink(dir_ + "/real", p);
       },
       true, Sentinel::Untrusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.write(path_);
    // Content-only cases get mode 0600 so their result does not depend on the mode ofstream
    // created them with. Untrusted cases keep their own setup.
    if (c.sentinel != Sentinel::Untrusted) chmod(path_.c_str(), 0600);
    const auto loaded = macsnap::Load(path_);
    EXPECT_TRUE(loaded.error.is(c.sentinel)) << loaded.error.text();
    tools_.calls.clear();
    const auto err = cleanup();
    // Corrupt and untrusted files are moved aside to .rejected, while a newer-version file stays
    // in place. is_symlink covers a moved link even if its target were gone, since exists follows
    // links.
    EXPECT_EQ(fs::exists(path_ + ".rejected") || fs::is_symlink(path_ + ".rejected"), c.rejected);
    EXPECT_EQ(fs::exists(path_), !c.rejected);
    EXPECT_TRUE(tools_.calls.empty());  // nothing in it is acted on
    // Clears both names before the next case. The symlink case's real file stays in dir_.
    for (const char* suffix : {"", ".rejected"}) fs::remove(path_ + suffix);
  }
  // Exactly the limit is read.
  std::string body = R"({"version":1,"kernel":"orvo-darwin-tun"})";
  // Padded with spaces to exactly 1048576 bytes, the file loads, while too_big at 1048577 bytes is
  // corrupt, so the size limit is inclusive.
  std::ofstream(path_) << body << std::string(1048576 - body.size(), ' ');
  chmod(path_.c_str(), 0600);
  EXPECT_FALSE(macsnap::Load(path_).error);
}

TEST_F(Snapshot, LiveEngineLockMeansHandsOff) {
  ASSERT_FALSE(macsnap::Save(path_, state({{"net", "10.0.0.0/8", "192.168.1.1", "", false}})));
  // The engine is another process: flock locks of two open files exclude each other.
  auto engine = macsnap::AcquireLock(path_);
  ASSERT_FALSE(engine.error);
  // With the lock held by another open file, cleanup returns no error, runs no tool, and only logs
  // that the previous kernel is alive.
  EXPECT_FALSE(cleanup());
  EXPECT_TRUE(tools_.calls.empty());
  EXPECT_THAT(log_, ::testing::HasSubstr("上一个内核还活着,不清理"));
  // liveCoreTun gives the snapshot's TunName only while the lock is held, and an empty string once
  // it is released.
  EXPECT_EQ(liveCoreTun(path_), "utun4");
  engine.lock.release();
  EXPECT_EQ(liveCoreTun(path_), "");
}

TEST(NetstatDest, AbbreviatedFormsOfTheUndo) {
  struct Case {
    const char* text;
    bool v6, host;
    const char* expected;
  };
  const Case cases[] = {
      {"10", false, false, "10.0.0.0/8"},          {"172.16", false, false, "172.16.0.0/16"},
      {"192.168.1", false, false, "192.168.1.0/24"}, {"10.1.2.3", false, true, "10.1.2.3/32"},
      {"0/1", false, false, "0.0.0.0/1"},          {"128.0/1", false, false, "128.0.0.0/1"},
      {"default", false, false, "0.0.0.0/0"},      {"fe80::%utun3/64", true, false, "fe80::/64"},
      {"default", true, false, "::/0"},
  };
  for (const auto& c : cases) {
    const auto p = macsnap::parseNetstatDest(c.text, c.v6, c.host);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->toString(), c.expected) << c.text;
  }
}

TEST(Sweep, SplitDefaultRoutesOfALiveEngineOnly) {
  struct Case {
    const char* name;
    std::string live;
    std::string ifconfig;
    std::vector<std::string> deletes;
  };
  const Case cases[] = {
      {"no_engine", "", "", {}},
      {"our_engine", "utun4", "utun4: flags=8051<UP> mtu 1500\n\tinet 198.51.100.73 --> 198.51.100.73 netmask 0xfffffffc\n",
       {"route -n delete -net 0.0.0.0/1 -interface utun4", "route -n delete -net 128.0.0.0/1 -interface utun4"}},
      {"not_our_address", "utun4", "utun4: flags=8051<UP> mtu 1500\n\tinet 10.8.0.2 --> 10.8.0.1 netmask 0xffffffff\n", {}},
  };
  for (const auto& c : cases) {
    Tools tools;
    tools.answers["netstat -rn -f inet"] = {kTable, ""};
    tools.answers["ifconfig utun4"] = {c.ifconfig, ""};
    cleanupSplitDefaultRoutes(
        [&](const std::string& p, const std::vector<std::string>& a) {
          // Adapts the scripted RunOutput to the ToolResult the sweep takes.
          const auto r = tools.run(p, a);
          return ToolResult{r.output, r.error};
        },
        c.live);
    std::vector<std::string> deletes;
    int ifconfigs = 0;
    for (const auto& call : tools.calls) {
      if (call.rfind("route", 0) == 0) deletes.push_back(call);
      ifconfigs += call.rfind("ifconfig", 0) == 0;
    }
    EXPECT_EQ(deletes, c.deletes) << c.name;
    EXPECT_LE(ifconfigs, 1) << c.name;  // each interface inspected once per sweep
  }
}

TEST(Sweep, DnsOfOurAddressesOnly) {
  EXPECT_TRUE(dnsOutputHijackedByUs("198.51.100.73\n", false, {}));
  EXPECT_FALSE(dnsOutputHijackedByUs("198.51.100.73\n", false, {"198.51.100.73"}));
  EXPECT_TRUE(dnsOutputHijackedByUs("198.51.100.73\n", true, {"198.51.100.73"}));
  EXPECT_FALSE(dnsOutputHijackedByUs("198.51.100.74\n", false, {}));
  // Surrounding whitespace is ignored.
  EXPECT_TRUE(dnsOutputHasOurTunAddr(" 192.0.2.137 \n"));
  // Only inet lines are collected; inet6 is skipped.
  EXPECT_EQ(liveInterfaceV4("en0: flags\n\tinet 192.168.1.23 netmask 0xffffff00\n\tinet6 fe80::1\n"),
            std::set<std::string>{"192.168.1.23"});
}

TEST(Sweep, UsedUpBudgetStartsNoCommandButStillClearsTheProxy) {
  int runs = 0, clears = 0;
  SweepEnv env;
  env.tunStatePath = "/nonexistent/state/tun.json";
  env.run = [&](const std::string&, const std::vector<std::string>&, std::chrono::milliseconds) {
    ++runs;
    return ToolResult{};
  };
  env.now = [] { return std::chrono::steady_clock::time_point(std::chrono::hours(1)); };
  env.clearSystemProxy = [&] {
    ++clears;
    return std::string();
  };
  // now is fixed, so the zero budget is already spent when the sweep starts. No tool command runs,
  // yet the system proxy is still cleared once. The state path does not exist, so there is no
  // snapshot to read.
  cleanupNetwork(env, std::chrono::milliseconds(0));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(clears, 1);
}

}  // namespace
}  // namespace movaro::helper
