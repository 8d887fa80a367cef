/*
 * Points the macOS web and secure-web proxies of every network service at the helper's loopback
 * port, using the networksetup flags through an injected runner. Before setting, it backs up the
 * user's own entries; clear restores them and turns off entries still pointing at ours. Three
 * files carry state between runs: the backup list, the own-port record, and a marker showing the
 * one-time legacy sweep is done. set and clear run under mu_, and each runner call is capped by
 * its own limit and an optional deadline.
 */
#include "cmd/orvo-helper/proxyown.h"

#include "cmd/orvo-helper/log.h"
#include "cmd/orvo-helper/paths.h"
#include "cmd/orvo-helper/run_tool.h"
#include "desktop/helpercfg/encode.h"
#include "desktop/helpercfg/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace movaro::helper {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives nullopt, which callers treat as no file.
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Created with mode 0600; a failure is ignored by every caller.
void writePrivate(const std::string& path, const std::string& bytes) {
  // O_TRUNC replaces earlier contents. O_NOFOLLOW refuses a symlink as the final path part.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t off = 0;
  while (off < bytes.size()) {
    const auto n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(fd);
}

std::optional<long> decimal(std::string_view s) {
  s = helpercfg::TrimSpace(s);
  // from_chars does not accept '+', so it is stripped here: " +8080 " gives 8080, while "80x"
  // fails because parsing stops before the end.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  long v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool ciEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

ProxyOutput parseProxyOutput(std::string_view output) {
  ProxyOutput p;
  std::istringstream in{std::string(output)};
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    // Lines without a colon are skipped. Splitting at the first colon keeps any later colons in
    // the value.
    if (colon == std::string::npos) continue;
    const auto key = helpercfg::TrimSpace(std::string_view(line).substr(0, colon));
    const auto value = std::string(helpercfg::TrimSpace(std::string_view(line).substr(colon + 1)));
    if (key == "Server") p.server = value;
    else if (key == "Port") p.port = value;
    else if (key == "Enabled") p.enabled = ciEquals(value, "Yes");
  }
  return p;
}

bool proxyEntryIsOurs(std::string_view server, std::string_view port, int recordedPort, bool legacySweep) {
  if (helpercfg::TrimSpace(server) != "127.0.0.1") return false;
  const auto n = decimal(port);
  if (!n) return false;
  // A recorded port must match exactly: recorded 7890 accepts "7890" only. With no record, only a
  // legacy sweep accepts a port, and only in 12450–12459, the ten ports from kDefaultLocalPort.
  if (recordedPort > 0) return *n == recordedPort;
  return legacySweep && *n >= 12450 && *n <= 12459;
}

int loadProxyOwnPort(const std::string& path) {
  const auto text = readWhole(path);
  if (!text) return 0;
  try {
    const auto j = nlohmann::json::parse(*text);
    // A missing key, a non-integer value or a port outside 1–65535 all give 0, meaning none
    // recorded.
    if (!j.is_object() || !j.contains("port") || !j["port"].is_number_integer()) return 0;
    const auto port = j["port"].get<int64_t>();
    return port >= 1 && port <= 65535 ? static_cast<int>(port) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

void saveProxyOwnPort(const std::string& path, int port) {
  nlohmann::ordered_json j;
  j["port"] = port;
  writePrivate(path, helpercfg::Encode(j));
}

SystemProxy::SystemProxy(const HelperPaths& paths, NetworksetupRunner run)
    : backupPath_(paths.proxyBackupPath),
      ownPath_(paths.proxyOwnPath),
      markerPath_(paths.legacyMigratedMarker),
      run_(std::move(run)) {}

std::optional<ToolResult> SystemProxy::tool(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                                            const SteadyDeadline& deadline) {
  // With a deadline, the runner's limit is cut to the time left: limit 5s with 2s left runs for
  // 2s. With no time left, nothing is run and nullopt is returned.
  if (deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    limit = std::min(limit, left);
  }
  return run_(args, limit);
}

int SystemProxy::recordedPort() const {
  return loadProxyOwnPort(ownPath_);
}

void SystemProxy::forEachNetworkService(const std::function<void(const std::string&)>& action,
                                        const SteadyDeadline& deadline) {
  const auto listed = tool({"-listallnetworkservices"}, 8s, deadline);
  // If listing fails, action is never called.
  if (!listed || !listed->error.empty()) return;
  std::istringstream in(listed->output);
  std::string line;
  std::getline(in, line);  // the tool's header
  while (std::getline(in, line)) {
    const auto name = std::string(helpercfg::TrimSpace(line));
    // Blank names and lines starting with '*' are skipped.
    if (name.empty() || name[0] == '*') continue;
    action(name);
  }
}

void SystemProxy::saveUserProxy(const std::function<bool(const std::string&, const std::string&)>& isOurs,
                                const SteadyDeadline& deadline) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  forEachNetworkService(
      [&](const std::string& service) {
        for (const char* kind : {"web", "secure"}) {
          const auto got = tool({std::string(kind) == "web" ? "-getwebproxy" : "-getsecurewebproxy", service}, 5s,
                                deadline);
          if (!got || !got->error.empty()) continue;
          const auto p = parseProxyOutput(got->output);
          // An empty server means nothing is set. Entries already pointing at the helper are left
          // out, so the backup never records the helper's own port as the user's.
          if (p.server.empty() || isOurs(p.server, p.port)) continue;
          nlohmann::ordered_json e;
          e["service"] = service;
          e["kind"] = kind;
          e["server"] = p.server;
          e["port"] = p.port;
          e["enabled"] = p.enabled;
          list.push_back(std::move(e));
        }
      },
      deadline);
  if (list.empty()) {
    // An existing backup holds the user's settings from before an earlier set that was never
    // cleared; nothing new replaces it, so it stays.
    return;
  }
  std::string bytes;
  try {
    bytes = helpercfg::Encode(list);
  } catch (const std::exception&) {
    return;
  }
  writePrivate(backupPath_, bytes);
  logLine("代收点:已备份用户原有的代理设置 " + std::to_string(list.size()) + " 条(断开时还原)");
}

bool SystemProxy::restoreUserProxy(const SteadyDeadline& deadline) {
  const auto text = readWhole(backupPath_);
  if (!text) return false;
  nlohmann::json list;
  try {
    list = nlohmann::json::parse(*text);
  } catch (const std::exception&) {
    // An unparsable backup is deleted so later clears do not try it again.
    unlink(backupPath_.c_str());
    return false;
  }
  if (!list.is_array() || list.empty()) {
    unlink(backupPath_.c_str());
    return false;
  }
  size_t count = 0;
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    auto str = [&](const char* key) {
      return e.contains(key) && e[key].is_string() ? e[key].get<std::string>() : std::string();
    };
    // Any kind other than "secure" is restored as a web proxy.
    const bool secure = str("kind") == "secure";
    const bool enabled = e.contains("enabled") && e["enabled"].is_boolean() && e["enabled"].get<bool>();
    const auto service = str("service");
    // Runner results are ignored, so count tallies attempted entries, not successful ones.
    tool({secure ? "-setsecurewebproxy" : "-setwebproxy", service, str("server"), str("port")}, 5s, deadline);
    tool({secure ? "-setsecurewebproxystate" : "-setwebproxystate", service, enabled ? "on" : "off"}, 5s, deadline);
    ++count;
  }
  unlink(backupPath_.c_str());
  logLine("代收点:已还原用户原有的代理设置 " + std::to_string(count) + " 条");
  return true;
}

void SystemProxy::set(int port) {
  std::lock_guard lock(mu_);
  const int recorded = loadProxyOwnPort(ownPath_);
  saveUserProxy(
      [&](const std::string& server, const std::string& p) {
        // Both the new port and the previously recorded one count as ours. A repeated set with a
        // changed port therefore does not back up the first helper port as the user's.
        return proxyEntryIsOurs(server, p, port, false) || proxyEntryIsOurs(server, p, recorded, false);
      },
      std::nullopt);
  // Recorded before any service is changed, so a clear after an interrupted set still recognises
  // the port.
  saveProxyOwnPort(ownPath_, port);
  const auto portText = std::to_string(port);
  forEachNetworkService(
      [&](const std::string& service) {
        tool({"-setwebproxy", service, "127.0.0.1", portText}, 5s, std::nullopt);
        tool({"-setsecurewebproxy", service, "127.0.0.1", portText}, 5s, std::nullopt);
        tool({"-setwebproxystate", service, "on"}, 5s, std::nullopt);
        tool({"-setsecurewebproxystate", service, "on"}, 5s, std::nullopt);
      },
      std::nullopt);
  logLine("代收点:系统代理已指向 127.0.0.1:" + portText);
}

std::string SystemProxy::clear(SteadyDeadline deadline) {
  std::lock_guard lock(mu_);
  const int recorded = loadProxyOwnPort(ownPath_);
  struct stat st {};
  // Legacy mode runs only when no port is recorded and the marker file is absent, so the
  // 12450–12459 sweep happens at most until the marker is written.
  const bool legacy = recorded == 0 && lstat(markerPath_.c_str(), &st) != 0;
  // Restoring comes first, so entries put back to the user's servers no longer match as ours and
  // survive the sweep below.
  restoreUserProxy(deadline);
  if (recorded > 0 || legacy) {
    forEachNetworkService(
        [&](const std::string& service) {
          for (const bool secure : {false, true}) {
            const auto got = tool({secure ? "-getsecurewebproxy" : "-getwebproxy", service}, 5s, deadline);
            if (!got || !got->error.empty()) continue;
            const auto p = parseProxyOutput(got->output);
            // Only enabled entries that point at our port are turned off; their server and port
            // are left as they are.
            if (!p.enabled || !proxyEntryIsOurs(p.server, p.port, recorded, legacy)) continue;
            tool({secure ? "-setsecurewebproxystate" : "-setwebproxystate", service, "off"}, 5s, deadline);
          }
        },
        deadline);
  }
  unlink(ownPath_.c_str());
  // The marker is written once, so later clears without a record skip the legacy sweep.
  if (lstat(markerPath_.c_str(), &st) != 0) writePrivate(markerPath_, "1\n");
  // Always returns an empty text.
  return {};
}

}  // namespace movaro::helper
