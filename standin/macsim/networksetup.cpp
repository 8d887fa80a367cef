/*
 * Implements a subset of networksetup against the stored network state. networksetupMain finds the
 * lowered flag in kCommands, checks the argument count and calls the handler. Readers take a copy
 * of the state, and writers go through changeService, which looks up the service and edits it
 * inside the store's update. Every refusal prints its message and the parameter error to standard
 * output and returns 4.
 */
#include "macsim/networksetup.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "macsim/state_store.h"
#include "macsim/tool.h"

namespace movaro::macsim {
namespace {

using Args = std::vector<std::string>;

// networksetup's status for parameters it refuses (unknown service, bad value, wrong count).
constexpr int kInvalidParameters = 4;

enum class Kind { Web, SecureWeb };

// Web and SecureWeb select the two ProxySetting fields, which share every getter and setter.
ProxySetting& proxyOf(NetworkService& s, Kind kind) {
  return kind == Kind::Web ? s.webProxy : s.secureWebProxy;
}

int invalidParameters(std::ostream& out) {
  out << "** Error: The parameters were not valid.\n";
  return kInvalidParameters;
}

int unknownService(std::ostream& out, const std::string& name) {
  out << name << " is not a recognized network service.\n";
  return invalidParameters(out);
}

std::string lower(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
  return r;
}

// "on"/"off" in any case; anything else is refused.
bool parseOnOff(std::string_view text, bool& on) {
  const auto v = lower(text);
  if (v != "on" && v != "off") return false;
  on = v == "on";
  return true;
}

bool parsePort(const std::string& text, int& port) {
  // Allowing at most five digits keeps stoi from overflowing; "65536" is then refused by the
  // bound, and "0" is accepted.
  if (text.empty() || text.size() > 5) return false;
  if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
  port = std::stoi(text);
  return port <= 65535;
}

bool isIpAddress(const std::string& text) {
  // Sixteen bytes hold either family's binary form; a name such as "dns.local" fails both checks.
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Applies `change` to the named service under the state lock; prints the unknown-service
// error when there is no such service.
template <typename F>
int changeService(const Invocation& inv, const std::string& name, F&& change) {
  // found is set only inside the update, so the unknown-service message is printed after the
  // update returns. When the callback returns false, it has not edited the state.
  bool found = false;
  inv.store.updateNetwork([&](NetworkState& state) {
    auto* svc = state.findService(name);
    if (!svc) return false;
    found = true;
    change(*svc);
    return true;
  });
  return found ? 0 : unknownService(inv.out, name);
}

int listAllNetworkServices(const Invocation& inv, const Args&) {
  const auto state = inv.store.readNetwork();
  inv.out << "An asterisk (*) denotes that a network service is disabled.\n";
  for (const auto& s : state.services) inv.out << (s.enabled ? "" : "*") << s.name << '\n';
  return 0;
}

int getProxy(const Invocation& inv, const Args& a, Kind kind) {
  // Authenticated is printed as 1 or 0, not Yes or No.
  auto state = inv.store.readNetwork();
  auto* svc = state.findService(a[0]);
  if (!svc) return unknownService(inv.out, a[0]);
  const auto& p = proxyOf(*svc, kind);
  inv.out << "Enabled: " << (p.enabled ? "Yes" : "No") << '\n'
          << "Server: " << p.server << '\n'
          << "Port: " << p.port << '\n'
          << "Authenticated Proxy Enabled: " << (p.authenticated ? 1 : 0) << '\n';
  return 0;
}

// <service> <domain> <port> [on|off <user> <password>]; setting a proxy also turns it on.
int setProxy(const Invocation& inv, const Args& a, Kind kind) {
  int port = 0;
  // The port is checked before the service is looked up, so a bad port is reported even for an
  // unknown service.
  if (!parsePort(a[2], port)) {
    inv.out << a[2] << " is not a valid port number.\n";
    return invalidParameters(inv.out);
  }
  bool authenticated = false;
  if (a.size() > 3 && !parseOnOff(a[3], authenticated)) return invalidParameters(inv.out);
  // Three arguments give an unauthenticated proxy. Four are accepted only with off, and five
  // never. Six with on store a[4] as the user and drop the password in a[5]; six with off are
  // accepted and clear the user.
  if (a.size() == 5 || (authenticated && a.size() != 6)) return invalidParameters(inv.out);
  return changeService(inv, a[0], [&](NetworkService& svc) {
    auto& p = proxyOf(svc, kind);
    p.server = a[1];
    p.port = port;
    p.enabled = true;
    p.authenticated = authenticated;
    p.user = authenticated ? a[4] : std::string();
  });
}

int setProxyState(const Invocation& inv, const Args& a, Kind kind) {
  bool on = false;
  if (!parseOnOff(a[1], on)) return invalidParameters(inv.out);
  // Only the enabled bit changes; server, port and user stay as they were set.
  return changeService(inv, a[0], [&](NetworkService& svc) { proxyOf(svc, kind).enabled = on; });
}

int getDnsServers(const Invocation& inv, const Args& a) {
  const auto state = inv.store.readNetwork();
  const auto* svc = state.findService(a[0]);
  if (!svc) return unknownService(inv.out, a[0]);
  if (svc->dnsServers.empty()) {
    inv.out << "There aren't any DNS Servers set on " << svc->name << ".\n";
    return 0;
  }
  for (const auto& server : svc->dnsServers) inv.out << server << '\n';
  return 0;
}

// <service> <ip>... or <service> Empty
int setDnsServers(const Invocation& inv, const Args& a) {
  std::vector<std::string> servers;
  if (!(a.size() == 2 && lower(a[1]) == "empty")) {
    for (size_t i = 1; i < a.size(); ++i) {
      if (!isIpAddress(a[i])) {
        inv.out << a[i] << " is not a valid IP address.\n";
        return invalidParameters(inv.out);
      }
      servers.push_back(a[i]);
    }
  }
  return changeService(inv, a[0], [&](NetworkService& svc) { svc.dnsServers = servers; });
}

// One table row. flag is compared with the lowered first argument, and minArgs and maxArgs bound
// the number of arguments after it, the service included.
struct Command {
  std::string_view flag;
  std::string_view usage;
  size_t minArgs;
  size_t maxArgs;
  int (*run)(const Invocation&, const Args&);
};

// The upper bound for -setdnsservers: the service plus up to 63 servers.
constexpr size_t kMany = 64;

const Command kCommands[] = {
    {"-listallnetworkservices", "-listallnetworkservices", 0, 0, &listAllNetworkServices},
    {"-getwebproxy", "-getwebproxy <networkservice>", 1, 1,
     [](const Invocation& i, const Args& a) { return getProxy(i, a, Kind::Web); }},
    {"-setwebproxy",
     "-setwebproxy <networkservice> <domain> <port number> <authenticated> <username> <password>", 3, 6,
     [](const Invocation& i, const Args& a) { return setProxy(i, a, Kind::Web); }},
    {"-setwebproxystate", "-setwebproxystate <networkservice> <on off>", 2, 2,
     [](const Invocation& i, const Args& a) { return setProxyState(i, a, Kind::Web); }},
    {"-getsecurewebproxy", "-getsecurewebproxy <networkservice>", 1, 1,
     [](const Invocation& i, const Args& a) { return getProxy(i, a, Kind::SecureWeb); }},
    {"-setsecurewebproxy",
     "-setsecurewebproxy <networkservice> <domain> <port number> <authenticated> <username> <password>", 3, 6,
     [](const Invocation& i, const Args& a) { return setProxy(i, a, Kind::SecureWeb); }},
    {"-setsecurewebproxystate", "-setsecurewebproxystate <networkservice> <on off>", 2, 2,
     [](const Invocation& i, const Args& a) { return setProxyState(i, a, Kind::SecureWeb); }},
    {"-getdnsservers", "-getdnsservers <networkservice>", 1, 1, &getDnsServers},
    {"-setdnsservers", "-setdnsservers <networkservice> <dns1> [dns2] [...]", 2, kMany, &setDnsServers},
};

void printHelp(std::ostream& out) {
  out << "networksetup Help Information\n-------------------------------\n";
  for (const auto& c : kCommands) out << "Usage: networksetup " << c.usage << '\n';
}

}  // namespace

int networksetupMain(const Invocation& inv) {
  // No arguments, -help and -printcommands all print the usage list and return 0.
  if (inv.args.empty() || inv.args[0] == "-help" || inv.args[0] == "-printcommands") {
    printHelp(inv.out);
    return 0;
  }
  const auto& flag = inv.args[0];
  for (const auto& c : kCommands) {
    // Flags match in any case, so -GetWebProxy runs -getwebproxy.
    if (lower(flag) != c.flag) continue;
    const Args rest(inv.args.begin() + 1, inv.args.end());
    if (rest.size() < c.minArgs || rest.size() > c.maxArgs) {
      inv.out << "Usage: networksetup " << c.usage << '\n';
      return invalidParameters(inv.out);
    }
    return c.run(inv, rest);
  }
  inv.out << flag << " is not a valid command.\n";
  return invalidParameters(inv.out);
}

}  // namespace movaro::macsim
