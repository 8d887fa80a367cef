/*
 * Makes and reverts TUN mode's machine changes by running ifconfig, netstat, route and
 * networksetup and parsing their text output. Each change is saved into the shared TunStateFile
 * before it is made and removed again when the tool fails, so the snapshot lists what may be in
 * place. undo walks that list and saves whatever it could not revert. createAdapter must run
 * first, because installRoutes and undo use the utun name it records; splitInstalled_ tells undo
 * whether split routes were attempted.
 */
#include "run/tun_setup.h"

#include <arpa/inet.h>

#include <set>
#include <sstream>

#include "run/run_log.h"
#include "run/system_tools.h"
#include "run/tun_state_file.h"
#include "text_util.h"

namespace movaro::standin::run {
namespace {

// The 16-byte buffer is large enough for either address family; only a full parse counts.
bool isAddress(const std::string& text, bool v6) {
  unsigned char buf[16];
  return inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), buf) == 1;
}

std::string hostOf(const std::string& prefix) {
  return prefix.substr(0, prefix.find('/'));
}

// The length text after the slash, or the fallback when the prefix has none.
std::string lenOf(const std::string& prefix, const char* fallback) {
  const auto slash = prefix.find('/');
  return slash == std::string::npos ? fallback : prefix.substr(slash + 1);
}

std::string netmaskOf(const std::string& bitsText) {
  const auto bits = parseInteger(bitsText).value_or(32);
  const uint32_t m = bits <= 0 ? 0 : bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1);
  return std::to_string(m >> 24) + "." + std::to_string((m >> 16) & 255) + "." + std::to_string((m >> 8) & 255) +
         "." + std::to_string(m & 255);
}

// Splits a line on whitespace; the table parsers rely on these column positions.
std::vector<std::string> fields(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  return f;
}

// Prefers the tool's error output and falls back to its standard output.
std::string failure(const std::string& what, const ToolRun& r) {
  return what + ": " + std::string(trim(r.err.empty() ? r.out : r.err));
}

std::vector<std::string> routeArgs(const char* verb, const RecordedRoute& r) {
  std::vector<std::string> a{"-n", verb};
  if (r.v6) a.push_back("-inet6");
  if (r.kind == "scoped-default") {
    a.insert(a.end(), {"-ifscope", r.iface, "default", r.gateway});
    return a;
  }
  a.insert(a.end(), {r.kind == "host" ? "-host" : "-net", r.dest});
  if (!r.gateway.empty()) a.push_back(r.gateway);
  else a.insert(a.end(), {"-interface", r.iface});
  return a;
}

// Each pair of /1 halves covers the whole address space and is more specific than the default
// route, so traffic goes to the utun without the default route being replaced.
const char* const kSplitV4[] = {"0.0.0.0/1", "128.0.0.0/1"};
const char* const kSplitV6[] = {"::/1", "8000::/1"};
// Private ranges stay on the physical gateway.
const char* const kExclusions[] = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};

}  // namespace

std::string TunSetup::createAdapter(const std::string& v4Prefix, const std::string& v6Prefix, int mtu) {
  std::set<std::string> present;
  const auto listed = runSystemTool("/sbin/ifconfig", {"-l"});
  // Every word of "ifconfig -l" and "netstat -rn" counts as taken; utun0 to utun63 are then tried
  // in order.
  for (const auto& name : fields(listed.out)) present.insert(name);
  // A name the routing table still mentions belongs to someone else's tunnel.
  const auto tables = runSystemTool("/usr/sbin/netstat", {"-rn"});
  for (const auto& line : splitLines(tables.out)) {
    for (const auto& f : fields(line)) present.insert(f);
  }
  std::string name;
  for (int n = 0; n < 64 && name.empty(); ++n) {
    const auto candidate = "utun" + std::to_string(n);
    if (present.count(candidate)) continue;
    // A name counts as free only if "ifconfig create" succeeds for it.
    if (runSystemTool("/sbin/ifconfig", {candidate, "create"}).ok()) name = candidate;
  }
  if (name.empty()) return "没有空闲的 utun 网卡";
  state_.tunName = name;
  // The name is saved before any address is configured, so a failure afterwards still leaves a
  // name for undo to destroy.
  state_.save();
  const auto v4 = hostOf(v4Prefix);
  auto r = runSystemTool("/sbin/ifconfig",
                         {name, "inet", v4, v4, "netmask", netmaskOf(lenOf(v4Prefix, "30")), "mtu",
                          std::to_string(mtu), "up"});
  if (!r.ok()) return failure("给 " + name + " 配 IPv4 地址", r);
  if (!v6Prefix.empty()) {
    r = runSystemTool("/sbin/ifconfig", {name, "inet6", hostOf(v6Prefix), "prefixlen", lenOf(v6Prefix, "126")});
    if (!r.ok()) return failure("给 " + name + " 配 IPv6 地址", r);
  }
  runLog("tun: 已建好 " + name + "(" + v4Prefix + (v6Prefix.empty() ? "" : ", " + v6Prefix) + ")");
  return {};
}

PhysicalDefault physicalDefault() {
  const auto table = runSystemTool("/usr/sbin/netstat", {"-rn", "-f", "inet"});
  for (const auto& line : splitLines(table.out)) {
    const auto f = fields(line);
    // Accepts a default line whose flags column has G but not I, whose interface is not a utun and
    // whose gateway is an IPv4 address.
    if (f.size() >= 4 && f[0] == "default" && f[2].find('G') != std::string::npos &&
        f[2].find('I') == std::string::npos && !startsWith(f[3], "utun") && isAddress(f[1], false)) {
      return {f[1], f[3]};
    }
  }
  return {};
}

std::string TunSetup::installRoutes(const std::vector<std::string>& serverAddrs) {
  // Without a physical gateway no exclusion or server routes are added, but the split routes still
  // go on.
  const auto [gateway, physical] = physicalDefault();
  std::vector<RecordedRoute> wanted;
  if (!gateway.empty()) {
    wanted.push_back({"scoped-default", "default", gateway, physical, false});
    for (const char* net : kExclusions) wanted.push_back({"net", net, gateway, "", false});
    for (const auto& server : serverAddrs) {
      // Only IPv4 literals get host routes; hostnames and IPv6 servers are skipped.
      if (isAddress(server, false)) wanted.push_back({"host", server, gateway, "", false});
    }
  } else {
    runLog("tun: 没找到物理网卡的默认网关,不装排除路由");
  }
  for (const auto& route : wanted) {
    // Recorded and saved before "route add" so a crash mid-command still lists the route; a failed
    // add is removed from the record and only logged, without failing the method.
    state_.routes.push_back(route);
    state_.save();
    const auto r = runSystemTool("/sbin/route", routeArgs("add", route));
    if (!r.ok()) {
      state_.routes.pop_back();
      state_.save();
      runLog("tun: 路由 " + route.kind + " " + route.dest + " 没装上:" + std::string(trim(r.out + r.err)));
    }
  }
  // Set before the adds so undo deletes the split routes even when one of them fails here.
  splitInstalled_ = true;
  for (const char* dest : kSplitV4) {
    const auto r = runSystemTool("/sbin/route", {"-n", "add", "-net", dest, "-interface", state_.tunName});
    // A failed IPv4 split route fails TUN mode; the IPv6 results are ignored.
    if (!r.ok()) return failure(std::string("装拆分默认路由 ") + dest, r);
  }
  for (const char* dest : kSplitV6) {
    runSystemTool("/sbin/route", {"-n", "add", "-inet6", "-net", dest, "-interface", state_.tunName});
  }
  runLog("tun: 路由已装好(经 " + state_.tunName + ")");
  return {};
}

std::string TunSetup::hijackDns(const std::string& addr) {
  // Stored first; undo compares each service's current DNS against this value.
  state_.dnsAddr = addr;
  const auto listed = runSystemTool("/usr/sbin/networksetup", {"-listallnetworkservices"});
  if (!listed.ok()) return failure("列网络服务", listed);
  const auto lines = splitLines(listed.out);
  // Skips the first output line, and services marked disabled with a leading '*'.
  for (size_t n = 1; n < lines.size(); ++n) {
    const auto service = std::string(trim(lines[n]));
    if (service.empty() || service[0] == '*') continue;
    const auto current = runSystemTool("/usr/sbin/networksetup", {"-getdnsservers", service});
    if (!current.ok()) continue;
    RecordedDns backup{service, {}};
    for (const auto& line : splitLines(current.out)) {
      const auto t = std::string(trim(line));
      // Only address lines are kept, so a service without DNS servers records an empty list, which
      // undo restores as "Empty".
      if (isAddress(t, false) || isAddress(t, true)) backup.servers.push_back(t);
    }
    // The backup is saved before the change and dropped again if the change fails; a failing
    // service never fails the method.
    state_.dns.push_back(backup);
    state_.save();
    if (!runSystemTool("/usr/sbin/networksetup", {"-setdnsservers", service, addr}).ok()) {
      state_.dns.pop_back();
      state_.save();
    }
  }
  runLog("tun: 各网络服务的 DNS 已指向 " + addr);
  return {};
}

// Restores DNS, deletes the split routes and then the recorded routes in reverse order, and
// destroys the adapter; returns true and removes the snapshot only when no route or DNS entry is
// left.
bool TunSetup::undo() {
  std::vector<RecordedDns> keptDns;
  for (const auto& d : state_.dns) {
    const auto current = runSystemTool("/usr/sbin/networksetup", {"-getdnsservers", d.service});
    // Only a service whose DNS is still exactly the hijack address is restored; any other is
    // skipped and not kept.
    if (trim(current.out) != state_.dnsAddr) continue;  // changed by someone else since
    std::vector<std::string> args{"-setdnsservers", d.service};
    if (d.servers.empty()) args.push_back("Empty");
    args.insert(args.end(), d.servers.begin(), d.servers.end());
    if (!runSystemTool("/usr/sbin/networksetup", args).ok()) keptDns.push_back(d);
  }
  state_.dns = keptDns;
  if (splitInstalled_) {
    for (const char* dest : kSplitV4)
      runSystemTool("/sbin/route", {"-n", "delete", "-net", dest, "-interface", state_.tunName});
    for (const char* dest : kSplitV6)
      runSystemTool("/sbin/route", {"-n", "delete", "-inet6", "-net", dest, "-interface", state_.tunName});
  }
  std::vector<RecordedRoute> keptRoutes;
  for (auto it = state_.routes.rbegin(); it != state_.routes.rend(); ++it) {
    const auto r = runSystemTool("/sbin/route", routeArgs("delete", *it));
    // A "not in table" reply counts as already undone; other failures are kept in their original
    // order.
    if (!r.ok() && r.out.find("not in table") == std::string::npos) keptRoutes.insert(keptRoutes.begin(), *it);
  }
  state_.routes = keptRoutes;
  // The destroy result is ignored and does not count toward the return value.
  if (!state_.tunName.empty()) runSystemTool("/sbin/ifconfig", {state_.tunName, "destroy"});
  if (state_.routes.empty() && state_.dns.empty()) {
    state_.remove();
    return true;
  }
  state_.save();
  runLog("⚠️ tun: 有 " + std::to_string(state_.routes.size()) + " 条路由、" + std::to_string(state_.dns.size()) +
         " 个 DNS 没撤掉,留在残留快照里");
  return false;
}

}  // namespace movaro::standin::run
