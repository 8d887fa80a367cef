/*
 * Converts the TUN-state snapshot to and from JSON and removes duplicate records. toJson writes
 * the keys in a fixed order and leaves out empty optional fields, and encodeIndented turns that
 * into indented text. stateFromJson reads the same shape back through the field and list helpers:
 * a missing or null key gives its default, and a value of the wrong JSON type throws a type_error.
 * DedupRoutes and DedupDNS keep the first record for each route key or service name.
 */
#include "tundesktop/macsnap/state.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace movaro::helper::macsnap {
namespace {

// A missing key and an explicit null both give the fallback. Otherwise the JSON type is checked
// before get, so "pid": "7" throws instead of converting. The integer branch accepts any integer
// JSON number.
template <typename T>
T field(const nlohmann::json& j, const char* key, T fallback) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) throw nlohmann::json::type_error::create(302, std::string(key) + " 不是文本", &*it);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) throw nlohmann::json::type_error::create(302, std::string(key) + " 不是布尔值", &*it);
  } else {
    if (!it->is_number_integer()) throw nlohmann::json::type_error::create(302, std::string(key) + " 不是整数", &*it);
  }
  return it->get<T>();
}

// Returns a pointer into j, valid only while j lives; null for a missing or null key, which
// callers treat as an empty list.
const nlohmann::json* list(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_array()) throw nlohmann::json::type_error::create(302, std::string(key) + " 不是列表", &*it);
  return &*it;
}

}  // namespace

std::string Route::Key() const {
  return Kind + "|" + Dest + "|" + Gateway + "|" + Iface + "|" + (V6 ? "true" : "false");
}

std::string Route::describe() const {
  return "{Kind:" + Kind + " Dest:" + Dest + " Gateway:" + Gateway + " Iface:" + Iface +
         " V6:" + (V6 ? "true" : "false") + "}";
}

nlohmann::ordered_json toJson(const State& s) {
  nlohmann::ordered_json j;
  j["version"] = s.Version;
  j["kernel"] = s.Kernel;
  // Zero numbers and empty strings are omitted, and stateFromJson restores exactly those defaults,
  // so for valid UTF-8 text a write and read give an equal State.
  if (s.PID) j["pid"] = s.PID;
  if (s.StartedAt) j["started_at"] = s.StartedAt;
  if (!s.TunName.empty()) j["tun_name"] = s.TunName;
  if (!s.DNSAddr.empty()) j["dns_addr"] = s.DNSAddr;
  if (!s.Routes.empty()) {
    auto& routes = j["routes"] = nlohmann::ordered_json::array();
    for (const auto& r : s.Routes) {
      nlohmann::ordered_json o;
      o["kind"] = r.Kind;
      o["dest"] = r.Dest;
      if (!r.Gateway.empty()) o["gateway"] = r.Gateway;
      if (!r.Iface.empty()) o["iface"] = r.Iface;
      if (r.V6) o["v6"] = true;
      routes.push_back(std::move(o));
    }
  }
  if (!s.DNS.empty()) {
    auto& dns = j["dns"] = nlohmann::ordered_json::array();
    for (const auto& d : s.DNS) {
      nlohmann::ordered_json o;
      o["service"] = d.Service;
      if (!d.Servers.empty()) o["servers"] = d.Servers;
      dns.push_back(std::move(o));
    }
  }
  if (s.CleanupAttempts) j["cleanup_attempts"] = s.CleanupAttempts;
  return j;
}

State stateFromJson(const nlohmann::json& j) {
  // A non-object top level throws the same exception family as a bad field, which Load reports as
  // Corrupt.
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "快照不是 JSON 对象", &j);
  State s;
  s.Version = field<int64_t>(j, "version", 0);
  s.Kernel = field<std::string>(j, "kernel", "");
  s.PID = field<int64_t>(j, "pid", 0);
  s.StartedAt = field<int64_t>(j, "started_at", 0);
  s.TunName = field<std::string>(j, "tun_name", "");
  s.DNSAddr = field<std::string>(j, "dns_addr", "");
  s.CleanupAttempts = field<int64_t>(j, "cleanup_attempts", 0);
  if (const auto* routes = list(j, "routes")) {
    for (const auto& r : *routes) {
      if (!r.is_object()) throw nlohmann::json::type_error::create(302, "路由记录不是对象", &r);
      // A missing kind or dest becomes an empty string here; target in undo.cpp rejects such
      // records later instead of this parser.
      s.Routes.push_back({field<std::string>(r, "kind", ""), field<std::string>(r, "dest", ""),
                          field<std::string>(r, "gateway", ""), field<std::string>(r, "iface", ""),
                          field<bool>(r, "v6", false)});
    }
  }
  if (const auto* dns = list(j, "dns")) {
    for (const auto& d : *dns) {
      if (!d.is_object()) throw nlohmann::json::type_error::create(302, "DNS 记录不是对象", &d);
      DNSBackup b{field<std::string>(d, "service", ""), {}};
      if (const auto* servers = list(d, "servers")) {
        for (const auto& v : *servers) {
          // Unlike the fields, a null entry inside "servers" is not skipped and throws.
          if (!v.is_string()) throw nlohmann::json::type_error::create(302, "DNS 服务器不是文本", &v);
          b.Servers.push_back(v.get<std::string>());
        }
      }
      s.DNS.push_back(std::move(b));
    }
  }
  return s;
}

std::string encodeIndented(const State& state) {
  // Indent 2 with no ASCII escaping; invalid UTF-8 is replaced rather than thrown, so Save cannot
  // fail here on bad bytes.
  const auto raw = toJson(state).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // These characters only occur inside strings.
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

// Output keeps the order of first occurrence; later exact duplicates are dropped.
std::vector<Route> DedupRoutes(const std::vector<Route>& routes) {
  std::vector<Route> out;
  std::set<std::string> seen;
  for (const auto& r : routes)
    if (seen.insert(r.Key()).second) out.push_back(r);
  return out;
}

// Records with an empty service name are dropped. The first record for each name wins and the
// result is sorted by name, e.g. [Wi-Fi(a), Ethernet, Wi-Fi(b)] gives [Ethernet, Wi-Fi(a)].
std::vector<DNSBackup> DedupDNS(const std::vector<DNSBackup>& dns) {
  std::vector<DNSBackup> out;
  std::set<std::string> seen;
  for (const auto& d : dns)
    if (!d.Service.empty() && seen.insert(d.Service).second) out.push_back(d);
  std::stable_sort(out.begin(), out.end(),
                   [](const DNSBackup& a, const DNSBackup& b) { return a.Service < b.Service; });
  return out;
}

}  // namespace movaro::helper::macsnap
