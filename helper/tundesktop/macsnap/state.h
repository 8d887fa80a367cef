#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace movaro::helper::macsnap {

inline constexpr int kVersion = 1;
inline constexpr const char* kKernel = "orvo-darwin-tun";

// One route the engine installed.
struct Route {
  std::string Kind;  // "net", "host" or "scoped-default"
  std::string Dest;
  std::string Gateway;
  std::string Iface;
  bool V6 = false;

  std::string Key() const;
  // The record as the helper's messages print it: {Kind:net Dest:... Gateway:... Iface:... V6:false}
  std::string describe() const;
  bool operator==(const Route&) const = default;
};

// A network service's DNS servers before the engine changed them.
struct DNSBackup {
  std::string Service;
  std::vector<std::string> Servers;
  bool operator==(const DNSBackup&) const = default;
};

// The TUN-state snapshot.
struct State {
  int64_t Version = 0;
  std::string Kernel;
  int64_t PID = 0;
  int64_t StartedAt = 0;
  std::string TunName;
  std::string DNSAddr;
  std::vector<Route> Routes;
  std::vector<DNSBackup> DNS;
  int64_t CleanupAttempts = 0;

  bool Empty() const { return Routes.empty() && DNS.empty(); }
  bool operator==(const State&) const = default;
};

// Keys in the fixed order, empty optional fields left out.
nlohmann::ordered_json toJson(const State& state);
// Throws nlohmann::json::exception on a wrong type; unknown keys are ignored.
State stateFromJson(const nlohmann::json& json);
// Indented by two spaces, no final line feed; "<", ">" and "&" escaped as \u003c, \u003e, \u0026.
std::string encodeIndented(const State& state);

std::vector<Route> DedupRoutes(const std::vector<Route>& routes);
std::vector<DNSBackup> DedupDNS(const std::vector<DNSBackup>& dns);

}  // namespace movaro::helper::macsnap
