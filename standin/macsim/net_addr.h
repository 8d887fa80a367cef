#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace movaro::macsim {

// An IPv4 or IPv6 prefix as the routing tools see it.
struct NetPrefix {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
  int bits = 0;

  int maxBits() const { return v6 ? 128 : 32; }
  NetPrefix masked() const;
  bool contains(const NetPrefix& inner) const;
  bool operator==(const NetPrefix&) const = default;
};

// An address without zone; "%zone" is cut off.
std::optional<NetPrefix> parseAddress(std::string_view text, bool v6);

// A destination as route(8) takes it: "default", "A/len", or "A" (a host address for a host
// route, else a network with its classful length; IPv4 may leave out trailing parts: "10").
std::optional<NetPrefix> parseRouteDestination(std::string_view text, bool v6, bool host);

// A destination as netstat -rn prints it: "default", "0/1", "128.0/1", "10", "172.16",
// "192.168.1", "198.51.100.72/30", a host address without length, "::/1", "fd00::/8".
std::string netstatDestination(const NetPrefix& prefix, bool host);

// The address part as text ("192.168.1.0", "fd00::").
std::string addressText(const NetPrefix& prefix);

// "0xffffff00" for a /24.
std::string hexNetmask(int bits);

}  // namespace movaro::macsim
