// The real helper runs the stand-in engine on macsim's machine under a temporary root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_run_fixture.h"

#include <sys/file.h>

namespace movaro::helper::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// This is what the tool prints for a service with no DNS servers. Ethernet must read this way
// after every run.
const char* const kNoDns = "There aren't any DNS Servers set on Ethernet.\n";

class EngineRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The route table is recorded before anything runs so that each test can compare the machine
    // against it at the end. Wi-Fi must start with its single original server.
    routesBefore_ = sandbox_.routes();
    ASSERT_EQ(sandbox_.dns("Wi-Fi"), "192.168.1.1\n");
  }

  void startAndWaitReady() {
    const auto reply = sandbox_.ask({{"cmd", "start"}, {"config", tunConfig()}});
    // Start answers "running" at once. Readiness comes later, so the phase is polled through
    // status until it reads "ready".
    ASSERT_EQ(reply, nlohmann::json({{"ok", true}, {"status", "running"}})) << sandbox_.helperLog() << sandbox_.engineLog();
    ASSERT_TRUE(eventually([&] { return sandbox_.ask({{"cmd", "status"}}).value("phase", "") == "ready"; }))
        << sandbox_.engineLog();
  }

  // The machine counts as restored only when the routes match the recorded table, both services'
  // DNS settings are back, and no tunnel interface is listed.
  void expectMachineAsBefore() {
    EXPECT_TRUE(eventually([&] { return sandbox_.routes() == routesBefore_; })) << sandbox_.routes();
    EXPECT_EQ(sandbox_.dns("Wi-Fi"), "192.168.1.1\n");
    EXPECT_EQ(sandbox_.dns("Ethernet"), kNoDns);
    EXPECT_THAT(sandbox_.tool("ifconfig", {"-l"}).out, Not(HasSubstr("utun")));
  }

  Sandbox sandbox_;
  std::string routesBefore_;
};

TEST_F(EngineRun, StartReportsThePhasesUntilRunningAndReady) {
  sandbox_.startHelper();
  const auto release = sandbox_.msRoot() + "/release";
  // The engine is told to halt at "resolve-servers" until the release file exists, so the test can
  // see that phase through status.
  sandbox_.setKnobs({{"stall_at", "resolve-servers"}, {"stall_until", release}});
  EXPECT_EQ(sandbox_.ask({{"cmd", "start"}, {"config", tunConfig()}}),
            nlohmann::json({{"ok", true}, {"status", "running"}}));
  EXPECT_TRUE(eventually([&] { return sandbox_.ask({{"cmd", "status"}}).value("phase", "") == "resolve-servers"; }))
      << sandbox_.helperLog() << sandbox_.engineLog();
  // Creating the empty release file lets the engine go on to "ready", and status then reports that
  // phase beside "running".
  std::ofstream(release) << "";
  EXPECT_TRUE(eventually([&] {
    return sandbox_.ask({{"cmd", "status"}}) ==
           nlohmann::json({{"ok", true}, {"status", "running"}, {"phase", "ready"}});
  })) << sandbox_.helperLog() << sandbox_.engineLog();
  // The engine's changes, made through the tools, and its record of them.
  const auto routes = sandbox_.routes();
  // The two half routes 0/1 and 128.0/1 cover the whole address space through the tunnel. The
  // node's server keeps a host route through the original gateway.
  EXPECT_THAT(routes, HasSubstr("0/1                link#"));
  EXPECT_THAT(routes, HasSubstr("128.0/1"));
  EXPECT_THAT(routes, HasSubstr("203.0.113.9        192.168.1.1        UGHS"));
  EXPECT_THAT(routes, HasSubstr("UGScI"));
  EXPECT_EQ(sandbox_.dns("Wi-Fi"), "198.51.100.73\n");
  struct stat st {};
  // The snapshot must be owned by root and have no group or other permission bits.
  ASSERT_EQ(stat(sandbox_.snapshot().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 077, 0u);
  const auto snap = nlohmann::json::parse(readFile(sandbox_.snapshot()));
  EXPECT_EQ(snap["version"], 1);
  EXPECT_EQ(snap["kernel"], "orvo-darwin-tun");
  EXPECT_EQ(snap["dns_addr"], "198.51.100.73");
  // The snapshot records the engine's pid and each service's DNS servers as they were before the
  // run.
  EXPECT_EQ(snap["pid"], sandbox_.enginePid());
  EXPECT_EQ(snap["dns"][0], nlohmann::json({{"service", "Wi-Fi"}, {"servers", {"192.168.1.1"}}}));
  // The local inbound is in this sandbox's own block, not shared with other test programs.
  const auto config = nlohmann::json::parse(readFile(sandbox_.runDir() + "/orvo-config.json"));
  const auto listen = config["inbounds"][0]["listen"].get<std::string>();
  ASSERT_EQ(listen.rfind("127.0.0.1:", 0), 0u) << listen;
  // The port follows the 10-character loopback prefix and must fall within the sandbox's ten ports
  // starting at firstLocalPort.
  const int port = std::stoi(listen.substr(10));
  EXPECT_GE(port, sandbox_.firstLocalPort());
  EXPECT_LT(port, sandbox_.firstLocalPort() + 10);
}

// Servers sharing a host get one host route: a repeat would only be a failing route command.
TEST_F(EngineRun, ServersSharingAnAddressGetOneHostRoute) {
  sandbox_.startHelper();
  const auto node = [](const char* tag, const char* server) {
    return nlohmann::json{{"type", "shadowsocks"}, {"tag", tag}, {"server", server}, {"server_port", 443}};
  };
  // Five nodes share two distinct servers, and the second server first appears before the first
  // server's repeats.
  const auto config = nlohmann::json{{"mode", "rule"},
                                     {"outbounds",
                                      {node("a1", "203.0.113.9"), node("b1", "203.0.113.10"), node("a2", "203.0.113.9"),
                                       node("a3", "203.0.113.9"), node("b2", "203.0.113.10")}}}
                          .dump();
  ASSERT_EQ(sandbox_.ask({{"cmd", "start"}, {"config", config}}), nlohmann::json({{"ok", true}, {"status", "running"}}))
      << sandbox_.helperLog();
  ASSERT_TRUE(eventually([&] { return sandbox_.ask({{"cmd", "status"}}).value("phase", "") == "ready"; }))
      << sandbox_.engineLog();
  // The engine log must not contain the line it writes for a route that failed to install.
  EXPECT_THAT(sandbox_.engineLog(), Not(HasSubstr("没装上"))) << sandbox_.engineLog();
  std::vector<std::string> hosts;
  const auto snapshot = nlohmann::json::parse(readFile(sandbox_.snapshot()));
  for (const auto& route : snapshot["routes"])
    if (route.value("kind", "") == "host") hosts.push_back(route.value("dest", ""));
  // Host routes appear once per distinct server, in the order each server is first seen.
  EXPECT_EQ(hosts, (std::vector<std::string>{"203.0.113.9", "203.0.113.10"})) << readFile(sandbox_.snapshot());
  EXPECT_THAT(sandbox_.routes(), HasSubstr("203.0.113.10       192.168.1.1        UGHS"));
  EXPECT_EQ(sandbox_.ask({{"cmd", "stop"}}).value("ok", false), true);
  EXPECT_TRUE(eventually([&] { return sandbox_.status() == "stopped"; }));
  expectMachineAsBefore();
}

TEST_F(EngineRun, StopEndsTheEngineAndPutsTheMachineBack) {
  sandbox_.startHelper();
  startAndWaitReady();
  const auto pid = sandbox_.enginePid();
  const auto reply = sandbox_.ask({{"cmd", "stop"}});
  EXPECT_EQ(reply["ok"], true);
  EXPECT_TRUE(eventually([&] { return sandbox_.status() == "stopped"; }));
  // Stop does not wait for the engine, so both the stopped status and the engine's exit are
  // polled.
  EXPECT_TRUE(eventually([&] { return processGone(pid); }));
  expectMachineAsBefore();
  // After a clean stop the snapshot is removed, leaving nothing for the next start to undo.
  EXPECT_FALSE(fs::exists(sandbox_.snapshot()));
  EXPECT_THAT(sandbox_.helperLog(), HasSubstr("orvo-core 已优雅停止"));
}

TEST_F(EngineRun, KilledEngineIsCleanedUpAfter) {
  sandbox_.startHelper();
  startAndWaitReady();
  // SIGKILL gives the engine no chance to undo its changes, so the helper must notice the exit and
  // clean up itself.
  kill(sandbox_.enginePid(), SIGKILL);
  EXPECT_TRUE(eventually([&] { return sandbox_.helperLog().find("清理上一次内核崩溃残留的路由/DNS") != std::string::npos; }));
  EXPECT_TRUE(eventually([&] { return sandbox_.status() == "stopped"; }));
  expectMachineAsBefore();
  EXPECT_FALSE(fs::exists(sandbox_.snapshot()));
  EXPECT_THAT(sandbox_.helperLog(), HasSubstr("⚠️ orvo-core 异常退出,准备兜底清理网络"));
}

TEST_F(EngineRun, EngineThatIgnoresSigtermIsKilledAndSwept) {
  // The stop grace is cut to 300 ms through the environment and the engine is set to ignore
  // SIGTERM, so the helper must fall back to killing it.
  sandbox_.startHelper({"MOVARO_HELPER_TEST_STOP_GRACE_MS=300"});
  sandbox_.setKnobs({{"ignore_sigterm", true}});
  startAndWaitReady();
  const auto pid = sandbox_.enginePid();
  sandbox_.ask({{"cmd", "stop"}});
  EXPECT_TRUE(eventually([&] { return sandbox_.status() == "stopped"; }));
  EXPECT_TRUE(processGone(pid));
  EXPECT_THAT(sandbox_.helperLog(), HasSubstr("orvo-core 优雅停止超时(300ms),强杀 + 兜底清理"));
  expectMachineAsBefore();
}

TEST_F(EngineRun, SigtermToTheHelperStopsTheEngineAndExitsCleanly) {
  sandbox_.startHelper();
  startAndWaitReady();
  const auto pid = sandbox_.enginePid();
  // The helper must exit with 0 after SIGTERM, and the engine must already be gone.
  EXPECT_EQ(sandbox_.stopHelper(SIGTERM), 0);
  EXPECT_TRUE(processGone(pid));
  expectMachineAsBefore();
  EXPECT_THAT(sandbox_.helperLog(), HasSubstr("收到退出信号,停子进程并清理"));
}

TEST_F(EngineRun, EngineLeftByAKilledHelperIsEndedAtTheNextStart) {
  sandbox_.startHelper();
  startAndWaitReady();
  const auto pid = sandbox_.enginePid();
  // Killing the helper leaves the engine running with its changes in place. The next helper start
  // must end the engine before cleaning up.
  sandbox_.stopHelper(SIGKILL);
  ASSERT_FALSE(processGone(pid));
  // Rotating the log means the checks below see only the second helper's lines.
  sandbox_.rotateHelperLog();
  sandbox_.startHelper();
  EXPECT_TRUE(processGone(pid));
  EXPECT_THAT(sandbox_.helperLog(), HasSubstr("仍持有残留快照锁,先停掉它再清理"));
  expectMachineAsBefore();
  EXPECT_EQ(sandbox_.status(), "stopped");
}

// The application reinstalls the helper after it was killed: the install copies each file beside
// its place and renames it over, so the engine still running runs a file no longer on disk.
TEST_F(EngineRun, EngineLeftByAKilledHelperIsEndedAfterAReinstall) {
  sandbox_.startHelper();
  startAndWaitReady();
  const auto pid = sandbox_.enginePid();
  sandbox_.stopHelper(SIGKILL);
  ASSERT_FALSE(processGone(pid));
  // Each file is copied beside its place and renamed over it, so the running engine's file is
  // replaced at the same path. The holder must still be recognised as the helper's engine.
  for (const auto& [from, name] : {std::pair{MOVARO_HELPER_PATH, "movaro-helper"}, {MOVARO_CORE_PATH, "movaro-core"}}) {
    const auto placed = sandbox_.root() + "/bin/" + name;
    fs::copy_file(from, placed + ".new");
    fs::rename(placed + ".new", placed);
  }
  sandbox_.rotateHelperLog();
  sandbox_.startHelper();
  EXPECT_TRUE(processGone(pid));
  EXPECT_THAT(sandbox_.helperLog(), HasSubstr("仍持有残留快照锁,先停掉它再清理"));
  // The line about an unrecognised holder must be absent, showing that the replaced file did not
  // stop recognition.
  EXPECT_THAT(sandbox_.helperLog(), Not(HasSubstr("认不出持有者"))) << sandbox_.helperLog();
  expectMachineAsBefore();
  // And the next connection starts.
  startAndWaitReady();
  EXPECT_EQ(sandbox_.ask({{"cmd", "stop"}}).value("ok", false), true);
  EXPECT_TRUE(eventually([&] { return sandbox_.status() == "stopped"; }));
  expectMachineAsBefore();
}

// A process that is not the helper's engine holds the snapshot lock, and the helper's files name
// its pid: it is never signalled, however its pid came to be named.
TEST_F(EngineRun, ForeignHolderOfTheSnapshotLockIsNeverSignalled) {
  // The state directory is made owner-only before any holder takes the lock file inside it.
  fs::create_directories(sandbox_.stateDir());
  fs::permissions(sandbox_.stateDir(), fs::perms::owner_all);
  const auto lock = sandbox_.snapshot() + ".lock";
  struct Case {
    const char* name;
    std::function<void(pid_t)> name_it;
  };
  const auto writeRootOnly = [](const std::string& path, const nlohmann::json& j) {
    std::ofstream(path) << j.dump();
    chmod(path.c_str(), 0600);
  };
  // Each case writes a root-only file naming the holder's pid, once as the phase file and once as
  // a launch record. Neither case may lead the helper to signal the holder.
  const Case cases[] = {
      {"phase_file", [&](pid_t pid) { writeRootOnly(sandbox_.runDir() + "/core-phase.json", {{"phase", "ready"}, {"pid", pid}}); }},
      {"record_of_an_earlier_process_with_that_pid",
       [&](pid_t pid) { writeRootOnly(sandbox_.runDir() + "/core-launched.json", {{"pid", pid}, {"started", "0:1"}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One process that takes the lock and then runs something else than our engine.
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      // The child takes the lock and then execs sleep. The descriptor was not opened
      // close-on-exec, so it survives the exec and the lock stays held.
      const int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
      execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      _exit(1);
    }
    // The test waits until the lock is really held, which it knows when a non-blocking exclusive
    // flock from here fails.
    ASSERT_TRUE(eventually([&] {
      const int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
      const bool busy = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0;
      if (fd >= 0) close(fd);
      return busy;
    }));
    fs::create_directories(sandbox_.runDir());
    c.name_it(holder);
    sandbox_.startHelper();
    EXPECT_THAT(sandbox_.helperLog(), HasSubstr("认不出持有者是本小助手的内核"));
    // WNOHANG returning 0 means the holder is still alive and has not been reaped.
    EXPECT_EQ(waitpid(holder, nullptr, WNOHANG), 0) << "the foreign holder was ended";
    EXPECT_EQ(sandbox_.stopHelper(), 0);
    sandbox_.rotateHelperLog();
    // The test ends and reaps the holder itself and removes both naming files, so the next case
    // starts from nothing.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    fs::remove(sandbox_.runDir() + "/core-phase.json");
    fs::remove(sandbox_.runDir() + "/core-launched.json");
  }
}

TEST_F(EngineRun, FatalMarkerInTheLogEndsTheRun) {
  sandbox_.startHelper();
  sandbox_.setKnobs({{"log_marker", "fatal"}});
  sandbox_.ask({{"cmd", "start"}, {"config", tunConfig()}});
  EXPECT_TRUE(eventually([&] { return sandbox_.engineLog().find("已停止") != std::string::npos; }));
  EXPECT_THAT(sandbox_.engineLog(), HasSubstr("服务退出: 测试要求的致命错误"));
  EXPECT_TRUE(eventually([&] { return sandbox_.status() == "stopped"; }));
  expectMachineAsBefore();
}

// Snapshots left before the helper starts, undone by its start-up sweep.
class LeftSnapshot : public EngineRun {
 protected:
  void SetUp() override {
    EngineRun::SetUp();
    fs::create_directories(sandbox_.stateDir());
    fs::permissions(sandbox_.stateDir(), fs::perms::owner_all);
    // A net route is added through the tools for the left snapshot to name, so undoing the
    // snapshot shows as that route disappearing.
    ASSERT_EQ(sandbox_.tool("route", {"-n", "add", "-net", "10.0.0.0/8", "192.168.1.1"}).status, 0);
  }
  // Builds a version-1 snapshot, or one with the given version, that names only that net route.
  nlohmann::json snapshot(int version = 1) const {
    return {{"version", version},
            {"kernel", "orvo-darwin-tun"},
            {"routes", {{{"kind", "net"}, {"dest", "10.0.0.0/8"}, {"gateway", "192.168.1.1"}}}}};
  }
  // The mode defaults to 0600. The cases pass another mode to make the file untrusted.
  void write(const std::string& path, const nlohmann::json& j, mode_t mode = 0600) const {
    std::ofstream(path) << j.dump(2);
    chmod(path.c_str(), mode);
  }
};

TEST_F(LeftSnapshot, TrustedOneIsUndone) {
  write(sandbox_.snapshot(), snapshot());
  sandbox_.startHelper();
  // A root-only version-1 snapshot is undone at start: its route is gone and the file is removed.
  EXPECT_THAT(sandbox_.routes(), Not(HasSubstr("10                 192.168.1.1")));
  EXPECT_FALSE(fs::exists(sandbox_.snapshot()));
}

TEST_F(LeftSnapshot, UntrustedOrNewerOnesAreSetAsideOrLeft) {
  struct Case {
    const char* name;
    std::function<void()> place;
    const char* leftAt;  // suffix of the file afterwards
  };
  const auto other = sandbox_.stateDir() + "/elsewhere.json";
  // The symlink and group-writable cases are renamed aside with a .rejected suffix. The newer
  // version is left in place, untouched.
  const Case cases[] = {
      {"symlink",
       [&] {
         write(other, snapshot());
         fs::create_symlink(other, sandbox_.snapshot());
       },
       ".rejected"},
      {"group_writable", [&] { write(sandbox_.snapshot(), snapshot(), 0620); }, ".rejected"},
      {"newer_version", [&] { write(sandbox_.snapshot(), snapshot(2)); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.place();
    sandbox_.startHelper();
    EXPECT_TRUE(fs::exists(sandbox_.snapshot() + c.leftAt) || fs::is_symlink(sandbox_.snapshot() + c.leftAt));
    // Nothing in it was undone.
    EXPECT_THAT(sandbox_.routes(), HasSubstr("10                 192.168.1.1"));
    EXPECT_EQ(sandbox_.stopHelper(), 0);
    sandbox_.rotateHelperLog();
    // The helper is stopped and its log rotated, then both the snapshot and any rejected copy are
    // removed before the next case.
    for (const char* suffix : {"", ".rejected"}) fs::remove(sandbox_.snapshot() + suffix);
  }
}

TEST_F(LeftSnapshot, RouteThatCannotBeDeletedIsGivenUpAfterThreeAttempts) {
  write(sandbox_.snapshot(), snapshot());
  // The fault file makes every route command fail, so the net route can never be deleted.
  std::ofstream(sandbox_.msRoot() + "/faults.json") << R"({"route": "fail"})";
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    sandbox_.startHelper();
    // Each failed start records one more attempt in the snapshot. At the third, the snapshot is
    // renamed with .gaveup instead of being kept.
    if (attempt < 3) {
      EXPECT_EQ(nlohmann::json::parse(readFile(sandbox_.snapshot()))["cleanup_attempts"], attempt);
    }
    EXPECT_EQ(sandbox_.stopHelper(), 0);
    sandbox_.rotateHelperLog();
  }
  EXPECT_FALSE(fs::exists(sandbox_.snapshot()));
  EXPECT_TRUE(fs::exists(sandbox_.snapshot() + ".gaveup"));
}

}  // namespace
}  // namespace movaro::helper::testing
