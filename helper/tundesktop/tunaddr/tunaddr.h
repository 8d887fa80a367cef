#pragma once

#include "tundesktop/tunaddr/ip_prefix.h"

#include <string>
#include <string_view>
#include <vector>

namespace movaro::helper::tunaddr {

extern const std::vector<std::string> candidateV4Prefixes;
extern const std::vector<std::string> candidateV6Prefixes;
extern const std::string legacyV4Prefix;
extern const std::string legacyV6Prefix;

// One prefix already in use on this machine.
struct Occupied {
  IpPrefix Prefix;     // host bits cleared
  bool Route = false;  // from the routing table, else an interface address
  std::string What;    // "(网卡 en0)", "(经 en0)" or empty

  // Interface addresses always count; routes only when specific enough (default and split
  // default routes never block a candidate).
  bool Counts() const;
};

struct PickResult {
  std::string chosen;
  std::vector<std::string> notes;
  bool fallback = false;
};

PickResult Pick(const std::vector<std::string>& candidates, const std::vector<Occupied>& occupied);

struct PairResult {
  PickResult v4;
  PickResult v6;
};
PairResult PickPair(const std::vector<Occupied>& occupied);

// The legacy prefix of the family followed by its candidates, host addresses kept.
std::vector<IpPrefix> KnownPrefixes(bool ipv6);

// Whether the trimmed text is the address of one of the helper's own prefixes.
bool KnownAddr(std::string_view text);

// The address part of a prefix text, or empty.
std::string Host(std::string_view prefixText);

std::string describe(const Occupied& entry);

}  // namespace movaro::helper::tunaddr
