/*
 * Converts route destinations and addresses between text and NetPrefix, a byte array with a family
 * flag and a prefix length. Parsing sets the length and then masked() clears every bit past it, so
 * each parsed prefix is canonical. netstatDestination turns a prefix back into netstat's short
 * spelling, and classfulBits links both directions: a length inferred on reading is left out again
 * on writing.
 */
#include "macsim/net_addr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>

namespace movaro::macsim {
namespace {

// Accepts only decimal digits that fill the whole view, valued 0 to max; from_chars takes no sign
// or blanks, so "+8", " 8" and "8x" are refused.
std::optional<int> parseBits(std::string_view s, int max) {
  int v = 0;
  const auto* end = s.data() + s.size();
  const auto r = std::from_chars(s.data(), end, v);
  if (s.empty() || r.ec != std::errc() || r.ptr != end || v < 0 || v > max) return std::nullopt;
  return v;
}

// 1 to 4 decimal parts; missing trailing parts are 0.
std::optional<NetPrefix> parseShortV4(std::string_view text, int& parts) {
  NetPrefix p;
  parts = 0;
  while (true) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    // Each part has one to three digits and there are at most four parts, so "10..1", "1234" and
    // "1.2.3.4.5" all fail.
    if (parts == 4 || part.empty() || part.size() > 3) return std::nullopt;
    int v = 0;
    const auto r = std::from_chars(part.data(), part.data() + part.size(), v);
    if (r.ec != std::errc() || r.ptr != part.data() + part.size() || v > 255) return std::nullopt;
    p.bytes[static_cast<size_t>(parts++)] = static_cast<uint8_t>(v);
    if (dot == std::string_view::npos) break;
    text = text.substr(dot + 1);
  }
  return p;
}

// The classful length from the first byte: 10 gives 8, 172 gives 16, and 192 or above gives 24.
int classfulBits(uint8_t first) {
  return first < 128 ? 8 : first < 192 ? 16 : 24;
}

}  // namespace

// Bytes wholly inside the length stay, the byte the length cuts is masked, and later bytes become
// zero. For a /20, byte 2 has keep 20 - 16 = 4 (0xFF << 4 gives 0xF0), and byte 3 has keep -4 and
// is cleared.
NetPrefix NetPrefix::masked() const {
  NetPrefix p = *this;
  const int total = maxBits() / 8;
  for (int i = 0; i < total; ++i) {
    const int keep = bits - i * 8;
    if (keep >= 8) continue;
    p.bytes[static_cast<size_t>(i)] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - keep));
  }
  return p;
}

bool NetPrefix::contains(const NetPrefix& inner) const {
  if (v6 != inner.v6 || inner.bits < bits) return false;
  NetPrefix a = *this, b = inner;
  b.bits = bits;
  return a.masked().bytes == b.masked().bytes;
}

std::optional<NetPrefix> parseAddress(std::string_view text, bool v6) {
  std::string s(text.substr(0, text.find('%')));
  NetPrefix p;
  p.v6 = v6;
  if (inet_pton(v6 ? AF_INET6 : AF_INET, s.c_str(), p.bytes.data()) != 1) return std::nullopt;
  p.bits = p.maxBits();
  return p;
}

std::optional<NetPrefix> parseRouteDestination(std::string_view text, bool v6, bool host) {
  if (text == "default") {
    NetPrefix p;
    p.v6 = v6;
    return p;
  }
  auto addr = text;
  std::optional<std::string_view> len;
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    len = text.substr(slash + 1);
  }
  std::optional<NetPrefix> p;
  if (v6) {
    p = parseAddress(addr, true);
  } else {
    int parts = 0;
    p = parseShortV4(addr, parts);
    if (p && !host && !len) p->bits = parts == 4 && p->bytes[3] != 0 ? 32 : classfulBits(p->bytes[0]);
    if (p && host) p->bits = 32;
    if (p && !host && len) p->bits = 32;
  }
  if (!p) return std::nullopt;
  if (len) {
    const auto bits = parseBits(*len, p->maxBits());
    if (!bits) return std::nullopt;
    p->bits = *bits;
  }
  if (host && p->bits != p->maxBits()) return std::nullopt;
  return p->masked();
}

std::string addressText(const NetPrefix& prefix) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(prefix.v6 ? AF_INET6 : AF_INET, prefix.bytes.data(), buf, sizeof buf);
  return buf;
}

std::string netstatDestination(const NetPrefix& prefix, bool host) {
  if (prefix.bits == 0) return "default";
  if (prefix.v6) {
    const auto a = addressText(prefix);
    return host || prefix.bits == 128 ? a : a + "/" + std::to_string(prefix.bits);
  }
  if (host) return addressText(prefix);
  // At least the address class's parts, more when they are not zero; the length is shown
  // unless it is the classful one.
  const auto& b = prefix.bytes;
  const int needed = b[3] ? 4 : b[2] ? 3 : b[1] ? 2 : 1;
  const int classParts = classfulBits(b[0]) / 8;
  const int parts = needed > classParts ? needed : classParts;
  std::string out;
  for (int i = 0; i < parts; ++i) {
    if (i) out += '.';
    out += std::to_string(b[static_cast<size_t>(i)]);
  }
  return prefix.bits == classfulBits(b[0]) ? out : out + "/" + std::to_string(prefix.bits);
}

std::string hexNetmask(int bits) {
  // A shift by 32 would be undefined, so 0 and 32 are handled separately; 24 gives ~0xFF, printed
  // as 0xffffff00.
  uint32_t m = bits <= 0 ? 0 : bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1);
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", m);
  return buf;
}

}  // namespace movaro::macsim
