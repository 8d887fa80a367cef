/*
 * Collects the prefixes already in use on the machine, from interface addresses and from the IPv4
 * and IPv6 routing tables read with netstat, and passes them to tunaddr::PickPair to choose the
 * utun prefixes. Each routing line's first column becomes a prefix, while header lines and default
 * lines are dropped. A failure to read the interfaces or one routing table is logged and that
 * source is skipped, so the pick still runs on what was read. describeChoice turns each family's
 * pick into one log line.
 */
#include "cmd/orvo-helper/tunpick.h"

#include "cmd/orvo-helper/log.h"
#include "cmd/orvo-helper/paths.h"
#include "desktop/helpercfg/text.h"

#include <charconv>
#include <sstream>

namespace movaro::helper {
namespace {

using tunaddr::IpAddr;
using tunaddr::IpPrefix;
using tunaddr::Occupied;

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// An integer with an optional sign, the whole text.
std::optional<long> parseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  long v = 0;
  const auto* end = s.data() + s.size();
  const auto r = std::from_chars(s.data(), end, v);
  // Empty text and trailing characters both fail. "+7" gives 7 and "-7" gives -7.
  if (s.empty() || r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return v;
}

}  // namespace

ToolResult runNetstat(const std::string& family) {
  return runTool(toolPath("/usr/sbin/netstat"), {"-rn", "-f", family}, std::chrono::seconds(3));
}

std::optional<IpPrefix> parseNetstatDest(std::string_view text, bool ipv6) {
  if (text.empty() || text == "default" || startsWith(text, "Destination") || startsWith(text, "Internet") ||
      startsWith(text, "Routing")) {
    return std::nullopt;
  }
  auto addrPart = text;
  std::optional<std::string_view> lenPart;
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    addrPart = text.substr(0, slash);
    lenPart = text.substr(slash + 1);
  }
  if (const auto pct = addrPart.find('%'); pct != std::string_view::npos) addrPart = addrPart.substr(0, pct);

  IpPrefix p;
  if (ipv6) {
    // A colon marks IPv6 destinations, and a text that parses as IPv4 is still rejected.
    if (addrPart.find(':') == std::string_view::npos) return std::nullopt;
    const auto a = IpAddr::parse(addrPart);
    if (!a || a->v4) return std::nullopt;
    p.addr = *a;
    p.bits = 128;
    if (lenPart) {
      const auto n = parseInt(*lenPart);
      if (!n || *n < 0 || *n > 128) return std::nullopt;
      p.bits = static_cast<int>(*n);
    }
  } else {
    uint8_t b[4] = {0, 0, 0, 0};
    int parts = 0;
    std::string_view rest = addrPart;
    while (true) {
      const auto dot = rest.find('.');
      // An empty part (as in "1..2"), non-digits, more than three digits or a fifth part rejects
      // the whole text.
      const auto part = rest.substr(0, dot);
      if (parts == 4 || part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos ||
          part.size() > 3) {
        return std::nullopt;
      }
      const auto v = parseInt(part);
      if (!v || *v > 255) return std::nullopt;
      b[parts++] = static_cast<uint8_t>(*v);
      if (dot == std::string_view::npos) break;
      rest = rest.substr(dot + 1);
    }
    p.addr = IpAddr::v4From(b);
    // Without a /length, each octet given counts 8 bits: "192.168.1" becomes /24, "10" becomes /8
    // and a four-octet address becomes /32.
    p.bits = 8 * parts;
    if (lenPart) {
      const auto n = parseInt(*lenPart);
      if (!n || *n < 0 || *n > 32) return std::nullopt;
      p.bits = static_cast<int>(*n);
    }
  }
  return p.masked();
}

std::vector<Occupied> parseNetstatRoutes(std::string_view output, bool ipv6) {
  std::vector<Occupied> out;
  std::istringstream in{std::string(output)};
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 2) continue;
    const auto prefix = parseNetstatDest(f[0], ipv6);
    if (!prefix) continue;
    // Lines with fewer than two fields are skipped. When a fourth field exists it goes into the
    // note, and route entries carry true where interface entries carry false.
    out.push_back({*prefix, true, f.size() >= 4 ? "(经 " + f[3] + ")" : std::string()});
  }
  return out;
}

std::vector<Occupied> localOccupied(const std::function<InterfaceList()>& listInterfaces,
                                    const NetstatRunner& netstat) {
  std::vector<Occupied> out;
  const auto ifaces = listInterfaces();
  if (!ifaces.error.empty()) {
    logLine("⚠️ 挑 utun 网段:读网卡地址失败(" + ifaces.error + ")");
  } else {
    for (const auto& a : ifaces.addrs) {
      if (a.mask.empty()) continue;
      const auto addr = a.addr.unmap();
      auto mask = a.mask;
      // An IPv4 address may come with its mask in IPv6 form.
      if (addr.v4 && mask.size() == 16) mask.erase(mask.begin(), mask.begin() + 12);
      const int bits = tunaddr::maskOnes(mask.data(), mask.size());
      // An entry is dropped when its mask width in bits differs from the address width, or when
      // its count of one bits exceeds that width.
      if (bits > addr.bitLen() || static_cast<int>(mask.size()) * 8 != addr.bitLen()) continue;
      out.push_back({IpPrefix{addr, bits}.masked(), false, "(网卡 " + a.name + ")"});
    }
  }
  // Each family is read on its own, so a failed inet6 read still leaves the inet routes in the
  // list.
  for (const std::string family : {"inet", "inet6"}) {
    const auto run = netstat(family);
    if (!run.error.empty()) {
      logLine("⚠️ 挑 utun 网段:读 " + family + " 路由表失败(" + run.error + "),只按网卡地址判断");
      continue;
    }
    auto routes = parseNetstatRoutes(run.output, family == "inet6");
    out.insert(out.end(), routes.begin(), routes.end());
  }
  return out;
}

std::string describeChoice(const std::string& family, const std::string& chosen,
                           const std::vector<std::string>& notes, bool fallback) {
  const auto joined = helpercfg::Join(notes, ";");
  // There are three texts: a forced first candidate when every candidate conflicts, a choice with
  // no conflicts, or a choice that lists the skipped conflicts joined with ';'.
  if (fallback) {
    return "⚠️ utun " + family + " 网段:候选全都与本机网卡/路由冲突,只好用第一个 " + chosen +
           "(冲突:" + joined + ")";
  }
  if (notes.empty()) return "utun " + family + " 网段用 " + chosen + "(与本机网卡/路由都不冲突)";
  return "utun " + family + " 网段用 " + chosen + "(跳过了与本机冲突的:" + joined + ")";
}

TunPair pickTunAddrs(const std::vector<Occupied>& occupied) {
  const auto pair = tunaddr::PickPair(occupied);
  logLine(describeChoice("IPv4", pair.v4.chosen, pair.v4.notes, pair.v4.fallback));
  logLine(describeChoice("IPv6", pair.v6.chosen, pair.v6.notes, pair.v6.fallback));
  // Only the chosen prefixes are returned; the notes and fallback flags go only to the log.
  return {pair.v4.chosen, pair.v6.chosen};
}

}  // namespace movaro::helper
