/*
 * IP address and prefix helpers built on a 16-byte array with a v4 flag; a v4 address uses the
 * first four bytes. Text goes in and out through inet_pton and inet_ntop. masked clears the bits
 * past the prefix length, and overlaps compares two prefixes at the shorter of their lengths.
 * parsePrefix checks strict "address/length" text, and maskOnes counts the ones in a contiguous
 * netmask.
 */
#include "tundesktop/tunaddr/ip_prefix.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace movaro::helper::tunaddr {

// True for ::ffff:a.b.c.d: ten zero bytes, then two 0xFF bytes.
bool IpAddr::is4In6() const {
  if (v4) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

IpAddr IpAddr::unmap() const {
  // A mapped address becomes the v4 address in its last four bytes; any other address is returned
  // unchanged.
  return is4In6() ? v4From(bytes.data() + 12) : *this;
}

IpAddr IpAddr::v4From(const uint8_t* b) {
  IpAddr a;
  a.v4 = true;
  std::memcpy(a.bytes.data(), b, 4);
  return a;
}

IpAddr IpAddr::v6From(const uint8_t* b) {
  IpAddr a;
  std::memcpy(a.bytes.data(), b, 16);
  return a;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  const std::string s(text);
  uint8_t buf[16];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), buf) == 1) return v4From(buf);
    return std::nullopt;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return v6From(buf);
  return std::nullopt;
}

std::string IpAddr::toString() const {
  char buf[INET6_ADDRSTRLEN];
  if (v4) {
    inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

IpPrefix IpPrefix::masked() const {
  IpPrefix p = *this;
  const int len = addr.v4 ? 4 : 16;
  for (int i = 0; i < len; ++i) {
    // The bits kept in byte i: with bits 20, byte 2 keeps 4 (mask 0xF0) and byte 3 keeps none
    // (mask 0).
    const int keep = std::max(0, std::min(8, bits - i * 8));
    const auto mask = static_cast<uint8_t>(keep == 0 ? 0 : (0xFF << (8 - keep)) & 0xFF);
    p.addr.bytes[i] &= mask;
  }
  return p;
}

bool IpPrefix::overlaps(const IpPrefix& other) const {
  if (addr.v4 != other.addr.v4) return false;
  const int shorter = std::min(bits, other.bits);
  IpPrefix a{addr, shorter};
  IpPrefix b{other.addr, shorter};
  return a.masked().addr == b.masked().addr;
}

std::string IpPrefix::toString() const {
  return addr.toString() + "/" + std::to_string(bits);
}

PrefixParse parsePrefix(std::string_view text) {
  std::string quoted = "\"";
  quoted += text;
  quoted += '"';
  // The last '/' splits the text. The length must be plain decimal with no sign and no leading
  // zero ("08" is refused, "0" is fine) and at most 32 or 128. The address is not masked here.
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return {std::nullopt, "网段 " + quoted + " 缺少 \"/\""};
  const auto addrText = text.substr(0, slash);
  const auto bitsText = text.substr(slash + 1);
  if (addrText.find('%') != std::string_view::npos) {
    return {std::nullopt, "网段 " + quoted + " 不能带 zone"};
  }
  const auto addr = IpAddr::parse(addrText);
  if (!addr) return {std::nullopt, "网段 " + quoted + " 的地址不合法"};
  int bits = -1;
  const auto* end = bitsText.data() + bitsText.size();
  const auto res = std::from_chars(bitsText.data(), end, bits);
  if (bitsText.empty() || res.ec != std::errc() || res.ptr != end ||
      (bitsText.size() > 1 && bitsText[0] == '0') || bits < 0 || bits > addr->bitLen()) {
    return {std::nullopt, "网段 " + quoted + " 的前缀长度不合法"};
  }
  return {IpPrefix{*addr, bits}, {}};
}

int maskOnes(const uint8_t* mask, size_t len) {
  int ones = 0;
  bool zeroSeen = false;
  for (size_t i = 0; i < len; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool one = (mask[i] >> bit) & 1;
      if (one && zeroSeen) return 0;
      if (one) {
        ++ones;
      } else {
        zeroSeen = true;
      }
    }
  }
  return ones;
}

}  // namespace movaro::helper::tunaddr
