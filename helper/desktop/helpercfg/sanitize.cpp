/*
 * Filters a configuration before it reaches the privileged engine. Each top-level key falls into
 * exactly one branch: provider lists (paths forced into providerDir, xdrive blocks filtered), geo
 * keys (kept only when a geo directory exists), whitelisted keys (with dns-specific removals and
 * xdrive filtering), the helper-owned "tun" (dropped silently), forbidden keys, spelling variants
 * of known keys, or unknown keys. Top-level keys match exactly, while nested keys match through
 * FoldKey via foldedKeys. Every removal or rewrite appends a human-readable note. SetControlled
 * and ProviderCachePath give callers the same variant handling and cache-file naming.
 */
#include "desktop/helpercfg/sanitize.h"

#include "desktop/helpercfg/fold_key.h"
#include "desktop/helpercfg/text.h"

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <utility>

namespace movaro::helper::helpercfg {
namespace {

using nlohmann::json;
using Notes = std::vector<std::string>;

// Whitelist matched by exact top-level key. Its order is what allowedTopLevelKeys returns, and it
// is also searched first by canonicalOf.
const std::vector<std::string> kAllowed = {"outbounds",
                                           "groups",
                                           "rules",
                                           "sub_rules",
                                           "rules_skip_unknown",
                                           "final",
                                           "mode",
                                           "find_process_mode",
                                           "proxy_group",
                                           "block_quic",
                                           "dns",
                                           "sniffer",
                                           "udp_timeout",
                                           "ntp",
                                           "ntp_server",
                                           "ntp_interval",
                                           "ntp_max_offset_sec",
                                           "clock_offset_ms",
                                           "tls_no_mlkem",
                                           "tls_session_resumption",
                                           "tls_custom_certificates",
                                           "cors_allow_origins",
                                           "rule_set_data",
                                           "rule_set_behavior",
                                           "rule_set_format",
                                           "mem_limit_mb",
                                           "gc_percent",
                                           "tcp_fast_open",
                                           "mptcp",
                                           "routing_mark",
                                           "interface_name",
                                           "connect_timeout_ms",
                                           "bind_address4",
                                           "bind_address6",
                                           "global_ua",
                                           "tcp_keep_alive_idle",
                                           "tcp_keep_alive_interval",
                                           "tcp_keep_alive_count",
                                           "domain_strategy",
                                           "routing_domain_strategy",
                                           "happy_eyeballs_delay_ms",
                                           "reuse_addr",
                                           "udp_fragment",
                                           "tcp_concurrent",
                                           "ipv6",
                                           "tcp_congestion",
                                           "tcp_user_timeout_ms",
                                           "tcp_max_seg"};

const std::vector<std::string> kGeoKeys = {"geo_auto_update", "geo_update_interval", "geox_url"};
const std::vector<std::string> kProviderKeys = {"proxy_providers", "rule_providers"};
// Dropped silently by Sanitize, since the helper writes this key itself.
const std::string kHelperOwnedKey = "tun";

const char* const kSecondControlPlane = "控制面只留小助手自己开的那一口,不许再开第二个入口";
// Each pair holds a forbidden top-level key and the reason text put in its note. These keys are
// also added to canonicalOf's table, so a folded spelling such as "Allow-LAN" is reported as a
// variant of "allow_lan".
const std::vector<std::pair<std::string, std::string>> kForbidden = {
    {"listen", "小助手不接受业务配置指定的本地代理监听口(需要本地口时由小助手自己在回环上开)"},
    {"inbounds", "小助手不允许特权内核开协议服务端入站(需要本地口时由小助手自己在回环上开)"},
    {"authentication", "本地入站已被整个禁掉,这项认证配置无处可用"},
    {"allow_lan", "小助手不允许把内核的监听口开到局域网上"},
    {"bind_address", "小助手不允许指定入站监听地址(只有本机回环的控制面一口)"},
    {"tunnels", "小助手不允许特权内核开静态端口转发监听"},
    {"geo_dir", "geo 目录由小助手钉死在受控目录里,不接受业务配置指定的路径"},
    {"log_file", "内核日志路径由小助手决定"},
    {"state_path", "手选节点的持久化路径由小助手决定"},
    {"tun_mtu", "TUN 的 MTU 由小助手决定"},
    {"tun_icmp_forward", "TUN 的 ICMP 转发随 tun 段由小助手决定(导入配置里的偏好不带进特权内核)"},
    {"tun_import", "导入配置里的 TUN 设置记录随 tun 段由小助手决定(不带进特权内核)"},
    {"auto_detect_interface", "必须恒为 true(auto_route=true 而它为 false 时内核直接拒绝启动)"},
    {"external_controller", "控制面监听地址由小助手决定"},
    {"secret", "控制面 secret 由小助手决定"},
    {"external_controller_tls", kSecondControlPlane},
    {"external_controller_cert", kSecondControlPlane},
    {"external_controller_key", kSecondControlPlane},
    {"external_controller_unix", kSecondControlPlane},
    {"external_controller_pipe", kSecondControlPlane},
    {"pprof", "pprof 会把内核内部状态暴露给同机进程,恒为关"},
    {"netns", "netns 只在 Linux 上有意义,桌面小助手拉起的内核配了会让每一次拨号都直接失败"},
};

// Nested keys of "dns", in byte order.
const std::vector<std::pair<std::string, std::string>> kDnsNestedDrops = {
    {"cache_state_path",
     "DNS 缓存的持久化路径由小助手决定(跟随注入的 fake_ip_state_path / "
     "state_path),不接受业务配置指定的落盘路径"},
    {"fake_ip_state_path",
     "fake-ip 池的持久化路径由小助手决定(跟随 state_path),不接受业务配置指定的落盘路径"},
};

// Reason texts used in notes by the nested-key passes below.
const char* const kHostsServerReason =
    "hosts server 的 hosts 文件相对特权内核的工作目录读取,特权小助手不替业务配置读取本地文件,已摘掉(只用 "
    "predefined / 系统 hosts)";
const char* const kHostsOtherReason =
    "preferred_by 引用的 hosts 文件相对特权内核的工作目录读取,特权小助手不替业务配置读取本地文件,已摘掉";
const char* const kXDriveReason =
    "XDRIVE 只放行 service=template;service=local 会让特权内核在业务配置指定的目录里建目录、写入和删除文件";
const char* const kInitialPathReason =
    "特权小助手不替业务配置读取本地文件(initial_path 相对的是特权内核的工作目录),已改为首启直接拉取";

bool contains(const std::vector<std::string>& list, const std::string& key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// Exact match only. The returned pointer refers into the static table and stays valid for the
// program's lifetime.
const std::string* forbiddenReason(const std::string& key) {
  for (const auto& [k, reason] : kForbidden) {
    if (k == key) return &reason;
  }
  return nullptr;
}

// The canonical key that `key` is a variant of, searched in the tables' order, or empty.
std::string canonicalOf(const std::string& key) {
  // Built once, in the order allowed, geo, provider, tun, forbidden; the first folded match wins.
  // Sanitize calls this only after all exact matches have failed. So a non-empty result always
  // means `key` is a variant spelling, e.g. "DNS" folds like "dns" and returns "dns".
  static const std::vector<std::pair<std::string, std::string>> folded = [] {
    std::vector<std::pair<std::string, std::string>> v;
    for (const auto& k : kAllowed) v.emplace_back(FoldKey(k), k);
    for (const auto& k : kGeoKeys) v.emplace_back(FoldKey(k), k);
    for (const auto& k : kProviderKeys) v.emplace_back(FoldKey(k), k);
    v.emplace_back(FoldKey(kHelperOwnedKey), kHelperOwnedKey);
    for (const auto& [k, reason] : kForbidden) v.emplace_back(FoldKey(k), k);
    return v;
  }();
  const auto f = FoldKey(key);
  for (const auto& [fk, k] : folded) {
    if (fk == f) return k;
  }
  return {};
}

// Also true when key equals canonical exactly.
bool isVariantOf(const std::string& key, std::string_view canonical) {
  return FoldKey(key) == FoldKey(canonical);
}

std::string defaultJoin(const std::string& dir, const std::string& name) {
  // lexically_normal collapses "." and duplicate separators. For example, dir "/a/b/" and name
  // "x.cache" give "/a/b/x.cache".
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

json dropNested(const std::string& key, const json& value, Notes& notes) {
  // Only an object under "dns" is touched; every other value is returned as a copy.
  if (key != "dns" || !value.is_object()) return value;
  json copy = value;
  for (const auto& [nested, reason] : kDnsNestedDrops) {
    // foldedKeys returns a separate vector, so erasing from copy while looping is allowed. The
    // exact key gets a plain note. A variant is quoted and named with the key the engine parses it
    // as.
    for (const auto& variant : foldedKeys(copy, nested)) {
      copy.erase(variant);
      if (variant == nested) {
        notes.push_back("业务配置里的 " + key + "." + nested + " 已被丢弃:" + reason);
      } else {
        notes.push_back("业务配置里的 " + key + "." + Quote(variant) + "(内核按 " + nested +
                        " 解析)已被丢弃:" + reason);
      }
    }
  }
  return copy;
}

// Needs at least one "service" variant, and every variant must be exactly the string "template". A
// block without "service", or with {"service":"template","Service":"local"}, returns false and is
// dropped by the caller.
bool xdriveTemplateOnly(const json& block) {
  const auto services = foldedKeys(block, "service");
  if (services.empty()) return false;
  return std::all_of(services.begin(), services.end(), [&](const std::string& k) {
    const auto& v = block.at(k);
    return v.is_string() && v.get_ref<const std::string&>() == "template";
  });
}

// Walks the whole tree and matches xdrive by folded key at any depth. Each dropped block produces
// a note with its dotted path. Arrays are rebuilt element by element with "[i]" appended to the
// path.
json dropUnsafeXDrive(const json& value, const std::string& path, Notes& notes) {
  if (value.is_object()) {
    json copy = json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (isVariantOf(it.key(), "xdrive")) {
        if (it.value().is_object() && xdriveTemplateOnly(it.value())) {
          copy[it.key()] = it.value();
        } else {
          notes.push_back("业务配置里的 " + path + "." + it.key() + " 已被丢弃:" + kXDriveReason);
        }
        continue;
      }
      copy[it.key()] = dropUnsafeXDrive(it.value(), path + "." + it.key(), notes);
    }
    return copy;
  }
  if (value.is_array()) {
    json copy = json::array();
    for (size_t i = 0; i < value.size(); ++i) {
      copy.push_back(dropUnsafeXDrive(value[i], path + "[" + std::to_string(i) + "]", notes));
    }
    return copy;
  }
  return value;
}

// Removes every hosts_files variant at every depth. topDns is true only for the dns object itself.
// serverEntry is true only for elements of a servers array directly under it.
json dropDNSHostsFiles(const json& value, const std::string& path, bool serverEntry, bool topDns,
                       Notes& notes) {
  if (value.is_object()) {
    json copy = value;
    const auto removed = foldedKeys(copy, "hosts_files");
    for (const auto& k : removed) copy.erase(k);
    if (!removed.empty()) {
      const char* reason = kHostsOtherReason;
      if (serverEntry) {
        reason = kHostsServerReason;
        const auto addresses = foldedKeys(copy, "address");
        const bool noAddress = std::all_of(addresses.begin(), addresses.end(), [&](const std::string& k) {
          const auto& v = copy.at(k);
          return v.is_string() && TrimSpace(v.get_ref<const std::string&>()).empty();
        });
        if (noAddress) {
          for (const auto& k : addresses) copy.erase(k);
          copy["address"] = "hosts";
        }
      }
      // One note per object, listing every removed variant joined with "/".
      notes.push_back("业务配置里的 " + path + "." + Join(removed, "/") + " 已被丢弃:" + reason);
    }
    // Recursion runs over copy after the removal, so the keys just erased are not visited.
    for (auto it = copy.begin(); it != copy.end(); ++it) {
      const auto childPath = path + "." + it.key();
      // Only the servers array of the top dns object marks its elements as server entries. Deeper
      // servers arrays are walked as ordinary values.
      if (topDns && isVariantOf(it.key(), "servers") && it.value().is_array()) {
        auto& list = it.value();
        for (size_t i = 0; i < list.size(); ++i) {
          list[i] = dropDNSHostsFiles(list[i], childPath + "[" + std::to_string(i) + "]", true, false, notes);
        }
        continue;
      }
      it.value() = dropDNSHostsFiles(it.value(), childPath, false, false, notes);
    }
    return copy;
  }
  if (value.is_array()) {
    json copy = value;
    for (size_t i = 0; i < copy.size(); ++i) {
      copy[i] = dropDNSHostsFiles(copy[i], path + "[" + std::to_string(i) + "]", false, false, notes);
    }
    return copy;
  }
  return value;
}

// One provider object, named `name` in notes and in its cache file name.
json rewriteProvider(const std::string& key, const json& provider, const std::string& name,
                     const std::string& providerDir, const PathJoin& join, Notes& notes) {
  // Every initial_path variant is removed, and each one gets its own note.
  json copy = provider;
  for (const auto& variant : foldedKeys(copy, "initial_path")) {
    copy.erase(variant);
    notes.push_back(key + "[" + name + "] 的 " + variant + " 已被丢弃:" + kInitialPathReason);
  }
  json path;
  // The last byte-sorted path variant supplies the value, and all variants are removed.
  if (const auto paths = foldedKeys(copy, "path"); !paths.empty()) {
    path = copy.at(paths.back());
    for (const auto& k : paths) copy.erase(k);
  }
  // Only a non-blank string path is replaced by the forced cache path. A blank or non-string path
  // is removed without a note.
  if (path.is_string() && !TrimSpace(path.get_ref<const std::string&>()).empty()) {
    // Without a provider directory, the path stays removed and nothing replaces it.
    if (!providerDir.empty()) {
      const auto forced = ProviderCachePath(providerDir, name, join);
      copy["path"] = forced;
      notes.push_back(key + "[" + name + "] 的 path 已被强制改写成 " + forced +
                      " —— 小助手不允许特权内核往业务配置指定的路径写文件、也不替它读业务配置指定的文件");
    } else {
      notes.push_back(key + "[" + name +
                      "] 的 path 已被去掉(小助手手里还没有受控的 provider 目录):URL 型 provider "
                      "照常工作,只是不落盘缓存");
    }
  }
  return copy;
}

// A blank or non-string name is replaced by "#" and the position. For example, the third unnamed
// provider becomes "#2".
std::string nonBlankOr(const json& name, size_t index) {
  if (name.is_string() && !TrimSpace(name.get_ref<const std::string&>()).empty()) return name.get<std::string>();
  std::string numbered = "#";
  numbered += std::to_string(index);
  return numbered;
}

json rewriteProviderPaths(const std::string& key, const json& value, const std::string& providerDir,
                          const PathJoin& join, Notes& notes) {
  // Providers given as a map of name to provider reach the engine too: their paths are forced
  // the same way, each named by its key.
  if (value.is_object()) {
    // i counts positions in the object's sorted key order. Non-object members pass through
    // unchanged.
    json out = json::object();
    size_t i = 0;
    for (auto it = value.begin(); it != value.end(); ++it, ++i) {
      out[it.key()] = it.value().is_object()
                          ? rewriteProvider(key, it.value(), nonBlankOr(it.key(), i), providerDir, join, notes)
                          : it.value();
    }
    return out;
  }
  if (!value.is_array()) return value;
  json out = json::array();
  for (size_t i = 0; i < value.size(); ++i) {
    const auto& element = value[i];
    if (!element.is_object()) {
      out.push_back(element);
      continue;
    }
    json name;
    // The name comes from the last byte-sorted "name" variant. A provider without one is named by
    // its position.
    if (const auto names = foldedKeys(element, "name"); !names.empty()) name = element.at(names.back());
    out.push_back(rewriteProvider(key, element, nonBlankOr(name, i), providerDir, join, notes));
  }
  return out;
}

}  // namespace

const std::vector<std::string>& allowedTopLevelKeys() {
  return kAllowed;
}

SanitizeResult Sanitize(const json& config, const std::string& providerDir, const std::string& geoDir,
                        const PathJoin& join) {
  // A non-object config gives an empty object and no notes.
  SanitizeResult result{json::object(), {}};
  if (!config.is_object()) return result;
  auto& out = result.config;
  auto& notes = result.notes;
  std::vector<std::string> unknown;
  for (auto it = config.begin(); it != config.end(); ++it) {
    const auto& key = it.key();
    const auto& value = it.value();
    // Exact matches are checked before canonicalOf, so "dns" takes the whitelist branch and only
    // "DNS" and similar spellings reach the variant branch.
    if (contains(kProviderKeys, key)) {
      // Paths are rewritten first; xdrive filtering then runs on the rewritten value.
      auto v = rewriteProviderPaths(key, value, providerDir, join, notes);
      out[key] = dropUnsafeXDrive(v, key, notes);
    } else if (contains(kGeoKeys, key)) {
      if (!geoDir.empty()) {
        out[key] = value;
      } else {
        notes.push_back("业务配置里的 " + key +
                        " 已被丢弃:小助手手里没有受控的 geo 目录,不能让内核按业务配置给的地址往磁盘下载文件");
      }
    } else if (contains(kAllowed, key)) {
      auto v = dropNested(key, value, notes);
      v = dropUnsafeXDrive(v, key, notes);
      // dns goes through three passes: nested path keys, xdrive blocks, then hosts files.
      if (key == "dns") v = dropDNSHostsFiles(v, "dns", false, true, notes);
      out[key] = std::move(v);
    } else if (key == kHelperOwnedKey) {
      // the helper writes its own
    } else if (const auto* reason = forbiddenReason(key)) {
      notes.push_back("业务配置里的 " + key + " 已被丢弃:" + *reason);
    } else if (auto canonical = canonicalOf(key); !canonical.empty()) {
      notes.push_back("业务配置里的 " + Quote(key) + " 已被丢弃:它是 " + canonical +
                      " 的非规范写法(大小写/分隔符/Unicode 折叠不同),特权小助手只认规范键名");
    } else {
      unknown.push_back(key);
    }
  }
  // All unknown keys go into a single note, in the config's sorted key order.
  if (!unknown.empty()) {
    notes.push_back("业务配置里这些字段小助手不认识,已【整个丢弃】(白名单之外一律不下发给特权内核):" +
                    Join(unknown, "、"));
  }
  // An input "geo_dir" is forbidden and already dropped, so only the helper's own directory is
  // written here.
  if (!geoDir.empty()) out["geo_dir"] = geoDir;
  return result;
}

void SetControlled(json& object, std::string_view key, json value) {
  if (!object.is_object()) return;
  // The exact spelling is erased too, so afterwards the key exists once, in its canonical form.
  // Nothing happens if object is not an object.
  for (const auto& k : foldedKeys(object, key)) object.erase(k);
  object[std::string(key)] = std::move(value);
}

std::string ProviderCachePath(const std::string& providerDir, const std::string& name, const PathJoin& join) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(name.data(), name.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Only the first 16 bytes of the 32-byte SHA-256 digest are used, giving 32 lowercase hex
  // digits. The same name therefore always maps to the same file.
  for (unsigned i = 0; i < 16; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  const auto file = hex + ".cache";
  // A caller-supplied join takes precedence over defaultJoin.
  return join ? join(providerDir, file) : defaultJoin(providerDir, file);
}

}  // namespace movaro::helper::helpercfg
