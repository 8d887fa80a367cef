/*
 * Undoes what a snapshot records: routes the engine installed and the DNS server lists it replaced
 * on network services. External tools run through the injected Runner: netstat reads each address
 * family's routing table at most once, route deletes a route, and networksetup lists services and
 * reads or sets their DNS. A record is changed only when the system still shows exactly what the
 * engine put there. Records that could not be undone go into a left-over State, and CleanupFile,
 * holding the lock, then removes the snapshot, rewrites it with one more attempt counted, or moves
 * it aside.
 */
#include "tundesktop/macsnap/undo.h"

#include "desktop/helpercfg/text.h"
#include "tundesktop/macsnap/store.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

namespace movaro::helper::macsnap {
namespace {

using tunaddr::IpAddr;
using tunaddr::IpPrefix;

const char* const kNetstat = "/usr/sbin/netstat";
const char* const kRoute = "/sbin/route";
const char* const kNetworksetup = "/usr/sbin/networksetup";

// A Log may be empty; messages are then dropped.
void say(const Log& log, const std::string& message) {
  if (log) log(message);
}

// The whole text must be a decimal in 0..max: parseNumber("24", 32) is 24, while "33", "2x", ""
// and "-1" give nullopt. Leading zeros are accepted.
std::optional<int> parseNumber(std::string_view s, int max) {
  int v = 0;
  const auto* end = s.data() + s.size();
  const auto r = std::from_chars(s.data(), end, v);
  if (s.empty() || r.ec != std::errc() || r.ptr != end || v < 0 || v > max) return std::nullopt;
  return v;
}

std::vector<std::string> fieldsOf(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  return f;
}

std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool has(const std::string& flags, char f) {
  return flags.find(f) != std::string::npos;
}

// An address of the route's family, not IPv4-mapped.
std::optional<IpAddr> familyAddr(std::string_view text, bool v6) {
  const auto a = IpAddr::parse(text);
  if (!a || a->v4 == v6 || a->is4In6()) return std::nullopt;
  return a;
}

// Accepts 1 to 15 letters and digits and refuses loopback: "utun3" passes, "en0.1" and "lo0" do
// not.
bool validIface(const std::string& s) {
  if (s.empty() || s.size() > 15 || s == "lo0") return false;
  for (unsigned char c : s)
    if (!std::isalnum(c)) return false;
  return true;
}

std::string listText(const std::vector<std::string>& v) {
  std::string text = "[";
  text += helpercfg::Join(v, " ");
  text += ']';
  return text;
}

std::string argsText(const std::vector<std::string>& args) {
  return helpercfg::Join(args, " ");
}

// The engine's replacement is in place when the service lists exactly one server: ours.
bool onlyServer(std::string_view output, const IpAddr& addr) {
  // Blank lines are dropped after trimming, and both sides are unmapped, so a mapped address in
  // the output still equals the plain v4 address.
  std::vector<std::string> lines;
  for (const auto& l : linesOf(output)) {
    const auto t = std::string(helpercfg::TrimSpace(l));
    if (!t.empty()) lines.push_back(t);
  }
  if (lines.size() != 1) return false;
  const auto a = IpAddr::parse(lines[0]);
  return a && a->unmap() == addr.unmap();
}

struct DnsResult {
  std::vector<DNSBackup> kept;
  Error error;
};

DnsResult cleanupDNS(const State& state, const Runner& run, const Log& log) {
  DnsResult r;
  const auto entries = DedupDNS(state.DNS);
  if (entries.empty()) return r;
  // The engine's own DNS address. If it does not parse, no service is touched and kept stays
  // empty, so the DNS records are dropped from the snapshot.
  const auto hijack = IpAddr::parse(helpercfg::TrimSpace(state.DNSAddr));
  if (!hijack) {
    say(log, "残留快照:记录的 DNS 接管地址 " + helpercfg::Quote(state.DNSAddr) + " 不合法,不还原 DNS(交给按地址匹配的兜底)");
    return r;
  }
  const auto listed = run(kNetworksetup, {"-listallnetworkservices"});
  // When listing fails, every entry is kept so a later round can retry.
  if (!listed.error.empty()) {
    r.kept = entries;
    r.error = Error("列网络服务: " + listed.error);
    return r;
  }
  std::set<std::string> known;
  const auto lines = linesOf(listed.output);
  // Starts at index 1, skipping the first output line. A leading '*' is stripped, so a service
  // listed with that mark still matches its name.
  for (size_t n = 1; n < lines.size(); ++n) {
    auto name = std::string(helpercfg::TrimSpace(lines[n]));
    if (!name.empty() && name[0] == '*') name = std::string(helpercfg::TrimSpace(name.substr(1)));
    if (!name.empty()) known.insert(name);
  }
  for (const auto& e : entries) {
    // A service that no longer exists is dropped, not kept.
    if (!known.count(e.Service)) {
      say(log, "残留快照:网络服务 " + helpercfg::Quote(e.Service) + " 已不存在,不还原");
      continue;
    }
    bool valid = true;
    // A record with any server that does not parse is dropped, not restored.
    for (const auto& s : e.Servers) valid = valid && IpAddr::parse(s).has_value();
    if (!valid) {
      say(log, "残留快照:" + helpercfg::Quote(e.Service) + " 记录的原 DNS " + listText(e.Servers) +
                   " 不合法,不按它还原(交给按地址匹配的兜底)");
      continue;
    }
    const auto current = run(kNetworksetup, {"-getdnsservers", e.Service});
    // Read and set failures keep the entry and add to the joined error; the other outcomes drop
    // it.
    if (!current.error.empty()) {
      r.error.add(Error("读 " + helpercfg::Quote(e.Service) + " 的 DNS: " + current.error));
      r.kept.push_back(e);
      continue;
    }
    // Anything other than exactly our one address means someone else has changed the DNS since, so
    // it is left alone and the record dropped.
    if (!onlyServer(current.output, *hijack)) {
      say(log, "残留快照:" + helpercfg::Quote(e.Service) + " 当前 DNS 不是(只是)我们的 " + state.DNSAddr + ",不动");
      continue;
    }
    std::vector<std::string> args{"-setdnsservers", e.Service};
    // An empty backup becomes the single argument "Empty", which networksetup takes as clearing
    // the service's server list.
    if (e.Servers.empty()) args.push_back("Empty");
    args.insert(args.end(), e.Servers.begin(), e.Servers.end());
    const auto set = run(kNetworksetup, args);
    if (!set.error.empty()) {
      r.error.add(Error("还原 " + helpercfg::Quote(e.Service) + " 的 DNS: " + set.error));
      r.kept.push_back(e);
      continue;
    }
    say(log, "残留快照:已还原 " + helpercfg::Quote(e.Service) + " 的 DNS → " + listText(e.Servers));
  }
  return r;
}

}  // namespace

std::optional<IpPrefix> parseNetstatDest(std::string_view text, bool v6, bool host) {
  // A default-constructed prefix with only the family set, the same value target builds for
  // scoped-default, so the two compare equal.
  if (text == "default") {
    IpPrefix p;
    p.addr.v4 = !v6;
    return p;
  }
  auto addrPart = text;
  std::optional<std::string_view> lenPart;
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    addrPart = text.substr(0, slash);
    lenPart = text.substr(slash + 1);
  }
  IpPrefix p;
  if (v6) {
    // Drops a zone, e.g. "fe80::%utun3/64" is read as fe80:: with 64 bits.
    addrPart = addrPart.substr(0, addrPart.find('%'));
    const auto a = IpAddr::parse(addrPart);
    if (!a || a->v4) return std::nullopt;
    p.addr = *a;
    p.bits = 128;
    if (lenPart) {
      const auto n = parseNumber(*lenPart, 128);
      if (!n) return std::nullopt;
      p.bits = *n;
    }
    return p.masked();
  }
  uint8_t b[4] = {0, 0, 0, 0};
  int parts = 0;
  while (true) {
    const auto dot = addrPart.find('.');
    const auto part = addrPart.substr(0, dot);
    // A fifth part, an empty part or a part over three characters is rejected.
    if (parts == 4 || part.empty() || part.size() > 3) return std::nullopt;
    const auto v = parseNumber(part, 255);
    if (!v) return std::nullopt;
    b[parts++] = static_cast<uint8_t>(*v);
    if (dot == std::string_view::npos) break;
    addrPart = addrPart.substr(dot + 1);
  }
  p.addr = IpAddr::v4From(b);
  if (lenPart) {
    const auto n = parseNumber(*lenPart, 32);
    if (!n) return std::nullopt;
    p.bits = *n;
  } else if (host) {
    p.bits = 32;
  } else {
    p.bits = b[0] < 128 ? 8 : b[0] < 192 ? 16 : 24;
  }
  return p.masked();
}

// Columns are destination, gateway, flags, netif. Header lines and lines with fewer than four
// fields fail the destination parse or the count and are skipped. The H flag chooses /32 for a
// bare v4 host.
std::vector<TableEntry> parseNetstat(std::string_view output, bool v6) {
  std::vector<TableEntry> out;
  for (const auto& line : linesOf(output)) {
    const auto f = fieldsOf(line);
    if (f.size() < 4) continue;
    const auto dest = parseNetstatDest(f[0], v6, has(f[2], 'H'));
    if (!dest) continue;
    out.push_back({*dest, f[1], f[2], f[3]});
  }
  return out;
}

// Checks a record and returns the prefix its table row must have, or a reason it is skipped.
Target target(const Route& r) {
  if (!r.Gateway.empty() && !familyAddr(r.Gateway, r.V6)) {
    return {std::nullopt, "网关 " + helpercfg::Quote(r.Gateway) + " 不是合法的同族 IP"};
  }
  if (!r.Iface.empty() && !validIface(r.Iface)) return {std::nullopt, "出接口 " + helpercfg::Quote(r.Iface) + " 不合法"};
  if (r.Kind == "net") {
    const auto parsed = tunaddr::parsePrefix(r.Dest);
    // The family must match V6, and mapped addresses are refused.
    if (!parsed.prefix || parsed.prefix->addr.v4 == r.V6 || parsed.prefix->addr.is4In6()) {
      return {std::nullopt, "网段 " + helpercfg::Quote(r.Dest) + " 不合法"};
    }
    // A net record of length 0 would be a default route and is refused.
    if (parsed.prefix->bits == 0) return {std::nullopt, "网段 " + helpercfg::Quote(r.Dest) + " 是默认路由,不是排除路由"};
    if (r.Gateway.empty() && r.Iface.empty()) return {std::nullopt, "既没有网关也没有出接口"};
    return {parsed.prefix->masked(), {}};
  }
  if (r.Kind == "host") {
    const auto a = familyAddr(r.Dest, r.V6);
    // The all-zero address is refused; a host becomes a full-length prefix, /32 or /128.
    if (!a || a->bytes == std::array<uint8_t, 16>{}) return {std::nullopt, "主机地址 " + helpercfg::Quote(r.Dest) + " 不合法"};
    if (r.Gateway.empty() && r.Iface.empty()) return {std::nullopt, "既没有网关也没有出接口"};
    return {IpPrefix{*a, a->bitLen()}, {}};
  }
  if (r.Kind == "scoped-default") {
    // Only the exact Dest "default" with both a gateway and an interface is accepted.
    if (r.Dest != "default" || r.Gateway.empty() || r.Iface.empty()) return {std::nullopt, "作用域默认路由必须带网关和出接口"};
    IpPrefix p;
    p.addr.v4 = !r.V6;
    return {p, {}};
  }
  return {std::nullopt, "不认识的类别 " + helpercfg::Quote(r.Kind)};
}

// A row matches only when the destination is equal, the interface is not lo0 and the S flag is
// present. A net row must lack H and I, a host row needs H but not I, and a scoped default needs
// I. A recorded gateway needs G and the same address after dropping any zone. With no recorded
// gateway, the row must have no G and a gateway column that is not an address, such as "link#4".
std::optional<TableEntry> match(const Route& r, const std::vector<TableEntry>& table, const IpPrefix& t) {
  for (const auto& e : table) {
    if (!(e.Dest == t) || e.Netif == "lo0") continue;
    const bool kindFits = r.Kind == "net"    ? !has(e.Flags, 'H') && !has(e.Flags, 'I')
                          : r.Kind == "host" ? has(e.Flags, 'H') && !has(e.Flags, 'I')
                                             : has(e.Flags, 'I');
    if (!kindFits || !has(e.Flags, 'S')) continue;
    const auto rowGw = IpAddr::parse(std::string_view(e.Gateway).substr(0, e.Gateway.find('%')));
    if (!r.Gateway.empty()) {
      const auto want = IpAddr::parse(r.Gateway);
      if (!has(e.Flags, 'G') || !rowGw || !want || !(*rowGw == *want)) continue;
    } else if (has(e.Flags, 'G') || rowGw) {
      continue;
    }
    if (!r.Iface.empty() && e.Netif != r.Iface) continue;
    return e;
  }
  return std::nullopt;
}

// Copies the metadata, then undoes routes and DNS and returns only what still needs a later round.
CleanupResult Cleanup(const State& state, const Runner& run, const Log& log) {
  CleanupResult out;
  auto& left = out.left;
  left.Version = state.Version;
  left.Kernel = state.Kernel;
  left.PID = state.PID;
  left.StartedAt = state.StartedAt;
  left.TunName = state.TunName;
  left.DNSAddr = state.DNSAddr;
  left.CleanupAttempts = state.CleanupAttempts;

  // One parsed table per family. Once a family's netstat fails, its remaining routes are kept
  // without running netstat again.
  std::map<bool, std::vector<TableEntry>> tables;
  std::set<bool> failedFamilies;
  for (const auto& r : DedupRoutes(state.Routes)) {
    const auto t = target(r);
    // Invalid records and records whose row is gone are dropped; only routes whose table read or
    // deletion fails are kept.
    if (!t.prefix) {
      say(log, "残留快照:跳过一条不合法的记录 " + r.describe() + ":" + t.error);
      continue;
    }
    if (failedFamilies.count(r.V6)) {
      left.Routes.push_back(r);
      continue;
    }
    if (!tables.count(r.V6)) {
      const char* family = r.V6 ? "inet6" : "inet";
      const auto table = run(kNetstat, {"-rn", "-f", family});
      if (!table.error.empty()) {
        out.error.add(Error(std::string("读取 ") + family + " 路由表: " + table.error));
        failedFamilies.insert(r.V6);
        left.Routes.push_back(r);
        continue;
      }
      tables[r.V6] = parseNetstat(table.output, r.V6);
    }
    if (!match(r, tables[r.V6], *t.prefix)) {
      say(log, "残留快照:" + r.Kind + " " + r.Dest + " 已不在(或已不是我们装的那条),不动");
      continue;
    }
    std::vector<std::string> args{"-n", "delete"};
    if (r.V6) args.push_back("-inet6");
    if (r.Kind == "scoped-default") {
      args.insert(args.end(), {"-ifscope", r.Iface, "default", r.Gateway});
    } else {
      args.insert(args.end(), {r.Kind == "host" ? "-host" : "-net", r.Dest});
      if (!r.Gateway.empty()) {
        args.push_back(r.Gateway);
      } else {
        args.insert(args.end(), {"-interface", r.Iface});
      }
    }
    const auto del = run(kRoute, args);
    if (!del.error.empty()) {
      out.error.add(Error("route " + argsText(args) + ": " + del.error + ": " +
                          std::string(helpercfg::TrimSpace(del.output))));
      left.Routes.push_back(r);
      continue;
    }
    say(log, "残留快照:已撤销 " + r.Kind + " " + r.Dest + "(" + r.Gateway + r.Iface + ")");
  }
  // DNS is undone whatever happened to the routes, and its error is joined with theirs.
  auto dns = cleanupDNS(state, run, log);
  left.DNS = std::move(dns.kept);
  out.error.add(dns.error);
  return out;
}

Error CleanupFile(const std::string& path, const Runner& run, const Log& log) {
  if (path.empty()) return {};
  struct stat st {};
  // Only a missing file returns early; any other lstat failure goes on and shows up through the
  // lock or Load.
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto lock = AcquireLock(path);
  // The lock in this variable stays held until the function returns, so Load, Cleanup and the
  // rewrite all run under it.
  if (lock.error.is(Sentinel::Locked)) {
    say(log, "残留快照 " + path + " 的存活锁被持有:上一个内核还活着,不清理");
    return {};
  }
  if (lock.error) return lock.error;

  auto loaded = Load(path);
  if (loaded.error.is(Sentinel::Newer)) {
    say(log, "残留快照 " + path + " 由更新的内核写成,保留给它自己清");
    return {};
  }
  // The file is renamed to ".rejected" so later runs skip it; Load's error and any rename error
  // are returned together.
  if (loaded.error.is(Sentinel::Corrupt) || loaded.error.is(Sentinel::Untrusted)) {
    Error moved;
    if (rename(path.c_str(), (path + ".rejected").c_str()) != 0) {
      moved = Error("rename " + path + " " + path + ".rejected: " + std::strerror(errno));
    }
    return Error::join({loaded.error, moved});
  }
  if (loaded.error) return loaded.error;
  if (!loaded.state) return {};

  auto result = Cleanup(*loaded.state, run, log);
  if (result.left.Empty()) return Error::join({result.error, Remove(path)});
  // The count goes up once per failing round: stored 0 becomes 1, then 2, and on the third failing
  // round 3 is not below kMaxCleanupAttempts, so the file is renamed to ".gaveup".
  result.left.CleanupAttempts = loaded.state->CleanupAttempts + 1;
  if (result.left.CleanupAttempts < kMaxCleanupAttempts) return Error::join({result.error, Save(path, result.left)});
  say(log, "⚠️ 残留快照 " + path + " 已试 " + std::to_string(result.left.CleanupAttempts) + " 轮仍有 " +
               std::to_string(result.left.Routes.size()) + " 条路由、" + std::to_string(result.left.DNS.size()) +
               " 个 DNS 撤不掉,放弃(移到 .gaveup,请人工核对)");
  Error moved;
  if (rename(path.c_str(), (path + ".gaveup").c_str()) != 0) {
    moved = Error("rename " + path + " " + path + ".gaveup: " + std::strerror(errno));
  }
  return Error::join({result.error, moved});
}

}  // namespace movaro::helper::macsnap
