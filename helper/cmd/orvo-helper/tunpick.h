#pragma once

#include "cmd/orvo-helper/hooks.h"
#include "cmd/orvo-helper/run_tool.h"
#include "tundesktop/tunaddr/tunaddr.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movaro::helper {

using NetstatRunner = std::function<ToolResult(const std::string& family)>;

// `netstat -rn -f <family>` of the system (3 s limit).
ToolResult runNetstat(const std::string& family);

// Interface addresses, then the IPv4 and IPv6 routing tables.
std::vector<tunaddr::Occupied> localOccupied(const std::function<InterfaceList()>& listInterfaces,
                                             const NetstatRunner& netstat);

std::vector<tunaddr::Occupied> parseNetstatRoutes(std::string_view output, bool ipv6);
std::optional<tunaddr::IpPrefix> parseNetstatDest(std::string_view text, bool ipv6);

std::string describeChoice(const std::string& family, const std::string& chosen,
                           const std::vector<std::string>& notes, bool fallback);

// Chooses and logs the utun prefixes.
TunPair pickTunAddrs(const std::vector<tunaddr::Occupied>& occupied);

}  // namespace movaro::helper
