/*
 * Implements netstat -rn: it parses the flags, reads the stored network state and prints the IPv4
 * and IPv6 route tables, or only one when -f names a family. The rows are already stored in
 * netstat's spelling, so printing only pads the columns.
 */
#include "macsim/netstat.h"

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "macsim/state_store.h"
#include "macsim/tool.h"
#include "macsim/tunnels.h"

namespace movaro::macsim {
namespace {

// Columns as macOS prints them; a long value still leaves one blank before the next column.
std::string column(const std::string& text, size_t width) {
  // A value that fills or overflows the width still gets one trailing blank.
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

void printTable(std::ostream& out, const char* title, const std::vector<Route>& rows, size_t width) {
  out << '\n' << title << '\n';
  out << column("Destination", width) << column("Gateway", width) << "Flags               Netif Expire\n";
  for (const auto& r : rows) {
    char netif[32];
    // Netif is right-aligned in nine characters, as in "      en0"; Expire is appended only when
    // it is set.
    std::snprintf(netif, sizeof netif, "%9s", r.netif.c_str());
    std::string line = column(r.destination, width) + column(r.gateway, width) + column(r.flags, 16) + netif;
    if (!r.expire.empty()) line += "      " + r.expire;
    out << line << '\n';
  }
}

int usage(const Invocation& inv) {
  inv.err << "usage: netstat -rn [-f address_family]\n";
  return 64;
}

}  // namespace

int netstatMain(const Invocation& inv) {
  bool routes = false;
  std::string family;
  for (size_t n = 0; n < inv.args.size(); ++n) {
    const auto& a = inv.args[n];
    if (a == "-f") {
      if (n + 1 >= inv.args.size()) return usage(inv);
      family = inv.args[++n];
      if (family != "inet" && family != "inet6") {
        inv.err << "netstat: " << family << ": unknown address family\n";
        return 1;
      }
    } else if (a.size() > 1 && a[0] == '-' && a.find_first_not_of("rn", 1) == std::string::npos) {
      // Any bundle of r and n is taken, such as "-rn", "-nr" or "-r -n". A lone "-n" leaves routes
      // false and ends in the usage message with status 64.
      routes = routes || a.find('r') != std::string::npos;
    } else {
      return usage(inv);
    }
  }
  if (!routes) return usage(inv);
  settleTunnels(inv.store);
  const auto state = inv.store.readNetwork();
  inv.out << "Routing tables\n";
  if (family.empty() || family == "inet") printTable(inv.out, "Internet:", state.routesV4, 19);
  if (family.empty() || family == "inet6") printTable(inv.out, "Internet6:", state.routesV6, 40);
  return 0;
}

}  // namespace movaro::macsim
