/*
 * Turns one share link, or one SIP008 server object, into an outbound JSON object or an error
 * text. parseShareLink trims the link, lowercases the scheme before "://" and dispatches on it: ss
 * and vmess read the raw text themselves because their bodies may be Base64, while every other
 * scheme first goes through LinkUrl::parse. Each per-protocol parser validates through small
 * require* helpers that throw Reject, and the two public entry points catch Reject and put context
 * in front of its reason. Shared helpers build the common fields, the TLS block and the transport
 * block.
 */
#include "share_links.h"

#include <array>
#include <stdexcept>

#include "link_url.h"
#include "text_util.h"

namespace movaro::standin {

using nlohmann::ordered_json;

namespace {

// Carries only a user-facing reason; every validation failure in this file throws it, and
// parseShareLink and parseSip008Server catch it and prefix context.
struct Reject : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Matched exactly by isKnownShadowsocksMethod, so callers trim and lowercase the method before
// looking it up.
constexpr std::array kShadowsocksMethods = {
    "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
    "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
    "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb",
    "chacha20-ietf", "xchacha20", "rc4-md5", "none"};

// The nine type strings the parsers in this file emit, checked by isSupportedNodeType.
constexpr std::array kNodeTypes = {"shadowsocks", "vmess", "vless", "trojan", "hysteria2",
                                   "tuic", "socks", "http", "wireguard"};

// When percentDecode yields nothing, the whole link is rejected instead of raw text being passed
// on.
std::string decoded(std::string_view raw) {
  auto text = percentDecode(raw);
  if (!text) throw Reject("百分号编码有误");
  return *text;
}

// The link's own name: its fragment, decoded, with "+" read as a blank.
std::string fragmentName(const LinkUrl& url) {
  if (!url.fragment) return {};
  const std::string raw = *url.fragment;
  auto name = percentDecode(raw, true);
  // If decoding fails or gives invalid UTF-8, the raw fragment is kept with only '+' turned into
  // blanks, so the name is not lost; e.g. raw "A+B" becomes "A B" on this path.
  if (!name || !isValidUtf8(*name)) {
    std::string kept = raw;
    for (char& c : kept) {
      if (c == '+') c = ' ';
    }
    return std::string(trim(kept));
  }
  return std::string(trim(*name));
}

// The fallback lets schemes with a customary port (trojan 443, socks 1080, http 80 or 443,
// wireguard 51820) omit it; a port that is present but refused by parsePort is rejected, never
// replaced by the fallback.
int requirePort(const LinkUrl& url, std::optional<int> fallback = std::nullopt) {
  if (url.portText.empty()) {
    if (fallback) return *fallback;
    throw Reject("缺少端口");
  }
  const auto port = parsePort(url.portText);
  if (!port) throw Reject("端口无效");
  return *port;
}

void requireHost(const std::string& host) {
  if (trim(host).empty()) throw Reject("缺少服务器地址");
}

// Every outbound starts with these four keys in this order; ordered_json keeps insertion order in
// the output.
ordered_json baseOutbound(std::string_view type, const std::string& name, const std::string& server, int port) {
  ordered_json out;
  out["type"] = type;
  out["name"] = name;
  out["server"] = server;
  out["server_port"] = port;
  return out;
}

// IPv6 hosts get brackets so the port stays separable, e.g. "::1" and 8388 give "[::1]:8388".
std::string defaultName(const std::string& host, int port, bool ipv6) {
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Case and surrounding blanks are ignored; an absent parameter or any other word, such as "0" or
// "false", counts as false.
bool truthy(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string v = toLower(trim(*value));
  return v == "1" || v == "true" || v == "yes";
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks only the 8-4-4-4-12 shape with hex digits of either case; version and variant digits are
// not inspected.
bool looksLikeUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
    } else if (!isHex(text[i])) {
      return false;
    }
  }
  return true;
}

// UUIDs, or the short user ids that engines map to a UUID by name.
std::string requireUserId(std::string_view id) {
  const std::string_view text = trim(id);
  if (text.empty()) throw Reject("缺少用户 ID");
  // Text that is not UUID-shaped is still accepted up to 30 characters, so "alice" passes while a
  // 36-character non-UUID fails; the trimmed text is returned.
  if (!looksLikeUuid(text) && text.size() > 30) throw Reject("用户 ID 格式不对");
  return std::string(text);
}

// Only validates; callers put the key text itself, not the decoded bytes, into the output.
void requireKey32(std::string_view key, const char* what) {
  const auto bytes = base64Decode(key);
  if (!bytes || bytes->size() != 32) throw Reject(std::string(what) + "不是 32 字节的 Base64 密钥");
}

// Pieces are trimmed and empty ones dropped, e.g. "h2, ,http/1.1," gives ["h2", "http/1.1"].
std::vector<std::string> commaList(std::string_view text) {
  std::vector<std::string> items;
  for (const std::string& item : splitOn(text, ',')) {
    const std::string_view piece = trim(item);
    if (!piece.empty()) items.emplace_back(piece);
  }
  return items;
}

// TLS settings shared by the URL-style links.
std::optional<ordered_json> tlsFrom(const LinkUrl& url, bool defaultOn, const std::string& serverHost) {
  // With no security parameter, defaultOn picks "tls" (trojan) or "none" (vmess, vless); a
  // security parameter that is present but empty also means no TLS.
  const std::string security = toLower(url.firstParam({"security"}).value_or(defaultOn ? "tls" : "none"));
  if (security == "none" || security.empty()) return std::nullopt;
  if (security != "tls" && security != "reality" && security != "xtls") throw Reject("不支持的安全层 " + security);
  ordered_json tls;
  tls["enabled"] = true;
  const std::string sni = url.firstParam({"sni", "peer", "servername", "host"}).value_or("");
  // An empty SNI from every alias falls back to the server host.
  tls["server_name"] = sni.empty() ? serverHost : sni;
  if (truthy(url.firstParam({"allowInsecure", "allow_insecure", "insecure", "skip-cert-verify"}))) tls["insecure"] = true;
  if (auto alpn = url.firstParam({"alpn"})) tls["alpn"] = commaList(*alpn);
  if (auto fp = url.firstParam({"fp", "fingerprint"})) tls["utls"] = {{"enabled", true}, {"fingerprint", *fp}};
  // reality needs a public key; a missing short id is written as an empty string rather than left
  // out.
  if (security == "reality") {
    const auto publicKey = url.firstParam({"pbk", "publicKey", "public-key"});
    if (!publicKey) throw Reject("reality 缺少公钥");
    ordered_json reality;
    reality["enabled"] = true;
    reality["public_key"] = *publicKey;
    reality["short_id"] = url.firstParam({"sid", "shortId", "short-id"}).value_or("");
    tls["reality"] = reality;
  }
  return tls;
}

std::optional<ordered_json> transportOf(std::string network, const std::string& host, const std::string& path,
                                        const std::string& serviceName, const std::string& headerType) {
  network = toLower(trim(network));
  // Plain TCP needs no transport block unless headerType is http, which yields an http transport
  // carrying the host list and path.
  if (network.empty() || network == "tcp" || network == "raw") {
    if (toLower(headerType) == "http") {
      ordered_json t{{"type", "http"}};
      if (!host.empty()) t["host"] = commaList(host);
      if (!path.empty()) t["path"] = path;
      return t;
    }
    return std::nullopt;
  }
  ordered_json t;
  // ws and httpupgrade default the path to "/", and any network not listed below rejects the link.
  if (network == "ws" || network == "websocket") {
    t["type"] = "ws";
    t["path"] = path.empty() ? "/" : path;
    if (!host.empty()) t["headers"] = {{"Host", host}};
  } else if (network == "grpc") {
    t["type"] = "grpc";
    t["service_name"] = serviceName;
  } else if (network == "h2" || network == "http") {
    t["type"] = "http";
    if (!host.empty()) t["host"] = commaList(host);
    if (!path.empty()) t["path"] = path;
  } else if (network == "httpupgrade") {
    t["type"] = "httpupgrade";
    if (!host.empty()) t["host"] = host;
    t["path"] = path.empty() ? "/" : path;
  } else if (network == "quic") {
    t["type"] = "quic";
  } else {
    throw Reject("不支持的传输方式 " + network);
  }
  return t;
}

std::optional<ordered_json> transportFrom(const LinkUrl& url) {
  // Parameter aliases are resolved here so that transportOf can also serve the vmess JSON form.
  return transportOf(url.firstParam({"type", "network", "net"}).value_or(""), url.firstParam({"host"}).value_or(""),
                     url.firstParam({"path"}).value_or(""), url.firstParam({"serviceName", "service_name"}).value_or(""),
                     url.firstParam({"headerType"}).value_or(""));
}

std::string nameOr(const LinkUrl& url, const std::string& host, int port) {
  std::string name = fragmentName(url);
  return name.empty() ? defaultName(host, port, url.hostIsIpv6) : name;
}

// --- ss

struct SsPlugin {
  std::string name;
  std::string options;
};

std::optional<SsPlugin> pluginOf(std::string_view spec) {
  spec = trim(spec);
  if (spec.empty()) return std::nullopt;
  const size_t semi = spec.find(';');
  // The part before the first ';' is the plugin name and the rest, untrimmed, its options; e.g.
  // "simple-obfs;obfs=http" gives name obfs-local and options "obfs=http".
  SsPlugin plugin{std::string(trim(spec.substr(0, semi))), semi == std::string_view::npos ? "" : std::string(spec.substr(semi + 1))};
  if (plugin.name == "simple-obfs") plugin.name = "obfs-local";
  // Any plugin other than obfs-local or v2ray-plugin rejects the link.
  if (plugin.name != "obfs-local" && plugin.name != "v2ray-plugin") throw Reject("不支持的插件 " + plugin.name);
  return plugin;
}

ordered_json shadowsocks(const std::string& name, const std::string& server, int port, const std::string& methodIn,
                         const std::string& password, const std::optional<SsPlugin>& plugin) {
  const std::string method = toLower(trim(methodIn));
  if (!isKnownShadowsocksMethod(method)) throw Reject("不支持的加密方式 " + method);
  // checkShadowsocksPassword returns a non-empty reason on failure, which becomes the Reject text.
  if (const std::string why = checkShadowsocksPassword(method, password); !why.empty()) throw Reject(why);
  ordered_json out = baseOutbound("shadowsocks", name, server, port);
  out["method"] = method;
  out["password"] = password;
  if (plugin) {
    out["plugin"] = plugin->name;
    out["plugin_opts"] = plugin->options;
  }
  return out;
}

std::pair<std::string, std::string> splitMethodPassword(const std::string& text) {
  const size_t colon = text.find(':');
  // Splitting at the first colon lets the password contain colons, as 2022 multi-user "iPSK:uPSK"
  // keys do; a leading colon (empty method) is rejected, while an empty password is left to
  // checkShadowsocksPassword.
  if (colon == std::string::npos || colon == 0) throw Reject("缺少加密方式或密码");
  return {text.substr(0, colon), text.substr(colon + 1)};
}

ordered_json parseSs(std::string_view link) {
  auto url = LinkUrl::parse(link);
  if (!url) throw Reject("格式不对");
  if (url->userInfo) {
    // SIP002: the user part is Base64 of method:password, or percent-encoded (2022 ciphers).
    // Base64 comes URL-safe or standard, its padding and "/" also percent-encoded.
    const std::string user = decoded(*url->userInfo);
    std::string credentials;
    // A colon after percent-decoding means plain method:password; otherwise the decoded text is
    // tried as Base64.
    if (user.find(':') != std::string::npos) {
      credentials = user;
    } else if (auto plain = base64Decode(user)) {
      credentials = *plain;
    } else {
      throw Reject("用户信息不是 Base64");
    }
    const auto [method, password] = splitMethodPassword(credentials);
    requireHost(url->host);
    const int port = requirePort(*url);
    return shadowsocks(nameOr(*url, url->host, port), url->host, port, method, password,
                       pluginOf(url->param("plugin").value_or("")));
  }
  // Legacy form: ss://Base64(method:password@host:port)#name
  std::string_view body = trim(link).substr(5);
  if (const size_t hash = body.find('#'); hash != std::string_view::npos) body = body.substr(0, hash);
  std::string_view encoded = body;
  if (const size_t end = encoded.find_first_of("?/"); end != std::string_view::npos) encoded = encoded.substr(0, end);
  const auto plain = base64Decode(encoded);
  if (!plain) throw Reject("既不是 SIP002 也不是 Base64 形式");
  const size_t at = plain->rfind('@');
  if (at == std::string::npos) throw Reject("缺少服务器地址");
  const auto [method, password] = splitMethodPassword(plain->substr(0, at));
  const auto hostPort = splitHostPort(plain->substr(at + 1), 0);
  if (!hostPort || hostPort->port == 0) throw Reject("服务器地址或端口无效");
  // The name and the plugin still come from the LinkUrl parse of the whole link.
  std::string name = fragmentName(*url);
  if (name.empty()) name = defaultName(hostPort->host, hostPort->port, hostPort->host.find(':') != std::string::npos);
  return shadowsocks(name, hostPort->host, hostPort->port, method, password,
                     pluginOf(url->param("plugin").value_or("")));
}

// --- vmess

std::string jsonText(const nlohmann::json& object, const char* key) {
  // Strings are trimmed and integers turned into decimal text, so "port": 443 and "port": "443"
  // read alike; null, booleans, floats, arrays and objects all read as empty.
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return std::string(trim(it->get<std::string>()));
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  if (it->is_number_unsigned()) return std::to_string(it->get<unsigned long long>());
  return {};
}

ordered_json parseVmessJson(const std::string& text) {
  // Text that nests too deeply is treated like unparsable JSON without being handed to the parser.
  const auto object = jsonNestsTooDeep(text) ? nlohmann::json(nlohmann::json::value_t::discarded)
                                              : nlohmann::json::parse(text, nullptr, false);
  if (object.is_discarded() || !object.is_object()) throw Reject("Base64 内容不是 JSON 对象");
  const std::string server = jsonText(object, "add");
  requireHost(server);
  const auto port = parsePort(jsonText(object, "port"));
  if (!port) throw Reject("端口无效");
  const std::string id = requireUserId(jsonText(object, "id"));
  std::string name = jsonText(object, "ps");
  if (name.empty()) name = defaultName(server, *port, server.find(':') != std::string::npos);
  ordered_json out = baseOutbound("vmess", name, server, *port);
  out["uuid"] = id;
  const std::string aid = jsonText(object, "aid");
  // A missing aid means alterId 0; otherwise it must parse as an integer in 0..65535.
  const auto alterId = aid.empty() ? std::optional<long long>(0) : parseInteger(aid);
  if (!alterId || *alterId < 0 || *alterId > 65535) throw Reject("alterId 无效");
  out["alter_id"] = *alterId;
  const std::string security = jsonText(object, "scy");
  out["security"] = security.empty() ? "auto" : toLower(security);
  const std::string host = jsonText(object, "host");
  if (auto transport = transportOf(jsonText(object, "net"), host, jsonText(object, "path"), jsonText(object, "path"),
                                   jsonText(object, "type"))) {
    // For grpc the JSON's path field is written as the service name.
    if ((*transport)["type"] == "grpc") (*transport)["service_name"] = jsonText(object, "path");
    out["transport"] = *transport;
  }
  const std::string tlsWord = toLower(jsonText(object, "tls"));
  if (tlsWord == "tls") {
    ordered_json tls{{"enabled", true}};
    const std::string sni = jsonText(object, "sni");
    // The SNI falls back first to the host field and then to the server address.
    tls["server_name"] = !sni.empty() ? sni : (!host.empty() ? host : server);
    if (const std::string alpn = jsonText(object, "alpn"); !alpn.empty()) tls["alpn"] = commaList(alpn);
    if (const std::string fp = jsonText(object, "fp"); !fp.empty()) tls["utls"] = {{"enabled", true}, {"fingerprint", fp}};
    // allowInsecure counts as set when it is JSON true or reads as "1", whether number or string.
    if (object.contains("allowInsecure") && (object["allowInsecure"] == true || jsonText(object, "allowInsecure") == "1")) {
      tls["insecure"] = true;
    }
    out["tls"] = tls;
  } else if (!tlsWord.empty() && tlsWord != "none") {
    throw Reject("不支持的安全层 " + tlsWord);
  }
  return out;
}

ordered_json parseVmess(std::string_view link) {
  std::string_view body = trim(link).substr(8);
  std::string_view beforeFragment = body.substr(0, body.find('#'));
  if (beforeFragment.find('@') == std::string_view::npos) {
    // The Base64 is sometimes percent-encoded ("%3D" padding).
    const auto unescaped = percentDecode(beforeFragment);
    const auto plain = unescaped ? base64Decode(*unescaped) : std::nullopt;
    if (!plain) throw Reject("内容不是 Base64");
    return parseVmessJson(*plain);
  }
  // URL form: vmess://uuid@host:port?...
  auto url = LinkUrl::parse(link);
  if (!url || !url->userInfo) throw Reject("格式不对");
  requireHost(url->host);
  const int port = requirePort(*url);
  ordered_json out = baseOutbound("vmess", nameOr(*url, url->host, port), url->host, port);
  out["uuid"] = requireUserId(decoded(*url->userInfo));
  const auto aid = parseInteger(url->firstParam({"alterId", "aid"}).value_or("0"));
  if (!aid || *aid < 0 || *aid > 65535) throw Reject("alterId 无效");
  out["alter_id"] = *aid;
  out["security"] = toLower(url->firstParam({"encryption", "scy"}).value_or("auto"));
  if (auto transport = transportFrom(*url)) out["transport"] = *transport;
  if (auto tls = tlsFrom(*url, false, url->host)) out["tls"] = *tls;
  return out;
}

// --- vless, trojan

ordered_json parseVless(const LinkUrl& url) {
  if (!url.userInfo) throw Reject("缺少用户 ID");
  requireHost(url.host);
  const int port = requirePort(url);
  // vless carries no cipher of its own; any encryption other than none rejects the link.
  const std::string encryption = toLower(url.firstParam({"encryption"}).value_or("none"));
  if (encryption != "none") throw Reject("不支持的加密方式 " + encryption);
  ordered_json out = baseOutbound("vless", nameOr(url, url.host, port), url.host, port);
  out["uuid"] = requireUserId(decoded(*url.userInfo));
  if (auto flow = url.firstParam({"flow"})) out["flow"] = *flow;
  if (auto transport = transportFrom(url)) out["transport"] = *transport;
  if (auto tls = tlsFrom(url, false, url.host)) out["tls"] = *tls;
  return out;
}

ordered_json parseTrojan(const LinkUrl& url) {
  if (!url.userInfo) throw Reject("缺少密码");
  const std::string password = decoded(*url.userInfo);
  if (password.empty()) throw Reject("缺少密码");
  requireHost(url.host);
  const int port = requirePort(url, 443);
  ordered_json out = baseOutbound("trojan", nameOr(url, url.host, port), url.host, port);
  out["password"] = password;
  if (auto transport = transportFrom(url)) out["transport"] = *transport;
  // With defaultOn true, trojan gets TLS unless the link says security=none, which is then
  // rejected.
  auto tls = tlsFrom(url, true, url.host);
  if (!tls) throw Reject("trojan 必须使用 TLS");
  out["tls"] = *tls;
  return out;
}

// --- hysteria2, tuic

ordered_json quicTls(const LinkUrl& url, const char* defaultAlpn) {
  ordered_json tls{{"enabled", true}};
  const std::string sni = url.firstParam({"sni", "peer"}).value_or("");
  tls["server_name"] = sni.empty() ? url.host : sni;
  if (truthy(url.firstParam({"insecure", "allowInsecure", "allow_insecure"}))) tls["insecure"] = true;
  if (truthy(url.firstParam({"disable_sni"}))) tls["disable_sni"] = true;
  if (auto alpn = url.firstParam({"alpn"})) {
    tls["alpn"] = commaList(*alpn);
  } else if (defaultAlpn != nullptr) {
    // hysteria2 passes "h3" as its default ALPN; tuic passes nullptr, which leaves alpn out unless
    // the link names one.
    tls["alpn"] = {defaultAlpn};
  }
  if (auto pin = url.firstParam({"pinSHA256"})) tls["certificate_sha256"] = *pin;
  return tls;
}

ordered_json parseHysteria2(const LinkUrl& url) {
  requireHost(url.host);
  if (!url.userInfo) throw Reject("缺少认证密码");
  const std::string auth = decoded(*url.userInfo);
  if (auth.empty()) throw Reject("缺少认证密码");
  // Port hopping: "443,5000-6000" in the authority, or "mport" in the query.
  std::string portSpec = url.portText.empty() ? "443" : url.portText;
  std::vector<std::string> hops;
  // A comma or dash makes the port text a hop list, and the listening port is the start of its
  // first entry; e.g. "443,5000-6000" gives port 443 and ranges "443:443" and "5000:6000".
  if (portSpec.find_first_of(",-") != std::string::npos) {
    hops = commaList(portSpec);
    if (hops.empty()) throw Reject("端口无效");
    portSpec = hops.front().substr(0, hops.front().find('-'));
  }
  if (auto mport = url.firstParam({"mport"})) {
    for (auto& item : commaList(*mport)) hops.push_back(item);
  }
  const auto port = parsePort(portSpec);
  if (!port) throw Reject("端口无效");
  ordered_json out = baseOutbound("hysteria2", nameOr(url, url.host, *port), url.host, *port);
  if (!hops.empty()) {
    ordered_json ranges = ordered_json::array();
    for (const std::string& hop : hops) {
      const size_t dash = hop.find('-');
      const auto from = parsePort(hop.substr(0, dash));
      const auto to = dash == std::string::npos ? from : parsePort(hop.substr(dash + 1));
      // Both ends must parse and the end may not be below the start; a single port becomes a
      // one-port range.
      if (!from || !to || *to < *from) throw Reject("端口跳跃范围无效");
      ranges.push_back(std::to_string(*from) + ":" + std::to_string(*to));
    }
    out["server_ports"] = ranges;
  }
  out["password"] = auth;
  if (auto obfs = url.firstParam({"obfs"})) {
    if (toLower(*obfs) != "salamander") throw Reject("不支持的混淆 " + *obfs);
    const auto obfsPassword = url.firstParam({"obfs-password", "obfs_password"});
    if (!obfsPassword) throw Reject("混淆缺少密码");
    out["obfs"] = {{"type", "salamander"}, {"password", *obfsPassword}};
  }
  out["tls"] = quicTls(url, "h3");
  return out;
}

ordered_json parseTuic(const LinkUrl& url) {
  requireHost(url.host);
  if (!url.userInfo) throw Reject("缺少用户 ID");
  const std::string user = decoded(*url.userInfo);
  const size_t colon = user.find(':');
  // The text before the first colon must be UUID-shaped and the rest is the password, e.g.
  // "uuid:pw" gives "pw" while a bare uuid gives an empty password.
  const std::string uuid = user.substr(0, colon);
  if (!looksLikeUuid(uuid)) throw Reject("用户 ID 不是 UUID");
  const int port = requirePort(url);
  ordered_json out = baseOutbound("tuic", nameOr(url, url.host, port), url.host, port);
  out["uuid"] = uuid;
  out["password"] = colon == std::string::npos ? std::string() : user.substr(colon + 1);
  if (auto cc = url.firstParam({"congestion_control", "congestion-control"})) {
    const std::string word = toLower(*cc);
    if (word != "bbr" && word != "cubic" && word != "new_reno") throw Reject("不支持的拥塞控制 " + word);
    out["congestion_control"] = word;
  }
  if (auto mode = url.firstParam({"udp_relay_mode", "udp-relay-mode"})) {
    const std::string word = toLower(*mode);
    if (word != "native" && word != "quic") throw Reject("不支持的 UDP 转发方式 " + word);
    out["udp_relay_mode"] = word;
  }
  out["tls"] = quicTls(url, nullptr);
  return out;
}

// --- socks, http

std::pair<std::string, std::string> userPassword(const std::string& rawUser) {
  // The percent-decoded text is split at its first colon; failing that, the raw text is tried as
  // Base64 and used only if it holds a colon and is valid UTF-8; otherwise the whole text is the
  // username and the password is empty.
  const std::string user = decoded(rawUser);
  if (user.find(':') != std::string::npos) {
    const size_t colon = user.find(':');
    return {user.substr(0, colon), user.substr(colon + 1)};
  }
  // Some clients write the pair in Base64.
  if (auto plain = base64Decode(rawUser); plain && plain->find(':') != std::string::npos && isValidUtf8(*plain)) {
    const size_t colon = plain->find(':');
    return {plain->substr(0, colon), plain->substr(colon + 1)};
  }
  return {user, {}};
}

ordered_json parseSocks(const LinkUrl& url) {
  requireHost(url.host);
  const int port = requirePort(url, 1080);
  ordered_json out = baseOutbound("socks", nameOr(url, url.host, port), url.host, port);
  // Always the string "5", whichever alias (socks, socks5, socks5h) the link used.
  out["version"] = "5";
  if (url.userInfo && !url.userInfo->empty()) {
    const auto [user, password] = userPassword(*url.userInfo);
    out["username"] = user;
    out["password"] = password;
  }
  return out;
}

ordered_json parseHttp(const LinkUrl& url, bool tls) {
  requireHost(url.host);
  const int port = requirePort(url, tls ? 443 : 80);
  ordered_json out = baseOutbound("http", nameOr(url, url.host, port), url.host, port);
  if (url.userInfo && !url.userInfo->empty()) {
    const auto [user, password] = userPassword(*url.userInfo);
    out["username"] = user;
    out["password"] = password;
  }
  if (tls) {
    ordered_json t{{"enabled", true}};
    const std::string sni = url.firstParam({"sni"}).value_or("");
    t["server_name"] = sni.empty() ? url.host : sni;
    if (truthy(url.firstParam({"insecure", "allowInsecure", "skip-cert-verify"}))) t["insecure"] = true;
    out["tls"] = t;
  }
  return out;
}

// --- wireguard

ordered_json parseWireguard(const LinkUrl& url) {
  requireHost(url.host);
  if (!url.userInfo) throw Reject("缺少私钥");
  const std::string privateKey = decoded(*url.userInfo);
  requireKey32(privateKey, "私钥");
  const auto publicKey = url.firstParam({"publickey", "public_key", "publicKey", "peer_public_key"});
  if (!publicKey) throw Reject("缺少对端公钥");
  requireKey32(*publicKey, "对端公钥");
  const auto addresses = url.firstParam({"address", "ip", "local_address"});
  if (!addresses) throw Reject("缺少本地地址");
  const int port = requirePort(url, 51820);
  ordered_json out = baseOutbound("wireguard", nameOr(url, url.host, port), url.host, port);
  out["private_key"] = privateKey;
  out["peer_public_key"] = *publicKey;
  ordered_json local = ordered_json::array();
  for (std::string address : commaList(*addresses)) {
    if (address.find('/') == std::string::npos) address += address.find(':') == std::string::npos ? "/32" : "/128";
    local.push_back(address);
  }
  if (local.empty()) throw Reject("缺少本地地址");
  out["local_address"] = local;
  if (auto psk = url.firstParam({"presharedkey", "pre_shared_key", "psk"})) {
    requireKey32(*psk, "预共享密钥");
    out["pre_shared_key"] = *psk;
  }
  if (auto reserved = url.firstParam({"reserved"})) {
    ordered_json bytes = ordered_json::array();
    for (const std::string& item : commaList(*reserved)) {
      const auto value = parseInteger(item);
      if (!value || *value < 0 || *value > 255) throw Reject("reserved 无效");
      bytes.push_back(*value);
    }
    // reserved must be exactly three comma-separated values, each in 0..255.
    if (bytes.size() != 3) throw Reject("reserved 应为 3 个字节");
    out["reserved"] = bytes;
  }
  if (auto mtu = url.firstParam({"mtu"})) {
    const auto value = parseInteger(*mtu);
    // The MTU must lie in 576..65535.
    if (!value || *value < 576 || *value > 65535) throw Reject("MTU 无效");
    out["mtu"] = *value;
  }
  return out;
}

}  // namespace

bool isKnownShadowsocksMethod(std::string_view method) {
  for (const char* known : kShadowsocksMethods) {
    if (method == known) return true;
  }
  return false;
}

std::string checkShadowsocksPassword(std::string_view method, std::string_view password) {
  // Returns an empty string when the password is acceptable, else the reason: none needs no
  // password, other non-2022 methods need a non-empty one, and 2022 methods need each
  // colon-separated part to decode to 16 bytes (aes-128) or 32 bytes.
  if (method == "none") return {};
  if (password.empty()) return "缺少密码";
  if (!startsWith(method, "2022-")) return {};
  // 2022 ciphers take Base64 keys of the cipher's key length; "iPSK:uPSK" for multi-user servers.
  const size_t keyLength = method == "2022-blake3-aes-128-gcm" ? 16 : 32;
  for (const std::string& key : splitOn(password, ':')) {
    const auto bytes = base64Decode(key);
    if (!bytes || bytes->size() != keyLength) {
      return "2022 加密的密钥应为 " + std::to_string(keyLength) + " 字节的 Base64";
    }
  }
  return {};
}

bool isSupportedNodeType(std::string_view type) {
  for (const char* known : kNodeTypes) {
    if (type == known) return true;
  }
  return false;
}

ShareLinkResult parseShareLink(std::string_view link) {
  const std::string_view text = trim(link);
  // Text without "://" is not a share link; the scheme is everything before it, lowercased.
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return {std::nullopt, "不是分享链接"};
  const std::string scheme = toLower(text.substr(0, sep));
  try {
    if (scheme == "ss") return {parseSs(text), {}};
    if (scheme == "vmess") return {parseVmess(text), {}};
    // ss and vmess return before this point; every other scheme, known or not, must pass
    // LinkUrl::parse first, so an unknown scheme with a malformed URL reports a format error
    // rather than an unsupported protocol.
    auto url = LinkUrl::parse(text);
    if (!url) return {std::nullopt, scheme + " 链接格式不对"};
    if (scheme == "vless") return {parseVless(*url), {}};
    if (scheme == "trojan") return {parseTrojan(*url), {}};
    if (scheme == "hysteria2" || scheme == "hy2") return {parseHysteria2(*url), {}};
    if (scheme == "tuic") return {parseTuic(*url), {}};
    if (scheme == "socks" || scheme == "socks5" || scheme == "socks5h") return {parseSocks(*url), {}};
    if (scheme == "http") return {parseHttp(*url, false), {}};
    if (scheme == "https") return {parseHttp(*url, true), {}};
    if (scheme == "wireguard" || scheme == "wg") return {parseWireguard(*url), {}};
  } catch (const Reject& reject) {
    // The scheme goes in front of the reason, so each failed link yields one message naming its
    // protocol.
    return {std::nullopt, scheme + " 链接" + reject.what()};
  }
  return {std::nullopt, "不支持的协议 " + scheme};
}

// server and server_port are required, remarks becomes the name with host:port as fallback, and
// the fields go through the same shadowsocks validation as ss links.
ShareLinkResult parseSip008Server(const nlohmann::json& server) {
  try {
    if (!server.is_object()) throw Reject("不是对象");
    const std::string host = jsonText(server, "server");
    requireHost(host);
    const auto port = parsePort(jsonText(server, "server_port"));
    if (!port) throw Reject("端口无效");
    std::string name = jsonText(server, "remarks");
    if (name.empty()) name = defaultName(host, *port, host.find(':') != std::string::npos);
    std::optional<SsPlugin> plugin;
    if (const std::string pluginName = jsonText(server, "plugin"); !pluginName.empty()) {
      // Joining with ';' reuses pluginOf's split and renaming; when plugin_opts is empty, the
      // clear below drops any text after a ';' inside the plugin field itself.
      plugin = pluginOf(pluginName + ";" + jsonText(server, "plugin_opts"));
      if (jsonText(server, "plugin_opts").empty()) plugin->options.clear();
    }
    return {shadowsocks(name, host, *port, jsonText(server, "method"), jsonText(server, "password"), plugin), {}};
  } catch (const Reject& reject) {
    return {std::nullopt, std::string("SIP008 服务器") + reject.what()};
  }
}

}  // namespace movaro::standin
