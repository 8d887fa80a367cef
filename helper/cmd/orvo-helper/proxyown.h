#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movaro::helper {

struct HelperPaths;
struct ToolResult;

// One saved proxy entry of the user.
struct UserProxy {
  std::string service;
  std::string kind;  // "web" or "secure"
  std::string server;
  std::string port;
  bool enabled = false;
  bool operator==(const UserProxy&) const = default;
};

struct ProxyOutput {
  std::string server;
  std::string port;
  bool enabled = false;
};
ProxyOutput parseProxyOutput(std::string_view output);

bool proxyEntryIsOurs(std::string_view server, std::string_view port, int recordedPort, bool legacySweep);

int loadProxyOwnPort(const std::string& path);
void saveProxyOwnPort(const std::string& path, int port);

using SteadyDeadline = std::optional<std::chrono::steady_clock::time_point>;

// Runs networksetup with its arguments under a time limit.
using NetworksetupRunner =
    std::function<ToolResult(const std::vector<std::string>& args, std::chrono::milliseconds limit)>;

// The user's system proxy: saved, pointed at the engine's port, restored. Every set and clear
// holds one mutex, so the `clearProxy` verb (which runs without the gate) cannot interleave with
// a start or a stop on the backup and record files.
class SystemProxy {
 public:
  SystemProxy(const HelperPaths& paths, NetworksetupRunner run);

  void set(int port);
  // A deadline shortens every tool's limit to the time left and skips tools once it has passed.
  std::string clear(SteadyDeadline deadline = std::nullopt);

  int recordedPort() const;

  // The steps, for the two operations above (the caller holds the mutex).
  void saveUserProxy(const std::function<bool(const std::string&, const std::string&)>& isOurs,
                     const SteadyDeadline& deadline);
  bool restoreUserProxy(const SteadyDeadline& deadline);
  void forEachNetworkService(const std::function<void(const std::string&)>& action, const SteadyDeadline& deadline);

 private:
  std::optional<ToolResult> tool(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                                 const SteadyDeadline& deadline);

  std::string backupPath_;
  std::string ownPath_;
  std::string markerPath_;
  NetworksetupRunner run_;
  std::mutex mu_;
};

}  // namespace movaro::helper
