/*
 * Simulates `route add` and `route delete` on the routing tables kept in the network state.
 * routeMain parses the words into a Request, checks the destination and gateway, and then changes
 * either the IPv4 or the IPv6 table inside one StateStore::updateNetwork call. Rows are compared
 * through rowPrefix and their flag letters, so a row written here can be found again by a later
 * delete. A refusal is recorded in `reason`; the lambda then returns false so nothing is saved,
 * and fail reports the refusal on both output streams.
 */
#include "macsim/route.h"

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "macsim/net_addr.h"
#include "macsim/state_store.h"
#include "macsim/tool.h"
#include "macsim/tunnels.h"

namespace movaro::macsim {
namespace {

// One parsed command; exactly one of gateway and interface is set by the time routing starts.
struct Request {
  bool add = false;
  bool v6 = false;
  bool host = false;
  std::string destText;
  std::string gateway;    // an address
  std::string interface;  // -interface
  std::string ifscope;    // -ifscope
};

int usage(const Invocation& inv) {
  inv.err << "usage: route [-n] add|delete [-inet6] [-net|-host] destination gateway|-interface name"
             " [-ifscope name]\n";
  // Exit status 64 for every malformed command line.
  return 64;
}

bool hasFlag(const Route& r, char f) {
  return r.flags.find(f) != std::string::npos;
}

// Returns a 1-based position, so the third interface gives 3 and its rows show "link#3".
std::optional<size_t> interfaceIndex(const NetworkState& s, const std::string& name) {
  for (size_t n = 0; n < s.interfaces.size(); ++n)
    if (s.interfaces[n].name == name) return n + 1;
  return std::nullopt;
}

// The interface whose own subnet holds the gateway.
std::string interfaceFor(const NetworkState& s, const NetPrefix& gw) {
  for (const auto& i : s.interfaces) {
    if (!gw.v6) {
      for (const auto& a : i.ipv4) {
        auto p = parseAddress(a.address, false);
        if (!p) continue;
        p->bits = a.prefixLength;
        if (p->contains(gw)) return i.name;
      }
    } else {
      for (const auto& a : i.ipv6) {
        auto p = parseAddress(a.address, true);
        if (!p) continue;
        p->bits = a.prefixLength;
        if (p->contains(gw)) return i.name;
      }
    }
  }
  return {};
}

bool sameAddress(const std::string& a, const std::string& b, bool v6) {
  const auto x = parseAddress(a, v6);
  const auto y = parseAddress(b, v6);
  return x && y && *x == *y;
}

// The row's destination read back as netstat prints it.
std::optional<NetPrefix> rowPrefix(const Route& r, bool v6) {
  // Drops a scope suffix, so "fe80::%en0" compares as "fe80::". The row's H flag decides whether
  // the text is read as a host.
  return parseRouteDestination(r.destination.substr(0, r.destination.find('%')), v6, hasFlag(r, 'H'));
}

int fail(const Invocation& inv, const Request& q, const std::string& label, const std::string& reason) {
  inv.err << "route: writing to routing socket: " << reason << '\n';
  // The refusal appears on both streams, for example "add net default: File exists" on the
  // standard output.
  inv.out << (q.add ? "add " : "delete ") << label << ": " << reason << '\n';
  return 1;
}

}  // namespace

int routeMain(const Invocation& inv) {
  Request q;
  std::vector<std::string> positional;
  const auto& a = inv.args;
  size_t n = 0;
  // A leading -n is accepted only before the verb; later ones are skipped in the loop.
  if (n < a.size() && a[n] == "-n") ++n;
  if (n >= a.size() || (a[n] != "add" && a[n] != "delete")) return usage(inv);
  q.add = a[n++] == "add";
  bool net = false;
  for (; n < a.size(); ++n) {
    const auto& w = a[n];
    if (w == "-n") continue;
    if (w == "-inet6") {
      q.v6 = true;
    } else if (w == "-inet") {
      q.v6 = false;
    } else if (w == "-net") {
      net = true;
    } else if (w == "-host") {
      q.host = true;
    } else if (w == "-interface" || w == "-ifscope") {
      if (n + 1 >= a.size()) return usage(inv);
      (w == "-interface" ? q.interface : q.ifscope) = a[++n];
    } else if (!w.empty() && w[0] == '-') {
      return usage(inv);
    } else {
      positional.push_back(w);
    }
  }
  if (positional.empty() || positional.size() > 2 || (net && q.host)) return usage(inv);
  q.destText = positional[0];
  if (positional.size() == 2) q.gateway = positional[1];
  // A colon in the destination forces IPv6 even after an explicit -inet.
  if (q.destText.find(':') != std::string::npos) q.v6 = true;
  // Rejects both a gateway and -interface given together, and neither given.
  if (q.gateway.empty() == q.interface.empty()) return usage(inv);

  const auto dest = parseRouteDestination(q.destText, q.v6, q.host);
  if (!dest) {
    inv.err << "route: bad address: " << q.destText << '\n';
    return 1;
  }
  if (!q.gateway.empty() && !parseAddress(q.gateway, q.v6)) {
    inv.err << "route: bad address: " << q.gateway << '\n';
    return 1;
  }
  const std::string label = std::string(q.host ? "host " : "net ") + (dest->bits == 0 ? "default" : addressText(*dest));
  const std::string via = q.gateway.empty() ? q.interface : q.gateway;

  // Runs before the locked update, so the table edited below is read after it.
  settleTunnels(inv.store);
  std::string reason;
  inv.store.updateNetwork([&](NetworkState& s) {
    auto& table = q.v6 ? s.routesV6 : s.routesV4;
    if (q.add) {
      std::string netif = q.ifscope;
      std::string gwColumn = q.gateway;
      // With -interface the row is bound to that interface and gets a link# gateway column, which
      // takes precedence over -ifscope for the row's interface.
      if (!q.interface.empty()) {
        const auto index = interfaceIndex(s, q.interface);
        if (!index) {
          reason = "No such process";
          return false;
        }
        netif = q.interface;
        gwColumn = "link#" + std::to_string(*index);
      } else if (netif.empty()) {
        // The gateway was already checked to parse above, so dereferencing the parse result here
        // relies on that check.
        netif = interfaceFor(s, *parseAddress(q.gateway, q.v6));
      }
      if (netif.empty() || !interfaceIndex(s, netif)) {
        reason = "Network is unreachable";
        return false;
      }
      const auto text = netstatDestination(*dest, q.host);
      const bool scoped = !q.ifscope.empty();
      // Rows count as duplicates only when prefix, host flag and scoping all match. A scoped route
      // and an unscoped route to the same destination can coexist, and so can scoped routes on
      // different interfaces.
      for (const auto& r : table) {
        const auto p = rowPrefix(r, q.v6);
        if (p && *p == *dest && hasFlag(r, 'H') == q.host && hasFlag(r, 'I') == scoped &&
            (!scoped || r.netif == netif)) {
          reason = "File exists";
          return false;
        }
      }
      std::string flags = "U";
      if (!q.gateway.empty()) flags += "G";
      if (q.host) flags += "H";
      if (q.gateway.empty() && !q.host) flags += "C";
      flags += "S";
      if (!q.gateway.empty() && !q.host) flags += "c";
      if (scoped) flags += "I";
      table.push_back(Route{text, gwColumn, flags, netif, ""});
      return true;
    }
    // Only the first matching row is removed. Without -ifscope only unscoped rows match, and with
    // -interface only link rows, whose gateway is not an address, match.
    const auto it = std::find_if(table.begin(), table.end(), [&](const Route& r) {
      const auto p = rowPrefix(r, q.v6);
      if (!p || !(*p == *dest) || hasFlag(r, 'H') != q.host) return false;
      if (!q.gateway.empty() &&
          !(hasFlag(r, 'G') && sameAddress(r.gateway.substr(0, r.gateway.find('%')), q.gateway, q.v6)))
        return false;
      if (!q.interface.empty() && (r.netif != q.interface || parseAddress(r.gateway, q.v6))) return false;
      if (!q.ifscope.empty()) return hasFlag(r, 'I') && r.netif == q.ifscope;
      return !hasFlag(r, 'I');
    });
    if (it == table.end()) {
      reason = "not in table";
      return false;
    }
    table.erase(it);
    return true;
  });
  // A non-empty reason means the update returned false and the file was left unchanged.
  if (!reason.empty()) return fail(inv, q, label, reason);
  inv.out << (q.add ? "add " : "delete ") << label << ": gateway " << via;
  if (!q.ifscope.empty()) inv.out << ": scoped to " << q.ifscope;
  inv.out << '\n';
  return 0;
}

}  // namespace movaro::macsim
