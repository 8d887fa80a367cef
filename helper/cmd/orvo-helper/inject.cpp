/*
 * Turns the user's configuration text into the bytes the engine is launched with, in one of two
 * modes. Both modes parse with a nesting cap, sanitize through helpercfg against only the trusted
 * controlled directories, and point `external_controller_unix` at the helper's control socket.
 * Desktop mode forces TUN settings and adds a loopback mixed inbound when a port is free. Fast
 * mode, which `isFastMode` recognises by a non-blank string `listen`, drops `tun`, keeps only the
 * port of `listen` and forces the address 127.0.0.1. Port probing tries up to ten consecutive
 * loopback ports.
 */
#include "cmd/orvo-helper/inject.h"

#include "cmd/orvo-helper/dirs.h"
#include "cmd/orvo-helper/paths.h"
#include "desktop/helpercfg/encode.h"
#include "desktop/helpercfg/text.h"
#include "tundesktop/tunaddr/tunaddr.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

namespace movaro::helper {
namespace {

using nlohmann::json;

const char* const kFallbackV4 = "198.51.100.73/30";
const char* const kFallbackHijack = "198.51.100.73";

// A distinct type, so a depth refusal is caught apart from json::exception.
struct TooDeep {};

// Out-of-range requests such as 0 or 80 start at kDefaultLocalPort.
int firstPortFor(int wanted) {
  return wanted >= 1024 && wanted <= 65535 ? wanted : kDefaultLocalPort;
}
// The scan covers ten ports, clipped at the top: 2000 gives 2000-2009, and 65530 gives only
// 65530-65535.
int lastPortFor(int first) {
  return std::min(first + 9, 65535);
}

}  // namespace

ControlledDirs macControlledDirs(const HelperPaths& paths) {
  ControlledDirs d;
  if (trustedRootDir(paths.providersDir)) d.providersDir = paths.providersDir;
  if (trustedRootDir(paths.geoDir)) d.geoDir = paths.geoDir;
  // The fake-ip base is kept only when the state directory is trusted; the base itself is not
  // checked.
  if (trustedRootDir(paths.stateDir)) d.fakeIPStateBase = paths.fakeIPStateBase;
  return d;
}

BusinessParse parseBusiness(std::string_view text) {
  json value;
  try {
    // The filter and the writer walk the value recursively: refuse absurd nesting up front.
    value = json::parse(text.begin(), text.end(), [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxConfigDepth) throw TooDeep{};
      return true;
    });
  } catch (const json::exception& e) {
    return {{}, helpercfg::ReaderErrorText(e)};
  } catch (const TooDeep&) {
    return {{}, "配置的嵌套超过 " + std::to_string(kMaxConfigDepth) + " 层"};
  }
  // Text "null" yields the empty-configuration error; "[1]" yields "cannot decode array into a
  // configuration object".
  if (value.is_null()) return {{}, "配置为空"};
  if (!value.is_object())
    return {{}, std::string("cannot decode ") + value.type_name() + " into a configuration object"};
  return {std::move(value), {}};
}

// The fake-ip path is set only when `dns` is an object. When there is no `dns` key, the path is
// not set and no note is added.
helpercfg::SanitizeResult sanitizeBusiness(const json& config, const ControlledDirs& dirs) {
  auto result = helpercfg::Sanitize(config, dirs.providersDir, dirs.geoDir);
  auto dns = result.config.find("dns");
  if (dns != result.config.end() && dns->is_object()) {
    if (!dirs.fakeIPStateBase.empty()) {
      helpercfg::SetControlled(*dns, "fake_ip_state_path", dirs.fakeIPStateBase);
    } else {
      result.notes.push_back(
          "dns.fake_ip_state_path 没有注入:小助手手里没有受控的状态目录 —— 内核这次不持久化 fake-ip 池");
    }
  }
  return result;
}

// Any parse failure, including excess depth, gives false. So does `"listen": "  "`, and so does a
// `listen` that is not a string.
bool isFastMode(std::string_view text) {
  json value;
  try {
    value = json::parse(text.begin(), text.end(), [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxConfigDepth) throw TooDeep{};
      return true;
    });
  } catch (...) {
    return false;
  }
  if (!value.is_object()) return false;
  const auto it = value.find("listen");
  return it != value.end() && it->is_string() &&
         !helpercfg::TrimSpace(it->get_ref<const std::string&>()).empty();
}

Injected injectDesktopConfig(std::string_view text, const InjectEnv& env) {
  auto parsed = parseBusiness(text);
  if (!parsed.error.empty()) return {{}, {}, 0, parsed.error};
  auto result = sanitizeBusiness(parsed.config, env.controlledDirs());
  auto& cfg = result.config;
  // These keys overwrite whatever the user supplied.
  cfg["auto_detect_interface"] = true;
  cfg["tun_mtu"] = 9000;

  const auto tun = env.pickTunAddrs();
  // When the picked v4 value is not a valid prefix, the fallback address and the fallback hijack
  // address are used together; `v6` is taken as given.
  const bool v4ok = tunaddr::parsePrefix(tun.v4).prefix.has_value();
  cfg["tun"] = json{{"name", "utun"},       {"address", v4ok ? tun.v4 : kFallbackV4},
                    {"address_v6", tun.v6}, {"auto_route", true},
                    {"stack", "gvisor"},    {"dns_hijack", v4ok ? tunaddr::Host(tun.v4) : kFallbackHijack}};
  cfg["external_controller_unix"] = env.controlSock;
  // When no port is free, `inbounds` is left as the sanitized config had it. The returned port is
  // always 0 in this mode.
  if (const int port = env.pickLocalPort(kDefaultLocalPort); port > 0) {
    cfg["inbounds"] = json::array(
        {json{{"type", "mixed"}, {"tag", "local-compat"}, {"listen", "127.0.0.1:" + std::to_string(port)}}});
  }
  return {helpercfg::Encode(cfg), std::move(result.notes), 0, {}};
}

Injected injectFastConfig(std::string_view text, const InjectEnv& env) {
  auto parsed = parseBusiness(text);
  if (!parsed.error.empty()) return {{}, {}, 0, parsed.error};
  auto& input = parsed.config;
  // A missing or non-string `listen` gives 0, which the picker treats as the default port.
  const int wanted = portOf(input.contains("listen") ? input["listen"] : json());
  // `listen` is removed before sanitizing and rewritten afterwards, so the user's host part never
  // reaches the output.
  input.erase("listen");
  auto result = sanitizeBusiness(input, env.controlledDirs());
  auto& cfg = result.config;
  cfg.erase("tun");
  const int port = env.pickLocalPort(wanted);
  if (port <= 0) {
    // The message repeats the scanned range; a request for 7890 reports "7890-7899".
    const int first = firstPortFor(wanted);
    return {{},
            std::move(result.notes),
            0,
            "本地端口全被占用了(试过 " + std::to_string(first) + "-" + std::to_string(lastPortFor(first)) +
                "),请关掉别的代理软件再试"};
  }
  cfg["listen"] = "127.0.0.1:" + std::to_string(port);
  result.notes.push_back("代收点模式:listen 只取端口(要 " + std::to_string(wanted) + ",实用 " +
                         std::to_string(port) + "),监听地址强制为 127.0.0.1");
  cfg["external_controller_unix"] = env.controlSock;
  return {helpercfg::Encode(cfg), std::move(result.notes), port, {}};
}

int portOf(const json& value) {
  if (!value.is_string()) return 0;
  const auto& s = value.get_ref<const std::string&>();
  const auto colon = s.rfind(':');
  if (colon == std::string::npos) return 0;
  auto digits = helpercfg::TrimSpace(std::string_view(s).substr(colon + 1));
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int port = 0;
  const auto* end = digits.data() + digits.size();
  const auto r = std::from_chars(digits.data(), end, port);
  if (digits.empty() || r.ec != std::errc() || r.ptr != end) return 0;
  return port;
}

int pickLocalPort(int wanted) {
  const int first = firstPortFor(wanted);
  const int last = lastPortFor(first);
  for (int port = first; port <= last; ++port) {
    // A socket failure ends the scan at once with 0; later ports are not tried.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The probe socket is closed right away, so the port is only known to be free at this moment.
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 1) == 0;
    close(fd);
    if (ok) return port;
  }
  return 0;
}

}  // namespace movaro::helper
