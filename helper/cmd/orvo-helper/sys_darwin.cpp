/*
 * Wraps the platform calls the helper needs: the peer credentials of a Unix socket, a file's
 * owner, process identity checks, and local interface addresses with their masks. Each function
 * chooses its branch at compile time, using the macOS calls under __APPLE__ and SO_PEERCRED or
 * /proc otherwise. Failures come back as an error string or as an empty or false result. Interface
 * addresses come straight from getifaddrs in release builds; otherwise they come from parsing
 * ifconfig output, where the two mask helpers turn hex netmasks and prefix lengths into mask
 * bytes.
 */
#include "cmd/orvo-helper/sys_darwin.h"

#include "cmd/orvo-helper/paths.h"
#include "cmd/orvo-helper/run_tool.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#if defined(__APPLE__)
#include <libproc.h>
#include <sys/ucred.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace movaro::helper {
namespace {

std::string familyName(int family) {
  switch (family) {
    case AF_INET:
      return "AF_INET";
    case AF_INET6:
      return "AF_INET6";
    default:
      return "family " + std::to_string(family);
  }
}

// Strips an optional 0x, then shifts each hex digit into v four bits at a time, so 0xffffff00
// gives the bytes 255,255,255,0. Any non-hex character yields an empty mask.
std::vector<uint8_t> v4MaskFromHex(std::string_view hex) {
  if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.remove_prefix(2);
  uint32_t v = 0;
  for (char c : hex) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return {};
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// Sets the first bits bits, most significant first, in a mask of total/8 bytes. For example,
// bits=20 and total=128 give ff ff f0 followed by thirteen zero bytes. Bits past total are
// ignored, and a count of zero or less leaves every byte zero.
std::vector<uint8_t> maskFromLength(int bits, int total) {
  std::vector<uint8_t> m(static_cast<size_t>(total / 8), 0);
  for (int i = 0; i < bits && i < total; ++i)
    m[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return m;
}

}  // namespace

PeerCred readPeerCredentials(int fd) {
  PeerCred cred;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // This checks the family of the local end of the socket. If getsockname fails, ss_family stays 0
  // and the message names family 0.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.ss_family != AF_UNIX) {
    cred.error = "不是 unix socket 连接(" + familyName(local.ss_family) + ")";
    return cred;
  }
#if defined(__APPLE__)
  xucred xc{};
  socklen_t xlen = sizeof xc;
  if (getsockopt(fd, SOL_LOCAL, LOCAL_PEERCRED, &xc, &xlen) != 0) {
    cred.error = std::string("getsockopt LOCAL_PEERCRED: ") + std::strerror(errno);
    return cred;
  }
  cred.uid = xc.cr_uid;
  pid_t pid = 0;
  socklen_t plen = sizeof pid;
  // The pid is optional: if LOCAL_PEERPID fails, cred.pid stays 0 and no error is set.
  if (getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &plen) == 0) cred.pid = pid;
#else
  ucred uc{};
  socklen_t ulen = sizeof uc;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &ulen) != 0) {
    cred.error = std::string("getsockopt SO_PEERCRED: ") + std::strerror(errno);
    return cred;
  }
  cred.uid = uc.uid;
  cred.pid = uc.pid;
#endif
  return cred;
}

FileOwner fileOwner(const std::string& path) {
  struct stat st {};
  // On failure uid is also 0, so a caller must check error before relying on the uid.
  if (stat(path.c_str(), &st) != 0) return {0, "stat " + path + ": " + std::strerror(errno)};
  return {static_cast<uint32_t>(st.st_uid), {}};
}

InterfaceList parseIfconfig(std::string_view output) {
  InterfaceList list;
  std::istringstream in{std::string(output)};
  std::string line;
  std::string current;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // An unindented line starts an interface block, named by the text before its first colon.
    // Indented lines belong to the latest such name, and indented lines before any header are
    // skipped.
    if (line[0] != ' ' && line[0] != '\t') {
      const auto colon = line.find(':');
      current = colon == std::string::npos ? std::string() : line.substr(0, colon);
      continue;
    }
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 2 || current.empty()) continue;
    if (f[0] == "inet") {
      auto addr = tunaddr::IpAddr::parse(f[1]);
      if (!addr) continue;
      InterfaceAddr entry{current, *addr, {}};
      for (size_t i = 2; i + 1 < f.size(); ++i) {
        if (f[i] == "netmask") entry.mask = v4MaskFromHex(f[i + 1]);
      }
      list.addrs.push_back(std::move(entry));
    } else if (f[0] == "inet6") {
      auto text = f[1];
      // Drops a zone suffix after '%' so that the address can parse.
      if (const auto pct = text.find('%'); pct != std::string::npos) text.resize(pct);
      auto addr = tunaddr::IpAddr::parse(text);
      if (!addr) continue;
      InterfaceAddr entry{current, *addr, {}};
      for (size_t i = 2; i + 1 < f.size(); ++i) {
        if (f[i] == "prefixlen") {
          // A prefix length that is not a number leaves the mask empty, but the address is still
          // listed.
          try {
            entry.mask = maskFromLength(std::stoi(f[i + 1]), 128);
          } catch (const std::exception&) {
          }
        }
      }
      list.addrs.push_back(std::move(entry));
    }
  }
  return list;
}

bool processRunsExecutable(int pid, const std::string& path) {
  if (pid <= 0) return false;
  struct stat want {};
  if (stat(path.c_str(), &want) != 0) return false;
  struct stat running {};
#if defined(__APPLE__)
  char buf[PROC_PIDPATHINFO_MAXSIZE];
  if (proc_pidpath(pid, buf, sizeof buf) <= 0 || stat(buf, &running) != 0) return false;
#else
  // The link names the executable's inode even when it has been replaced on disk.
  if (stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) != 0) return false;
#endif
  // Comparing device and inode, not path strings, matches the same file reached through another
  // name. It also rejects a different file placed under the same name.
  return running.st_dev == want.st_dev && running.st_ino == want.st_ino;
}

std::string processStartMark(int pid) {
  if (pid <= 0) return {};
#if defined(__APPLE__)
  proc_bsdinfo info{};
  if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) return {};
  // Seconds and microseconds of the start time, so a later process that reuses the pid gets a
  // different mark.
  return std::to_string(info.pbi_start_tvsec) + "." + std::to_string(info.pbi_start_tvusec);
#else
  // The start time counts clock ticks since boot, so it is paired with the boot's id.
  std::ifstream boot("/proc/sys/kernel/random/boot_id");
  std::string bootId;
  if (!std::getline(boot, bootId) || bootId.empty()) return {};
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(statFile)), {});
  // The command name in parentheses may itself contain spaces or ')', so fields are counted from
  // the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // Fields from the third (state) on; the start time is the 22nd.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return {};
  }
  return bootId + ":" + field;
#endif
}

InterfaceList listInterfaceAddrs() {
#if defined(MOVARO_HELPER_RELEASE_PATHS)
  InterfaceList list;
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) {
    list.error = std::string("getifaddrs: ") + std::strerror(errno);
    return list;
  }
  for (auto* ifa = head; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr) continue;
    InterfaceAddr entry;
    entry.name = ifa->ifa_name ? ifa->ifa_name : "";
    // Only IPv4 and IPv6 entries are kept. Entries of other families, and entries without an
    // address, are skipped.
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      entry.addr = tunaddr::IpAddr::v4From(reinterpret_cast<const uint8_t*>(&sin->sin_addr));
      if (ifa->ifa_netmask) {
        const auto* m = reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask);
        const auto* b = reinterpret_cast<const uint8_t*>(&m->sin_addr);
        // The netmask is copied as raw address bytes: four for IPv4, sixteen for IPv6. An entry
        // without ifa_netmask keeps an empty mask.
        entry.mask.assign(b, b + 4);
      }
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      entry.addr = tunaddr::IpAddr::v6From(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr));
      if (ifa->ifa_netmask) {
        const auto* m = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask);
        const auto* b = reinterpret_cast<const uint8_t*>(&m->sin6_addr);
        entry.mask.assign(b, b + 16);
      }
    } else {
      continue;
    }
    list.addrs.push_back(std::move(entry));
  }
  freeifaddrs(head);
  return list;
#else
  const auto run = runTool(toolPath("/sbin/ifconfig"), {}, std::chrono::seconds(3));
  if (!run.error.empty()) return {{}, run.error};
  return parseIfconfig(run.output);
#endif
}

}  // namespace movaro::helper
