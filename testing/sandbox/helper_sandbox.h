// A temporary root with the built helper and stand-in engine installed side by side, macsim's
// state, and a client for the helper's socket. Shared by the helper's tests and Movaro's helper
// client tests; needs MOVARO_HELPER_PATH, MOVARO_CORE_PATH and MACSIM_DIR (movaro_helper_sandbox).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace movaro::helper::testing {

namespace fs = std::filesystem;

inline std::string readFile(const std::string& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Waits for a condition that the processes under test make true; the bound only keeps a broken
// build from hanging the suite.
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

inline bool processGone(pid_t pid) {
  if (pid <= 0) return true;
  if (kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

struct ToolOutput {
  int status = -1;
  std::string out;
};

class Sandbox {
 public:
  Sandbox() {
    char tmpl[] = "/tmp/mhe-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ + "/bin");
    fs::create_directories(root_ + "/dev");
    fs::create_directories(root_ + "/ms");
    fs::copy_file(MOVARO_HELPER_PATH, root_ + "/bin/movaro-helper");
    fs::copy_file(MOVARO_CORE_PATH, root_ + "/bin/movaro-core");
    std::ofstream(root_ + "/dev/console") << "";
    std::ofstream(knobsPath()) << "{}";
    claimLocalPorts();
    EXPECT_EQ(tool("macsim", {"--init"}).status, 0);
  }
  ~Sandbox() {
    stopHelper(SIGKILL);
    endDaemons();
    if (portClaim_ >= 0) close(portClaim_);
    // An engine left by a test (orphaned or ignoring SIGTERM) must not outlive it.
    const auto phase = readFile(runDir() + "/core-phase.json");
    if (auto j = nlohmann::json::parse(phase, nullptr, false); j.is_object() && j.contains("pid"))
      kill(j["pid"].get<pid_t>(), SIGKILL);
    // A process killed just now may still write its last lines into the tree while it goes.
    std::error_code error;
    for (int tries = 0; tries < 100; ++tries) {
      fs::remove_all(root_, error);
      if (!error) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(error) << "cannot remove " << root_ << ": " << error.message();
  }

  const std::string& root() const { return root_; }
  std::string runDir() const { return root_ + "/Library/Application Support/Movaro/run"; }
  std::string stateDir() const { return runDir() + "/state"; }
  std::string snapshot() const { return stateDir() + "/tun-routes-darwin.json"; }
  std::string sock() const { return runDir() + "/helper.sock"; }
  std::string helperLog() const { return readFile(root_ + "/helper.log"); }
  std::string engineLog() const { return readFile(runDir() + "/orvo-core.log"); }
  std::string knobsPath() const { return root_ + "/knobs.json"; }
  std::string msRoot() const { return root_ + "/ms"; }
  pid_t helperPid() const { return helper_; }
  int firstLocalPort() const { return firstLocalPort_; }

  void setKnobs(const nlohmann::json& knobs) const { std::ofstream(knobsPath()) << knobs.dump(); }

  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e{"MOVARO_DEV_ROOT=" + root_, "MACSIM_ROOT=" + msRoot(),
                               "MOVARO_TOOLS_DIR=" MACSIM_DIR, "MOVARO_CORE_RUN_KNOBS=" + knobsPath(),
                               "MOVARO_HELPER_TEST_LOCAL_PORT=" + std::to_string(firstLocalPort_),
                               "PATH=/usr/bin:/bin"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  // Runs a simulated tool on the sandbox's machine.
  ToolOutput tool(const std::string& name, const std::vector<std::string>& args) const {
    std::vector<std::string> store{std::string(MACSIM_DIR) + "/" + name};
    store.insert(store.end(), args.begin(), args.end());
    return spawnAndRead(store, env());
  }

  void startHelper(const std::vector<std::string>& extraEnv = {}) {
    auto e = env(extraEnv);
    std::vector<char*> envp;
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = root_ + "/bin/movaro-helper";
    char* argv[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const auto log = root_ + "/helper.log";
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_EQ(posix_spawn(&helper_, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_TRUE(eventually([&] { return helperLog().find("小助手就绪") != std::string::npos; })) << helperLog();
  }

  // Sends the signal and returns the exit status (128 + signal when killed).
  int stopHelper(int sig = SIGTERM) {
    if (helper_ <= 0) return -1;
    kill(helper_, sig);
    int status = 0;
    waitpid(helper_, &status, 0);
    helper_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Ends every daemon that macsim's launchctl started in this sandbox (an installed helper).
  void endDaemons() const {
    const auto state = nlohmann::json::parse(readFile(msRoot() + "/launchd.json"), nullptr, false);
    if (!state.is_object() || !state.contains("system") || !state["system"].is_object()) return;
    for (const auto& [label, service] : state["system"].items()) {
      if (tool("launchctl", {"bootout", "system/" + label}).status == 0) continue;
      if (service.contains("pid") && service["pid"].is_number_integer()) kill(service["pid"].get<pid_t>(), SIGKILL);
    }
  }

  // Lets the next start of the helper find its ready line anew.
  void rotateHelperLog() { fs::rename(root_ + "/helper.log", root_ + "/helper.log." + std::to_string(++rotations_)); }

  nlohmann::json ask(const nlohmann::json& request) const {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock().c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return {{"connect", "failed"}};
    }
    const auto bytes = request.dump();
    (void)!write(fd, bytes.data(), bytes.size());
    std::string reply;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 120000) > 0) {
      const auto n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return nlohmann::json::parse(reply, nullptr, false);
  }

  std::string status() const { return ask({{"cmd", "status"}}).value("status", "?"); }

  pid_t enginePid() const {
    const auto j = nlohmann::json::parse(readFile(runDir() + "/core-phase.json"), nullptr, false);
    return j.is_object() && j.contains("pid") ? j["pid"].get<pid_t>() : -1;
  }

  std::string routes() const { return tool("netstat", {"-rn"}).out; }
  std::string dns(const std::string& service) const { return tool("networksetup", {"-getdnsservers", service}).out; }

 private:
  // The helper only checks that its local port is free; the engine binds it later. Engines of test
  // programs running side by side would all race for the default port, so each sandbox claims its
  // own block of ten below the ephemeral range. The claim is a UDP socket on the block's first port
  // (a separate space from the TCP ports the engine binds), held for the sandbox's life.
  void claimLocalPorts() {
    constexpr int kBase = 20000, kBlocks = 1000, kBlockSize = 10;
    for (int i = 0; i < kBlocks; ++i) {
      const int port = kBase + ((getpid() + i) % kBlocks) * kBlockSize;
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        portClaim_ = fd;
        firstLocalPort_ = port;
        return;
      }
      close(fd);
    }
    ADD_FAILURE() << "no free block of local ports to claim";
  }

  static ToolOutput spawnAndRead(std::vector<std::string> args, std::vector<std::string> env) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return {};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    pid_t pid;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(pipefd[1]);
    ToolOutput out;
    if (rc != 0) {
      close(pipefd[0]);
      return out;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
  }

  std::string root_;
  pid_t helper_ = -1;
  int rotations_ = 0;
  int portClaim_ = -1;
  int firstLocalPort_ = 0;
};

}  // namespace movaro::helper::testing
