#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace movaro::helper::tunaddr {

// An IPv4 or IPv6 address (an IPv4-mapped IPv6 address stays IPv6 until unmapped).
struct IpAddr {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four

  int bitLen() const { return v4 ? 32 : 128; }
  bool is4In6() const;
  IpAddr unmap() const;
  std::string toString() const;
  bool operator==(const IpAddr&) const = default;

  static std::optional<IpAddr> parse(std::string_view text);  // no zone
  static IpAddr v4From(const uint8_t* b);
  static IpAddr v6From(const uint8_t* b);
};

struct IpPrefix {
  IpAddr addr;
  int bits = 0;

  IpPrefix masked() const;
  bool overlaps(const IpPrefix& other) const;  // same family and one contains the other
  std::string toString() const;
  bool valid() const { return bits >= 0 && bits <= addr.bitLen(); }
  bool operator==(const IpPrefix&) const = default;
};

struct PrefixParse {
  std::optional<IpPrefix> prefix;
  std::string error;
};

// "address/bits"; the address keeps its host bits.
PrefixParse parsePrefix(std::string_view text);

// Count of leading one bits of a mask, or 0 when the ones are not contiguous.
int maskOnes(const uint8_t* mask, size_t len);

}  // namespace movaro::helper::tunaddr
