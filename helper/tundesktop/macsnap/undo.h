#pragma once

#include "tundesktop/macsnap/error.h"
#include "tundesktop/macsnap/state.h"
#include "tundesktop/tunaddr/ip_prefix.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movaro::helper::macsnap {

struct RunOutput {
  std::string output;  // standard output
  std::string error;   // empty on success
};
// Runs a program given by absolute path with its arguments.
using Runner = std::function<RunOutput(const std::string& program, const std::vector<std::string>& args)>;
// One message for the helper's log; may be empty (messages are dropped).
using Log = std::function<void(const std::string& message)>;

// One parsed row of `netstat -rn`.
struct TableEntry {
  tunaddr::IpPrefix Dest;
  std::string Gateway;
  std::string Flags;
  std::string Netif;
};

std::optional<tunaddr::IpPrefix> parseNetstatDest(std::string_view text, bool v6, bool host);
std::vector<TableEntry> parseNetstat(std::string_view output, bool v6);

struct Target {
  std::optional<tunaddr::IpPrefix> prefix;
  std::string error;  // what is wrong with the record
};
Target target(const Route& route);

// The first table row that is this route as the engine installed it.
std::optional<TableEntry> match(const Route& route, const std::vector<TableEntry>& table,
                                const tunaddr::IpPrefix& target);

struct CleanupResult {
  State left;  // never none
  Error error;
};
// Undoes the recorded routes and DNS changes that are still in place.
CleanupResult Cleanup(const State& state, const Runner& run, const Log& log);

// The whole undo of one snapshot file under its lock: removes it, writes back what failed with
// one more attempt counted, gives it up after three attempts, or moves an untrusted one aside.
Error CleanupFile(const std::string& path, const Runner& run, const Log& log);

inline constexpr int kMaxCleanupAttempts = 3;

}  // namespace movaro::helper::macsnap
