/*
 * Emulates ifconfig over the network state held by the StateStore. Listings read a snapshot, while
 * create, destroy and every change run inside updateNetwork, whose callback returns whether it
 * changed anything. Flags are kept as a list of names in kFlagOrder order, and their bits are
 * computed only when printing. A change is applied to a copy of the interface and written back
 * only when every argument is valid, together with a host route to the peer of a point-to-point
 * address.
 */
#include "macsim/ifconfig.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "macsim/net_addr.h"
#include "macsim/state_store.h"
#include "macsim/tool.h"
#include "macsim/tunnels.h"

namespace movaro::macsim {
namespace {

using Args = std::vector<std::string>;

// Bit for each flag name, which print ORs together: UP, BROADCAST, RUNNING, SIMPLEX and MULTICAST
// give 0x1|0x2|0x40|0x800|0x8000, printed as flags=8843.
const std::map<std::string, unsigned> kFlagBits = {
    {"UP", 0x1},          {"BROADCAST", 0x2}, {"DEBUG", 0x4},     {"LOOPBACK", 0x8},   {"POINTOPOINT", 0x10},
    {"SMART", 0x20},      {"RUNNING", 0x40},  {"NOARP", 0x80},    {"PROMISC", 0x100},  {"ALLMULTI", 0x200},
    {"OACTIVE", 0x400},   {"SIMPLEX", 0x800}, {"LINK0", 0x1000},  {"LINK1", 0x2000},   {"LINK2", 0x4000},
    {"MULTICAST", 0x8000}};

const char* const kFlagOrder[] = {"UP",      "BROADCAST", "DEBUG",   "LOOPBACK", "POINTOPOINT", "SMART",
                                  "RUNNING", "NOARP",     "PROMISC", "ALLMULTI", "OACTIVE",     "SIMPLEX",
                                  "LINK0",   "LINK1",     "LINK2",   "MULTICAST"};

bool hasFlag(const Interface& i, const std::string& f) {
  return std::find(i.flags.begin(), i.flags.end(), f) != i.flags.end();
}

// Adding or removing a flag that is already in the wanted state does nothing, so no name appears
// twice.
void setFlag(Interface& i, const std::string& f, bool on) {
  if (on == hasFlag(i, f)) return;
  if (on) {
    i.flags.push_back(f);
    // Keep the kernel's order.
    std::vector<std::string> ordered;
    // Rebuilds the list in table order; a name that is not in kFlagOrder is dropped here.
    for (const char* name : kFlagOrder)
      if (hasFlag(i, name)) ordered.push_back(name);
    i.flags = ordered;
  } else {
    i.flags.erase(std::find(i.flags.begin(), i.flags.end(), f));
  }
}

// `index` is the interface's 1-based position in the state and becomes the scopeid of link-local
// (fe80:) IPv6 addresses, which also get a %name suffix; flag names without a bit are listed but
// add nothing to the hex value.
void print(std::ostream& out, const Interface& i, size_t index) {
  unsigned bits = 0;
  for (const auto& f : i.flags) {
    if (auto it = kFlagBits.find(f); it != kFlagBits.end()) bits |= it->second;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", bits);
  out << i.name << ": flags=" << hex << '<';
  for (size_t n = 0; n < i.flags.size(); ++n) out << (n ? "," : "") << i.flags[n];
  out << "> mtu " << i.mtu << '\n';
  if (!i.ether.empty()) out << "\tether " << i.ether << '\n';
  for (const auto& a : i.ipv6) {
    const bool linkLocal = a.address.rfind("fe80:", 0) == 0;
    out << "\tinet6 " << a.address << (linkLocal ? "%" + i.name : "") << " prefixlen " << a.prefixLength;
    if (linkLocal) {
      char scope[24];
      std::snprintf(scope, sizeof scope, "0x%zx", index);
      out << " scopeid " << scope;
    }
    out << '\n';
  }
  const bool p2p = hasFlag(i, "POINTOPOINT");
  for (const auto& a : i.ipv4) {
    out << "\tinet " << a.address;
    // On a point-to-point interface the broadcast field holds the peer and prints as "--> peer"
    // before the netmask; otherwise it prints as broadcast after it.
    if (p2p && !a.broadcast.empty()) out << " --> " << a.broadcast;
    out << " netmask " << hexNetmask(a.prefixLength);
    if (!p2p && !a.broadcast.empty()) out << " broadcast " << a.broadcast;
    out << '\n';
  }
  // Only interfaces with an ether address get a status line, active when they have any IPv4
  // address.
  if (!i.ether.empty()) out << "\tstatus: " << (i.ipv4.empty() ? "inactive" : "active") << '\n';
}

int noSuchInterface(const Invocation& inv, const std::string& name) {
  inv.err << "ifconfig: interface " << name << " does not exist\n";
  return 1;
}

// The whole string must be a decimal int: "", "12a" and out-of-range values give nullopt.
std::optional<int> parseInt(const std::string& s) {
  int v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// "0xfffffffc" or "255.255.255.252".
std::optional<int> parseNetmask(const std::string& text) {
  uint32_t m = 0;
  if (text.rfind("0x", 0) == 0) {
    const auto r = std::from_chars(text.data() + 2, text.data() + text.size(), m, 16);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  } else {
    const auto p = parseAddress(text, false);
    if (!p) return std::nullopt;
    m = (uint32_t(p->bytes[0]) << 24) | (uint32_t(p->bytes[1]) << 16) | (uint32_t(p->bytes[2]) << 8) | p->bytes[3];
  }
  int bits = 0;
  while (bits < 32 && (m & (0x80000000u >> bits))) ++bits;
  if (bits < 32 && (m << bits) != 0) return std::nullopt;
  return bits;
}

// The index passed to print is the position among all interfaces even when only one is shown; an
// unknown name prints nothing and reports an error.
int show(const Invocation& inv, const std::string& only) {
  const auto state = inv.store.readNetwork();
  for (size_t n = 0; n < state.interfaces.size(); ++n) {
    if (only.empty() || state.interfaces[n].name == only) print(inv.out, state.interfaces[n], n + 1);
  }
  if (!only.empty() && std::none_of(state.interfaces.begin(), state.interfaces.end(),
                                    [&](const Interface& i) { return i.name == only; })) {
    return noSuchInterface(inv, only);
  }
  return 0;
}

int create(const Invocation& inv, const std::string& name) {
  bool exists = false;
  // The existence check runs inside the update, so it sees the same state the new interface joins;
  // returning false reports no change.
  inv.store.updateNetwork([&](NetworkState& state) {
    for (const auto& i : state.interfaces) exists = exists || i.name == name;
    if (exists) return false;
    Interface i;
    i.name = name;
    // Names starting with "utun" become point-to-point tunnels with mtu 1380, others get broadcast
    // flags and mtu 1500; neither starts UP.
    const bool tunnel = name.rfind("utun", 0) == 0;
    i.flags = tunnel ? std::vector<std::string>{"POINTOPOINT", "MULTICAST"}
                     : std::vector<std::string>{"BROADCAST", "SIMPLEX", "MULTICAST"};
    i.mtu = tunnel ? 1380 : 1500;
    state.interfaces.push_back(i);
    // The tool runs on behalf of its caller: the interface is the caller's.
    if (tunnel) recordTunnelOwner(inv.store, name, ::getppid());
    return true;
  });
  if (exists) {
    inv.err << "ifconfig: SIOCIFCREATE2: File exists\n";
    return 1;
  }
  inv.out << name << '\n';
  return 0;
}

int destroy(const Invocation& inv, const std::string& name) {
  bool found = false;
  inv.store.updateNetwork([&](NetworkState& state) {
    found = removeInterface(state, name);
    if (found) forgetTunnelOwner(inv.store, name);
    return found;
  });
  return found ? 0 : noSuchInterface(inv, name);
}

int usage(const Invocation& inv) {
  inv.err << "usage: ifconfig [-a | -l] [interface] [create | destroy | inet address [dest] [netmask mask]"
             " | inet6 address [prefixlen n] | mtu n | up | down]\n";
  return 1;
}

int change(const Invocation& inv, const std::string& name, const Args& a) {
  std::string problem;
  bool found = false;
  inv.store.updateNetwork([&](NetworkState& state) {
    auto it = std::find_if(state.interfaces.begin(), state.interfaces.end(),
                           [&](const Interface& i) { return i.name == name; });
    if (it == state.interfaces.end()) return false;
    found = true;
    // Works on a copy; the state is touched only after the loop, and only if no argument failed.
    Interface i = *it;
    std::vector<Route> hostRoutes;
    for (size_t n = 0; n < a.size() && problem.empty(); ++n) {
      const auto& w = a[n];
      // Consumes the word after the keyword, or records a missing-argument problem and yields an
      // empty string for the keyword's own checks.
      const auto next = [&]() -> std::string {
        if (n + 1 >= a.size()) {
          problem = "ifconfig: " + w + ": missing argument";
          return {};
        }
        return a[++n];
      };
      if (w == "up" || w == "down") {
        setFlag(i, "UP", w == "up");
        setFlag(i, "RUNNING", w == "up");
      } else if (w == "mtu") {
        const auto v = parseInt(next());
        // The accepted mtu range is 576 to 65535 inclusive.
        if (!v || *v < 576 || *v > 65535) problem = "ifconfig: ioctl (set mtu): Invalid argument";
        else i.mtu = *v;
      } else if (w == "inet") {
        auto text = next();
        int bits = 32;
        if (const auto slash = text.find('/'); slash != std::string::npos) {
          const auto b = parseInt(text.substr(slash + 1));
          if (!b || *b > 32) problem = "ifconfig: " + text + ": bad value";
          bits = b.value_or(32);
          text.resize(slash);
        }
        if (!parseAddress(text, false)) problem = "ifconfig: " + text + ": bad value";
        std::string dest;
        // A peer is taken only if the next word parses as an address; "netmask m" is taken only
        // when a mask word follows it, and it overrides any /prefix.
        if (n + 1 < a.size() && parseAddress(a[n + 1], false)) dest = a[++n];
        if (n + 2 < a.size() && a[n + 1] == "netmask") {
          ++n;
          const auto m = parseNetmask(a[++n]);
          if (!m) problem = "ifconfig: " + a[n] + ": bad value";
          bits = m.value_or(32);
        }
        if (problem.empty()) {
          i.ipv4 = {Ipv4Address{text, bits, dest}};
          if (hasFlag(i, "POINTOPOINT") && !dest.empty()) hostRoutes.push_back({dest, text, "UH", name, ""});
        }
      } else if (w == "inet6") {
        const auto text = next();
        int bits = 128;
        if (n + 2 < a.size() && a[n + 1] == "prefixlen") {
          ++n;
          const auto b = parseInt(a[++n]);
          if (!b || *b > 128) problem = "ifconfig: prefixlen: bad value";
          bits = b.value_or(128);
        }
        if (!parseAddress(text, true)) problem = "ifconfig: " + text + ": bad value";
        if (problem.empty()) i.ipv6.push_back(Ipv6Address{text, bits});
      } else {
        problem = "ifconfig: " + w + ": bad value";
      }
    }
    if (!problem.empty()) return false;
    *it = i;
    // A host route is added only when no IPv4 route to that destination exists yet.
    for (auto& r : hostRoutes) {
      auto& t = state.routesV4;
      if (std::none_of(t.begin(), t.end(), [&](const Route& x) { return x.destination == r.destination; }))
        t.push_back(r);
    }
    return true;
  });
  // A missing interface is reported ahead of any argument problem, since the loop never ran.
  if (!found) return noSuchInterface(inv, name);
  if (!problem.empty()) {
    inv.err << problem << '\n';
    return 1;
  }
  return 0;
}

}  // namespace

int ifconfigMain(const Invocation& inv) {
  settleTunnels(inv.store);
  const auto& a = inv.args;
  // No arguments or "-a" lists all interfaces; "-l" prints only the names on one line, separated
  // by spaces.
  if (a.empty() || (a.size() == 1 && a[0] == "-a")) return show(inv, {});
  if (a.size() == 1 && a[0] == "-l") {
    const auto state = inv.store.readNetwork();
    for (size_t n = 0; n < state.interfaces.size(); ++n) inv.out << (n ? " " : "") << state.interfaces[n].name;
    inv.out << '\n';
    return 0;
  }
  // Any other leading dash is a usage error; create and destroy are recognised only as the sole
  // word after the name, and everything else goes to change.
  if (a[0].empty() || a[0][0] == '-') return usage(inv);
  if (a.size() == 1) return show(inv, a[0]);
  if (a.size() == 2 && a[1] == "create") return create(inv, a[0]);
  if (a.size() == 2 && a[1] == "destroy") return destroy(inv, a[0]);
  return change(inv, a[0], Args(a.begin() + 1, a.end()));
}

}  // namespace movaro::macsim
