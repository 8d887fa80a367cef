/*
 * Sweeps up network state that an engine may have left behind. cleanupNetwork sets one deadline
 * and passes a BoundedRunner to cleanupRoutesAndDNS. That function first replays the leftover
 * macsnap snapshot, then deletes split default routes on the live engine's utun, then resets DNS
 * on network services that still point at a known tunnel address. Every tool call shares the same
 * deadline, and most tool failures only skip their own step. The system proxy is cleared last,
 * through the env hook.
 */
#include "cmd/orvo-helper/cleanup_routes.h"

#include "cmd/orvo-helper/log.h"
#include "desktop/helpercfg/text.h"
#include "tundesktop/macsnap/store.h"
#include "tundesktop/macsnap/undo.h"
#include "tundesktop/tunaddr/tunaddr.h"

#include <map>
#include <sstream>

namespace movaro::helper {
namespace {

using namespace std::chrono_literals;

// Each line becomes a list of fields separated by whitespace, and blank lines become empty lists,
// so callers can index table columns by position.
std::vector<std::vector<std::string>> splitLines(std::string_view text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::vector<std::string> fields;
    for (std::string w; f >> w;) fields.push_back(w);
    out.push_back(std::move(fields));
  }
  return out;
}

// Lines are kept whole, because networksetup prints one value per line.
std::vector<std::string> rawLines(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The split default routes in the spelling the delete command takes.
std::string splitDefault(const std::string& dest, bool v6) {
  if (v6) return dest == "::/1" || dest == "8000::/1" ? dest : std::string();
  if (dest == "0/1" || dest == "0.0.0.0/1") return "0.0.0.0/1";
  if (dest == "128.0/1" || dest == "128.0.0.0/1") return "128.0.0.0/1";
  return {};
}

}  // namespace

BoundedRunner boundedRunner(const SweepEnv& env, std::chrono::steady_clock::time_point deadline) {
  return [env, deadline](const std::string& program, const std::vector<std::string>& args) {
    // Each call gets only the time left until the shared deadline, so a slow early tool shortens
    // the later ones. For example, with a 3000ms budget and 2200ms already used, the next call
    // gets 800ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - env.now());
    if (left <= 0ms) return ToolResult{{}, "context deadline exceeded"};
    return env.run(program, args, left);
  };
}

// The snapshot's interface name counts only when it starts with "utun" and is shorter than 16
// characters. The engine counts as alive only when taking the snapshot lock fails with Locked; any
// other lock outcome gives empty.
std::string liveCoreTun(const std::string& tunStatePath) {
  const auto loaded = macsnap::Load(tunStatePath);
  if (loaded.error || !loaded.state) return {};
  const auto& name = loaded.state->TunName;
  if (name.rfind("utun", 0) != 0 || name.size() >= 16) return {};
  auto lock = macsnap::AcquireLock(tunStatePath);
  if (lock.error.is(macsnap::Sentinel::Locked)) return name;
  return {};
}

bool helperOwnsTunInterface(std::string_view output) {
  for (const auto& f : splitLines(output)) {
    // An interface counts as ours when one of its inet lines carries an address that tunaddr
    // recognises.
    if (f.size() >= 2 && f[0] == "inet" && tunaddr::KnownAddr(f[1])) return true;
  }
  return false;
}

std::set<std::string> liveInterfaceV4(std::string_view output) {
  std::set<std::string> out;
  for (const auto& f : splitLines(output)) {
    // Collects the IPv4 address of every interface listed by `ifconfig -a`.
    if (f.size() >= 2 && f[0] == "inet") out.insert(f[1]);
  }
  return out;
}

bool dnsOutputHasOurTunAddr(std::string_view output) {
  for (const auto& line : rawLines(output)) {
    if (tunaddr::KnownAddr(helpercfg::TrimSpace(line))) return true;
  }
  return false;
}

bool dnsOutputHijackedByUs(std::string_view output, bool engineAlive, const std::set<std::string>& liveAddrs) {
  for (const auto& line : rawLines(output)) {
    const auto addr = std::string(helpercfg::TrimSpace(line));
    // A known tunnel address counts as our hijack when the engine is alive, or when no live
    // interface holds that address now. For example, if the engine is dead and the address sits on
    // some interface, it is left alone.
    if (tunaddr::KnownAddr(addr) && (engineAlive || !liveAddrs.count(addr))) return true;
  }
  return false;
}

// Deletes a route only when it is a split default route, its interface equals liveTun, and
// ifconfig shows one of our addresses on that interface. When liveTun is empty, every utun route
// is reported as foreign. owned caches the ifconfig verdict per interface, deleted stops a second
// delete of a row that netstat lists twice, and reportedForeign logs each foreign interface once.
void cleanupSplitDefaultRoutes(const BoundedRunner& run, const std::string& liveTun) {
  std::map<std::string, bool> owned;
  std::set<std::string> deleted;
  std::set<std::string> reportedForeign;
  for (const std::string family : {"inet", "inet6"}) {
    const bool v6 = family == "inet6";
    const auto table = run("/usr/sbin/netstat", {"-rn", "-f", family});
    if (!table.error.empty()) continue;
    for (const auto& f : splitLines(table.output)) {
      // The interface is read from the fourth column, so shorter rows are skipped, including
      // headers and blank lines.
      if (f.size() < 4) continue;
      const auto dest = splitDefault(f[0], v6);
      const auto& iface = f[3];
      if (dest.empty() || iface.rfind("utun", 0) != 0) continue;
      if (iface != liveTun) {
        if (reportedForeign.insert(iface).second) {
          logLine("兜底清理:" + iface + " 上的拆分默认路由不是仍活着的本核内核的(另一款 VPN,或本核内核已退出),不动");
        }
        continue;
      }
      auto it = owned.find(iface);
      if (it == owned.end()) {
        const auto shown = run("/sbin/ifconfig", {iface});
        it = owned.emplace(iface, shown.error.empty() && helperOwnsTunInterface(shown.output)).first;
      }
      if (!it->second) continue;
      if (!deleted.insert(family + ":" + dest + ":" + iface).second) continue;
      std::vector<std::string> args{"-n", "delete"};
      if (v6) args.push_back("-inet6");
      args.insert(args.end(), {"-net", dest, "-interface", iface});
      const auto del = run("/sbin/route", args);
      if (!del.error.empty()) {
        logLine("兜底清理本核 " + family + " 路由 " + dest + "(" + iface + ")失败:" + del.error);
      } else {
        logLine("兜底清理:删掉仍活着却已放弃的本核内核在 " + iface + " 上的 " + dest);
      }
    }
  }
}

void cleanupRoutesAndDNS(const SweepEnv& env, const BoundedRunner& run,
                         std::chrono::steady_clock::time_point deadline) {
  // The live tun is found once and used for two things: choosing which routes may be deleted, and
  // deciding whether the engine counts as alive for the DNS check.
  const auto live = liveCoreTun(env.tunStatePath);
  const auto snapRunner = [&run](const std::string& program, const std::vector<std::string>& args) {
    const auto r = run(program, args);
    return macsnap::RunOutput{r.output, r.error};
  };
  // A partial failure of the snapshot cleanup is only logged; the route and DNS steps still run.
  if (auto err = macsnap::CleanupFile(env.tunStatePath, snapRunner, [](const std::string& m) { logLine(m); })) {
    logLine("⚠️ 按残留快照清理没有完全成功(剩下的已写回快照,下次再试): " + err.text());
  }
  cleanupSplitDefaultRoutes(run, live);
  std::set<std::string> liveAddrs;
  // If `ifconfig -a` fails, liveAddrs stays empty, so any known tunnel address found in DNS is
  // treated as ours.
  if (const auto all = run("/sbin/ifconfig", {"-a"}); all.error.empty()) liveAddrs = liveInterfaceV4(all.output);
  const auto services = run("/usr/sbin/networksetup", {"-listallnetworkservices"});
  if (!services.error.empty()) return;
  const auto lines = rawLines(services.output);
  // Starts at 1 to skip the listing's first line. Services marked with '*' are skipped.
  for (size_t n = 1; n < lines.size(); ++n) {
    // The deadline is checked again before each service, because each DNS query is a separate
    // call. Services not reached are left for the next start's sweep.
    if (env.now() > deadline) {
      logLine("兜底清理超出时限,余下的网络服务留给下次启动时再扫");
      return;
    }
    const auto& service = lines[n];
    if (service.empty() || service[0] == '*') continue;
    const auto dns = run("/usr/sbin/networksetup", {"-getdnsservers", service});
    if (!dns.error.empty()) continue;
    if (dnsOutputHijackedByUs(dns.output, !live.empty(), liveAddrs)) {
      logLine("还原被劫持的 DNS:" + service);
      // "Empty" clears the service's DNS server list. The result of this call is not checked.
      run("/usr/sbin/networksetup", {"-setdnsservers", service, "Empty"});
    } else if (dnsOutputHasOurTunAddr(dns.output)) {
      logLine("兜底清理:" + service + " 的 DNS 是候选地址,但此刻正被别的网卡(别家隧道)拿着、我们的内核不在 —— 不动");
    }
  }
}

std::string cleanupNetwork(const SweepEnv& env, std::chrono::milliseconds budget) {
  const auto deadline = env.now() + budget;
  cleanupRoutesAndDNS(env, boundedRunner(env, deadline), deadline);
  // The proxy restore runs whatever happened in the sweep, and its error is the only one returned.
  return env.clearSystemProxy ? env.clearSystemProxy() : std::string();
}

}  // namespace movaro::helper
