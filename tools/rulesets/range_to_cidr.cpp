// Reads inclusive address ranges "first,last" (IPv4 or IPv6, one per line) on standard input and
// prints the fewest CIDR blocks that cover them, IPv4 first, each family sorted and merged.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using u128 = unsigned __int128;

// An inclusive span in one family, held as an unsigned 128-bit number so that IPv4 and IPv6 share
// the same arithmetic.
struct Range {
  u128 first;
  u128 last;
};

bool parse(const std::string& text, bool v6, u128& out) {
  if (v6) {
    in6_addr a{};
    if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return false;
    out = 0;
    // The bytes are in network order, so shifting each one in from the right builds the address's
    // numeric value.
    for (unsigned char byte : a.s6_addr) out = (out << 8) | byte;
    return true;
  }
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

std::string format(u128 value, bool v6) {
  char buffer[INET6_ADDRSTRLEN];
  if (v6) {
    in6_addr a{};
    // Fills the sixteen bytes from the last one, taking the lowest byte first, which reverses what
    // parse does.
    for (int i = 15; i >= 0; --i) {
      a.s6_addr[i] = static_cast<unsigned char>(value & 0xFF);
      value >>= 8;
    }
    inet_ntop(AF_INET6, &a, buffer, sizeof buffer);
  } else {
    in_addr a{};
    a.s_addr = htonl(static_cast<std::uint32_t>(value));
    inet_ntop(AF_INET, &a, buffer, sizeof buffer);
  }
  return buffer;
}

void emit(std::vector<Range> ranges, bool v6) {
  const int bits = v6 ? 128 : 32;
  // Sorting by start lets a single pass merge spans that overlap or touch; for example, [1,5] and
  // [6,9] become [1,9].
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  std::vector<Range> merged;
  for (const Range& r : ranges) {
    // The second test stops last + 1 from wrapping to zero when a span already ends at the top of
    // the 128-bit space.
    if (!merged.empty() && r.first <= merged.back().last + 1 && merged.back().last + 1 != 0) {
      merged.back().last = std::max(merged.back().last, r.last);
    } else {
      merged.push_back(r);
    }
  }
  for (const Range& r : merged) {
    u128 start = r.first;
    while (true) {
      // The largest aligned block that starts here and stays inside the range.
      int prefix = bits;
      // Widens the block one bit at a time while start stays aligned and the block still fits; the
      // third test stops it at /1, so /0 is never printed.
      while (prefix > 0) {
        const u128 size = u128(1) << (bits - prefix + 1);
        const u128 mask = size - 1;
        if ((start & mask) != 0 || start + (size - 1) > r.last || (bits - prefix + 1) >= bits) break;
        --prefix;
      }
      std::cout << format(start, v6) << '/' << prefix << '\n';
      const u128 end = start + ((u128(1) << (bits - prefix)) - 1);
      if (end >= r.last) break;
      start = end + 1;
    }
  }
}

}  // namespace

int main() {
  std::vector<Range> v4;
  std::vector<Range> v6;
  std::string line;
  int lineNumber = 0;
  while (std::getline(std::cin, line)) {
    ++lineNumber;
    if (line.empty()) continue;
    const auto comma = line.find(',');
    if (comma == std::string::npos) {
      std::cerr << "line " << lineNumber << ": no comma\n";
      return 1;
    }
    const std::string a = line.substr(0, comma);
    const std::string b = line.substr(comma + 1);
    // The family follows the first field, and the second field is parsed in that same family, so a
    // line that mixes families is rejected.
    const bool isV6 = a.find(':') != std::string::npos;
    Range r{};
    if (!parse(a, isV6, r.first) || !parse(b, isV6, r.last) || r.last < r.first) {
      std::cerr << "line " << lineNumber << ": bad range " << line << '\n';
      return 1;
    }
    (isV6 ? v6 : v4).push_back(r);
  }
  emit(std::move(v4), false);
  emit(std::move(v6), true);
  return 0;
}
