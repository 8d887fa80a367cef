/*
 * Picks a tunnel prefix for each address family from fixed candidate lists, taking the first
 * candidate whose network overlaps no occupied prefix that counts, and falling back to the first
 * candidate when every one is taken. Each rejected candidate leaves a note that says why. The
 * chosen text keeps its host bits, so it also names the helper's own address. The legacy prefix
 * and the candidates together make up the prefixes that KnownAddr and KnownPrefixes recognise.
 */
#include "tundesktop/tunaddr/tunaddr.h"

#include "desktop/helpercfg/text.h"

namespace movaro::helper::tunaddr {

const std::vector<std::string> candidateV4Prefixes = {"198.51.100.73/30", "203.0.113.73/30",
                                                      "192.0.2.73/30",    "198.51.100.137/30",
                                                      "203.0.113.137/30", "192.0.2.137/30"};
const std::vector<std::string> candidateV6Prefixes = {"fdd8:5c1e:6b34::1/126", "fd2f:94a7:c35e::1/126",
                                                      "fd61:3e8b:d72::1/126", "fdb4:7c9:e1a6::1/126"};
const std::string legacyV4Prefix = "172.18.0.1/30";
const std::string legacyV6Prefix = "fdfe:dcba:9876::1/126";

bool Occupied::Counts() const {
  if (!Prefix.valid() || Prefix.addr.is4In6()) return false;
  if (!Route) return true;
  return Prefix.bits >= (Prefix.addr.v4 ? 8 : 16);
}

std::string describe(const Occupied& entry) {
  auto s = entry.Prefix.toString();
  if (!helpercfg::TrimSpace(entry.What).empty()) s += " " + entry.What;
  return s;
}

PickResult Pick(const std::vector<std::string>& candidates, const std::vector<Occupied>& occupied) {
  PickResult result;
  for (const auto& text : candidates) {
    const auto parsed = parsePrefix(text);
    if (!parsed.prefix) {
      result.notes.push_back(text + "(候选写错了:" + parsed.error + ")");
      continue;
    }
    // Only the overlap test uses the masked network; `chosen` gets the unmasked text.
    const auto candidate = parsed.prefix->masked();
    const Occupied* hit = nullptr;
    for (const auto& o : occupied) {
      // The first overlapping entry is reported, even when later entries overlap too.
      if (!o.Counts() || o.Prefix.addr.v4 != candidate.addr.v4) continue;
      if (o.Prefix.masked().overlaps(candidate)) {
        hit = &o;
        break;
      }
    }
    if (!hit) {
      result.chosen = text;
      return result;
    }
    result.notes.push_back(text + "(与" + (hit->Route ? "路由" : "网卡地址") + " " + describe(*hit) +
                           " 重叠)");
  }
  // Reached only when every candidate is malformed or overlapping; the first text is chosen as it
  // stands, even if it was the malformed one, and `chosen` stays empty when there are no
  // candidates.
  result.fallback = true;
  if (!candidates.empty()) result.chosen = candidates.front();
  return result;
}

PairResult PickPair(const std::vector<Occupied>& occupied) {
  return {Pick(candidateV4Prefixes, occupied), Pick(candidateV6Prefixes, occupied)};
}

// Texts that fail to parse are dropped without a note.
std::vector<IpPrefix> KnownPrefixes(bool ipv6) {
  std::vector<IpPrefix> out;
  auto add = [&](const std::string& text) {
    if (auto p = parsePrefix(text).prefix) out.push_back(*p);
  };
  add(ipv6 ? legacyV6Prefix : legacyV4Prefix);
  for (const auto& c : ipv6 ? candidateV6Prefixes : candidateV4Prefixes) add(c);
  return out;
}

bool KnownAddr(std::string_view text) {
  auto addr = IpAddr::parse(helpercfg::TrimSpace(text));
  if (!addr) return false;
  const auto a = addr->unmap();
  for (bool v6 : {false, true}) {
    for (const auto& p : KnownPrefixes(v6)) {
      if (p.addr == a) return true;
    }
  }
  return false;
}

// Empty for text that does not parse; the host bits are kept.
std::string Host(std::string_view prefixText) {
  const auto p = parsePrefix(helpercfg::TrimSpace(prefixText));
  return p.prefix ? p.prefix->addr.toString() : std::string();
}

}  // namespace movaro::helper::tunaddr
