/*
 * Turns a configuration text, JSON or YAML, into an answer holding an outbounds list and a
 * warnings list. parseDocument chooses the format, importProxies converts each proxies entry
 * through fromProxyEntry into outbound form, and importOutbounds checks entries already in that
 * form. A conversion failure throws Skip, which importProxies catches to keep the raw entry and
 * add a warning. Provider sections are copied through unchanged.
 */
#include "config_import.h"

#include <array>
#include <optional>
#include <stdexcept>

#include "share_links.h"
#include "text_util.h"
#include "user_error.h"
#include "yaml_json.h"

namespace movaro::standin {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Any of these three spellings makes a document count as a configuration even without nodes, and
// each one present is copied to the answer.
constexpr std::array kProviderKeys = {"proxy_providers", "proxy-providers", "providers"};
// Known proxy kinds that this engine does not run.
constexpr std::array kOutOfScope = {"ssr", "snell", "hysteria", "mieru", "anytls", "ssh", "juicity", "shadowtls"};
// Outbounds that are no nodes.
constexpr std::array kNonNodes = {"direct", "block", "dns", "selector", "urltest"};

template <size_t N>
bool oneOf(std::string_view word, const std::array<const char*, N>& list) {
  for (const char* item : list) {
    if (word == item) return true;
  }
  return false;
}

// Carries the warning code next to the reason, which what() returns and the warning uses as its
// message.
struct Skip : std::runtime_error {
  Skip(std::string code, const std::string& reason) : std::runtime_error(reason), code(std::move(code)) {}
  std::string code;
};

// Every decode failure shares this one warning code; only the reason differs.
[[noreturn]] void decodeFailed(const std::string& reason) { throw Skip("import.node.decode_failed", reason); }

// Integers count as text in their decimal form, so password: 1234 reads as "1234"; floats,
// booleans, null and containers count as absent.
std::optional<std::string> text(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  return std::nullopt;
}

std::string textOr(const json& object, const char* key, const std::string& fallback = {}) {
  return text(object, key).value_or(fallback);
}

// The value must be present, text and not blank after trimming, or the entry fails as missing this
// key; the untrimmed value is returned.
std::string required(const json& object, const char* key) {
  const auto value = text(object, key);
  if (!value || trim(*value).empty()) decodeFailed(std::string("缺少 ") + key);
  return *value;
}

// Only a real boolean true counts; the string "true" does not.
bool flag(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Accepts an integer from 1 to 65535 or a string that parsePort accepts; 0, 70000 or 8.5 fail as
// an invalid port.
int portOf(const json& object) {
  const auto it = object.find("port");
  if (it == object.end()) decodeFailed("缺少 port");
  std::optional<int> port;
  if (it->is_number_integer()) {
    const auto value = it->get<long long>();
    if (value >= 1 && value <= 65535) port = static_cast<int>(value);
  } else if (it->is_string()) {
    port = parsePort(it->get<std::string>());
  }
  if (!port) decodeFailed("port 无效");
  return *port;
}

// ordered_json keeps insertion order, so type, name, server and server_port lead every converted
// outbound.
ordered_json base(const char* type, const std::string& name, const json& proxy) {
  ordered_json out;
  out["type"] = type;
  out["name"] = name;
  out["server"] = required(proxy, "server");
  out["server_port"] = portOf(proxy);
  return out;
}

// A string is split on commas, trimmed, and empty pieces dropped, so "h2, ,http/1.1" gives
// ["h2","http/1.1"]; an array keeps only its string items, untrimmed; anything else gives [].
ordered_json stringList(const json& value) {
  ordered_json list = ordered_json::array();
  if (value.is_string()) {
    for (const std::string& item : splitOn(value.get<std::string>(), ',')) {
      if (!trim(item).empty()) list.push_back(std::string(trim(item)));
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (item.is_string()) list.push_back(item.get<std::string>());
    }
  }
  return list;
}

// servername wins over sni, and with neither the server address is the server name. When
// reality-opts is an object its public-key is required, while short-id defaults to "".
std::optional<ordered_json> tlsOf(const json& proxy, bool on, const std::string& server) {
  if (!on) return std::nullopt;
  ordered_json tls{{"enabled", true}};
  std::string sni = textOr(proxy, "servername", textOr(proxy, "sni"));
  tls["server_name"] = sni.empty() ? server : sni;
  if (flag(proxy, "skip-cert-verify")) tls["insecure"] = true;
  if (proxy.contains("alpn")) tls["alpn"] = stringList(proxy["alpn"]);
  if (auto fp = text(proxy, "client-fingerprint")) tls["utls"] = {{"enabled", true}, {"fingerprint", *fp}};
  if (const auto reality = proxy.find("reality-opts"); reality != proxy.end() && reality->is_object()) {
    const std::string key = required(*reality, "public-key");
    tls["reality"] = {{"enabled", true}, {"public_key", key}, {"short_id", textOr(*reality, "short-id")}};
  }
  return tls;
}

// Returns a static empty object when the key is absent or not an object, so callers can look
// inside without checks.
const json& optsOf(const json& proxy, const char* key) {
  static const json empty = json::object();
  const auto it = proxy.find(key);
  return it != proxy.end() && it->is_object() ? *it : empty;
}

// The network defaults to tcp and is lowercased; tcp needs no transport block, and any name not
// handled below fails the entry.
std::optional<ordered_json> transportOf(const json& proxy) {
  const std::string network = toLower(textOr(proxy, "network", "tcp"));
  if (network == "tcp") return std::nullopt;
  ordered_json t;
  if (network == "ws") {
    const json& ws = optsOf(proxy, "ws-opts");
    t["type"] = "ws";
    t["path"] = textOr(ws, "path", "/");
    if (const auto headers = ws.find("headers"); headers != ws.end() && headers->is_object()) {
      ordered_json h = ordered_json::object();
      for (const auto& [k, v] : headers->items()) {
        if (v.is_string()) h[k] = v;
      }
      if (!h.empty()) t["headers"] = h;
    }
  } else if (network == "grpc") {
    t["type"] = "grpc";
    t["service_name"] = textOr(optsOf(proxy, "grpc-opts"), "grpc-service-name");
  } else if (network == "h2" || network == "http") {
    // h2 and http both become type http, each reading its own options key; an array path keeps its
    // first item when that is a string.
    const json& h2 = optsOf(proxy, network == "h2" ? "h2-opts" : "http-opts");
    t["type"] = "http";
    if (h2.contains("host")) t["host"] = stringList(h2["host"]);
    if (const auto path = h2.find("path"); path != h2.end()) {
      if (path->is_string()) t["path"] = *path;
      if (path->is_array() && !path->empty() && path->front().is_string()) t["path"] = path->front();
    }
  } else if (network == "httpupgrade") {
    const json& opts = optsOf(proxy, "http-upgrade-opts");
    t["type"] = "httpupgrade";
    t["path"] = textOr(opts, "path", "/");
    if (auto host = text(opts, "host")) t["host"] = *host;
  } else {
    decodeFailed("不支持的传输方式 " + network);
  }
  return t;
}

// The server is read from out, so base must already have filled it.
void addTransportAndTls(ordered_json& out, const json& proxy, bool tlsOn) {
  if (auto t = transportOf(proxy)) out["transport"] = *t;
  if (auto tls = tlsOf(proxy, tlsOn, out["server"].get<std::string>())) out["tls"] = *tls;
}

ordered_json fromProxyEntry(const json& proxy, const std::string& name) {
  const std::string type = toLower(textOr(proxy, "type"));
  if (type.empty()) decodeFailed("缺少 type");
  if (type == "ss") {
    ordered_json out = base("shadowsocks", name, proxy);
    const std::string method = toLower(required(proxy, "cipher"));
    if (!isKnownShadowsocksMethod(method)) decodeFailed("不支持的加密方式 " + method);
    const std::string password = textOr(proxy, "password");
    if (const std::string why = checkShadowsocksPassword(method, password); !why.empty()) decodeFailed(why);
    out["method"] = method;
    out["password"] = password;
    if (auto plugin = text(proxy, "plugin")) {
      // "obfs" is taken as obfs-local; only obfs-local and v2ray-plugin pass.
      std::string pluginName = *plugin == "obfs" ? "obfs-local" : *plugin;
      if (pluginName != "obfs-local" && pluginName != "v2ray-plugin") decodeFailed("不支持的插件 " + *plugin);
      std::string opts;
      for (const auto& [k, v] : optsOf(proxy, "plugin-opts").items()) {
        // For obfs-local, mode is renamed obfs and host is renamed obfs-host; other keys keep
        // their names.
        std::string key = k == "mode" && pluginName == "obfs-local" ? "obfs" : k == "host" && pluginName == "obfs-local" ? "obfs-host" : k;
        // Options are joined with ";", in the key order of json, which is sorted: {mode: http,
        // host: a.com} gives "obfs-host=a.com;obfs=http". A true boolean adds the bare key, false
        // is dropped, and non-text values are written as JSON.
        std::string value = v.is_string() ? v.get<std::string>() : v.dump();
        if (v.is_boolean()) {
          if (!v.get<bool>()) continue;
          opts += (opts.empty() ? "" : ";") + key;
          continue;
        }
        opts += (opts.empty() ? "" : ";") + key + "=" + value;
      }
      out["plugin"] = pluginName;
      out["plugin_opts"] = opts;
    }
    return out;
  }
  if (type == "vmess") {
    ordered_json out = base("vmess", name, proxy);
    out["uuid"] = required(proxy, "uuid");
    const auto aid = proxy.find("alterId");
    // alter_id is taken only from an integer; anything else gives 0.
    out["alter_id"] = aid != proxy.end() && aid->is_number_integer() ? aid->get<long long>() : 0;
    out["security"] = toLower(textOr(proxy, "cipher", "auto"));
    addTransportAndTls(out, proxy, flag(proxy, "tls"));
    return out;
  }
  if (type == "vless") {
    ordered_json out = base("vless", name, proxy);
    out["uuid"] = required(proxy, "uuid");
    if (auto flow = text(proxy, "flow"); flow && !flow->empty()) out["flow"] = *flow;
    // A reality-opts key turns TLS on even when tls is not set.
    addTransportAndTls(out, proxy, flag(proxy, "tls") || proxy.contains("reality-opts"));
    return out;
  }
  if (type == "trojan") {
    ordered_json out = base("trojan", name, proxy);
    out["password"] = required(proxy, "password");
    // Trojan always gets a TLS block.
    addTransportAndTls(out, proxy, true);
    return out;
  }
  if (type == "hysteria2" || type == "hy2") {
    ordered_json out = base("hysteria2", name, proxy);
    out["password"] = required(proxy, "password");
    if (auto obfs = text(proxy, "obfs"); obfs && !obfs->empty()) {
      if (toLower(*obfs) != "salamander") decodeFailed("不支持的混淆 " + *obfs);
      out["obfs"] = {{"type", "salamander"}, {"password", required(proxy, "obfs-password")}};
    }
    // TLS is always on here, so the dereference cannot be empty; without a given alpn it defaults
    // to ["h3"].
    ordered_json tls = *tlsOf(proxy, true, out["server"].get<std::string>());
    if (!tls.contains("alpn")) tls["alpn"] = {"h3"};
    out["tls"] = tls;
    return out;
  }
  if (type == "tuic") {
    ordered_json out = base("tuic", name, proxy);
    out["uuid"] = required(proxy, "uuid");
    // Unlike the other protocols, a missing password is allowed here and becomes "".
    out["password"] = textOr(proxy, "password");
    if (auto cc = text(proxy, "congestion-controller")) out["congestion_control"] = toLower(*cc);
    if (auto mode = text(proxy, "udp-relay-mode")) out["udp_relay_mode"] = toLower(*mode);
    out["tls"] = *tlsOf(proxy, true, out["server"].get<std::string>());
    return out;
  }
  if (type == "socks5" || type == "socks") {
    ordered_json out = base("socks", name, proxy);
    // The version is always "5", whether the type was written socks or socks5.
    out["version"] = "5";
    if (auto user = text(proxy, "username")) out["username"] = *user;
    if (auto password = text(proxy, "password")) out["password"] = *password;
    if (auto tls = tlsOf(proxy, flag(proxy, "tls"), out["server"].get<std::string>())) out["tls"] = *tls;
    return out;
  }
  if (type == "http") {
    ordered_json out = base("http", name, proxy);
    if (auto user = text(proxy, "username")) out["username"] = *user;
    if (auto password = text(proxy, "password")) out["password"] = *password;
    if (auto tls = tlsOf(proxy, flag(proxy, "tls"), out["server"].get<std::string>())) out["tls"] = *tls;
    return out;
  }
  if (type == "wireguard") {
    ordered_json out = base("wireguard", name, proxy);
    const std::string privateKey = required(proxy, "private-key");
    const std::string publicKey = required(proxy, "public-key");
    // Both keys must decode from Base64 to exactly 32 bytes.
    for (const std::string* key : {&privateKey, &publicKey}) {
      const auto bytes = base64Decode(*key);
      if (!bytes || bytes->size() != 32) decodeFailed("WireGuard 密钥不是 32 字节的 Base64");
    }
    out["private_key"] = privateKey;
    out["peer_public_key"] = publicKey;
    ordered_json local = ordered_json::array();
    // A bare address gets a single-host prefix, /32 or /128; at least one of ip and ipv6 must be
    // present.
    if (auto ip = text(proxy, "ip")) local.push_back(ip->find('/') == std::string::npos ? *ip + "/32" : *ip);
    if (auto ip6 = text(proxy, "ipv6")) local.push_back(ip6->find('/') == std::string::npos ? *ip6 + "/128" : *ip6);
    if (local.empty()) decodeFailed("缺少 ip");
    out["local_address"] = local;
    if (auto psk = text(proxy, "pre-shared-key")) out["pre_shared_key"] = *psk;
    if (const auto mtu = proxy.find("mtu"); mtu != proxy.end() && mtu->is_number_integer()) out["mtu"] = *mtu;
    if (const auto reserved = proxy.find("reserved"); reserved != proxy.end() && reserved->is_array()) {
      out["reserved"] = *reserved;
    }
    return out;
  }
  if (type == "direct") return ordered_json{{"type", "direct"}, {"name", name}};
  // reject maps to the block outbound type.
  if (type == "reject") return ordered_json{{"type", "block"}, {"name", name}};
  if (type == "dns") return ordered_json{{"type", "dns"}, {"name", name}};
  // Known kinds this engine does not run and unknown kinds get different codes, so the warning can
  // tell them apart.
  if (oneOf(type, kOutOfScope)) throw Skip("import.node.type_out_of_scope", "这个内核不支持 " + type + " 协议");
  throw Skip("import.node.type_unsupported", "未知的协议类型 " + type);
}

// Every warning built here marks the entry as skipped, with severity warning; path names the
// section and the entry.
ordered_json warning(const std::string& code, const std::string& path, const std::string& message,
                     const std::string& source) {
  ordered_json w;
  w["code"] = code;
  w["path"] = path;
  w["severity"] = "warning";
  w["behavior"] = "skipped";
  w["message"] = message;
  w["source"] = source;
  return w;
}

// name is tried before tag, and a blank value counts as absent.
std::string nameOf(const json& object) {
  for (const char* key : {"name", "tag"}) {
    if (auto value = text(object, key); value && !trim(*value).empty()) return *value;
  }
  return {};
}

void importProxies(const json& proxies, ordered_json& outbounds, ordered_json& warnings) {
  for (const auto& proxy : proxies) {
    // Entries that are no object or have no name give a warning and nothing in the output.
    if (!proxy.is_object()) {
      warnings.push_back(warning("import.node.decode_failed", "proxies/", "代理条目不是对象", "proxies"));
      continue;
    }
    const std::string name = nameOf(proxy);
    if (name.empty()) {
      warnings.push_back(warning("import.node.decode_failed", "proxies/", "代理条目缺少 name", "proxies"));
      continue;
    }
    try {
      outbounds.push_back(fromProxyEntry(proxy, name));
    } catch (const Skip& skip) {
      // Kept as given: App leaves out what the warnings name.
      outbounds.push_back(ordered_json(proxy));
      warnings.push_back(warning(skip.code, "proxies/" + name, skip.what(), "proxies"));
    }
  }
}

// Unlike importProxies, an entry of an unsupported type is dropped, not kept, when it is warned
// about.
void importOutbounds(const json& list, ordered_json& outbounds, ordered_json& warnings) {
  for (const auto& item : list) {
    if (!item.is_object()) {
      warnings.push_back(warning("import.node.decode_failed", "outbounds/", "出站条目不是对象", "outbounds"));
      continue;
    }
    const std::string name = nameOf(item);
    const std::string type = textOr(item, "type");
    const std::string path = "outbounds/" + name;
    if (name.empty()) {
      warnings.push_back(warning("import.node.decode_failed", "outbounds/", "出站条目缺少 name", "outbounds"));
      continue;
    }
    ordered_json out = ordered_json(item);
    // tag is removed and its value, or name if present, is stored as name.
    out.erase("tag");
    out["name"] = name;
    // Non-node outbounds pass without the server and port checks.
    if (oneOf(type, kNonNodes)) {
      outbounds.push_back(out);
      continue;
    }
    if (!isSupportedNodeType(type)) {
      warnings.push_back(warning("import.node.type_unsupported", path, "未知的出站类型 " + type, "outbounds"));
      continue;
    }
    // port is renamed only when server_port is absent; when both are present, port stays in place.
    if (!out.contains("server_port") && out.contains("port")) {
      out["server_port"] = out["port"];
      out.erase("port");
    }
    const auto server = out.find("server");
    const auto port = out.find("server_port");
    const bool serverOk = server != out.end() && server->is_string() && !trim(server->get<std::string>()).empty();
    // Here the port must be an integer from 1 to 65535; a string port fails.
    const bool portOk = port != out.end() && port->is_number_integer() && *port >= 1 && *port <= 65535;
    if (!serverOk || !portOk) {
      warnings.push_back(warning("import.node.decode_failed", path, "缺少服务器地址或端口", "outbounds"));
      continue;
    }
    outbounds.push_back(out);
  }
}

// Blanks are trimmed, a UTF-8 byte-order mark is stripped, and the text is trimmed again; a
// leading brace or bracket means JSON, anything else is read as YAML.
json parseDocument(const std::string& input) {
  std::string_view body = trim(input);
  if (startsWith(body, "\xEF\xBB\xBF")) body = trim(body.substr(3));
  if (body.empty()) throw UserError("配置内容是空的");
  if (body.front() == '{' || body.front() == '[') {
    // Nesting depth is checked before parsing, so a too-deep text fails with this message rather
    // than in the parser.
    if (jsonNestsTooDeep(body)) throw UserError("配置嵌套太深（超过 " + std::to_string(kMaxNesting) + " 层）");
    try {
      return json::parse(body);
    } catch (const json::parse_error& error) {
      // error.byte reports the offset within the trimmed body, not within the original input.
      throw UserError("配置不是有效的 JSON（第 " + std::to_string(error.byte) + " 字节附近）");
    } catch (const json::exception&) {
      // A number beyond the range of a double, such as 1e999.
      throw UserError("配置不是有效的 JSON（数值超出范围）");
    }
  }
  return yamlToJson(std::string(body));
}

}  // namespace

ordered_json importConfig(const std::string& input) {
  const json document = parseDocument(input);
  // A top-level array, though valid JSON, is refused here.
  if (!document.is_object()) throw UserError("配置的顶层不是对象");

  ordered_json outbounds = ordered_json::array();
  ordered_json warnings = ordered_json::array();
  const auto proxies = document.find("proxies");
  const auto list = document.find("outbounds");
  // A proxies or outbounds key that is not an array counts as absent.
  const bool hasProxies = proxies != document.end() && proxies->is_array();
  const bool hasOutbounds = list != document.end() && list->is_array();
  bool hasProviders = false;
  for (const char* key : kProviderKeys) {
    if (document.contains(key)) hasProviders = true;
  }
  // Provider keys count when present with any value, so a document that has only providers yields
  // an empty outbounds list.
  if (!hasProxies && !hasOutbounds && !hasProviders) {
    throw UserError("配置里没有 proxies 或 outbounds，不是完整的配置");
  }
  // Proxies are converted before outbounds, so their entries come first in the output list.
  if (hasProxies) importProxies(*proxies, outbounds, warnings);
  if (hasOutbounds) importOutbounds(*list, outbounds, warnings);

  ordered_json config;
  config["outbounds"] = outbounds;
  // Each provider spelling present is copied as given, so two spellings give two keys.
  for (const char* key : kProviderKeys) {
    if (const auto it = document.find(key); it != document.end()) config[key] = ordered_json(*it);
  }
  ordered_json answer;
  answer["config"] = config;
  answer["warnings"] = warnings;
  return answer;
}

}  // namespace movaro::standin
