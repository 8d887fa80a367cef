/*
 * Turns the run's configuration into the state behind the engine's controller API and serves its
 * requests. The constructor resolves each node's first hop through its detour chain, builds the
 * member list of the "proxy" group and takes the initial selection and mode. After that, handle()
 * splits and decodes the path and dispatches to one private handler per endpoint. The selection,
 * fixed member, mode, delays and byte counts are shared under mu_, while addresses_ and nodes_ are
 * only written while constructing. delay() feeds the delays_ that autoChoice() and route() use to
 * resolve "auto".
 */
#include "controller/controller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>

#include "tcp_probe.h"
#include "text_util.h"

namespace movaro::standin::controller {
namespace {

using nlohmann::json;

// Longest detour chain followed. A longer chain, or a cycle, marks the node as broken instead of
// looping forever.
constexpr int kMaxDetourHops = 16;
// Upper bound of the timeout query value of a delay probe, in milliseconds.
constexpr long long kMaxProbeTimeoutMs = 60000;

// "name" is tried before "tag". A value that is blank after trimming does not count, and an
// outbound with neither key gets "", which callers skip.
std::string nameOf(const json& outbound) {
  for (const char* key : {"name", "tag"}) {
    const auto it = outbound.find(key);
    if (it != outbound.end() && it->is_string() && !trim(it->get<std::string>()).empty())
      return it->get<std::string>();
  }
  return {};
}

// As the client counts them: every outbound is a node unless its type names a non-node.
bool isNode(const json& outbound) {
  const auto type = outbound.find("type");
  if (type == outbound.end() || !type->is_string()) return true;
  const auto word = toLower(trim(type->get<std::string>()));
  return word != "direct" && word != "block" && word != "dns" && word != "selector" && word != "urltest";
}

// "server_port" wins over "port". Only an integer in 1..65535 is accepted, and 0 means no usable
// port.
int portOf(const json& outbound) {
  for (const char* key : {"server_port", "port"}) {
    const auto it = outbound.find(key);
    if (it != outbound.end() && it->is_number_integer() && *it >= 1 && *it <= 65535) return it->get<int>();
  }
  return 0;
}

// The replace error handler keeps invalid UTF-8 in the text from making dump() throw.
HttpAnswer message(int status, const std::string& text) {
  return {status, json{{"message", text}}.dump(-1, ' ', false, json::error_handler_t::replace)};
}

HttpAnswer jsonAnswer(const json& value) {
  return {200, value.dump(-1, ' ', false, json::error_handler_t::replace)};
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Outbounds without an object form or a name are ignored. A later duplicate name does not replace
// the first one, because emplace keeps an existing key.
Controller::Controller(const json& config, ControllerKnobs knobs, Log log)
    : knobs_(std::move(knobs)), log_(std::move(log)) {
  std::map<std::string, const json*> byName;
  std::vector<std::string> allNodes;
  const auto outbounds = config.find("outbounds");
  if (outbounds != config.end() && outbounds->is_array()) {
    for (const auto& o : *outbounds) {
      if (!o.is_object()) continue;
      const auto name = nameOf(o);
      if (name.empty()) continue;
      byName.emplace(name, &o);
      // "auto" is the automatic member of "proxy", so an outbound with that name never becomes a
      // node.
      if (isNode(o) && name != "auto") allNodes.push_back(name);
    }
  }
  // A node's traffic leaves through its detour chain, so its first hop is what a probe reaches.
  for (const auto& name : allNodes) {
    Node node;
    // Every name in allNodes was emplaced into byName above, so this lookup finds its outbound.
    const json* hop = byName[name];
    // Follows detours until an outbound has none. For A→B→C, hop ends at C and C's server and port
    // become A's address. A detour to an unknown name, or more than kMaxDetourHops hops, sets
    // problem instead.
    for (int hops = 0;; ++hops) {
      const auto detour = hop->find("detour");
      if (detour == hop->end() || !detour->is_string() || detour->get<std::string>().empty()) break;
      const auto next = byName.find(detour->get<std::string>());
      if (next == byName.end() || hops >= kMaxDetourHops) {
        node.problem = "出站链路断了";
        break;
      }
      hop = next->second;
    }
    if (node.problem.empty()) {
      const auto server = hop->find("server");
      node.port = portOf(*hop);
      if (server == hop->end() || !server->is_string() || trim(server->get<std::string>()).empty() ||
          node.port == 0) {
        node.problem = "节点没有服务器地址或端口";
      } else {
        node.host = std::string(trim(server->get<std::string>()));
      }
    }
    // Broken nodes are stored too, with their problem, so route() and delay() can report why they
    // fail.
    addresses_.emplace(name, node);
  }

  selected_ = "auto";
  // Without a "proxy" group carrying an outbounds array, every node is a member in configuration
  // order.
  nodes_ = allNodes;
  const auto groups = config.find("groups");
  if (groups != config.end() && groups->is_array()) {
    for (const auto& g : *groups) {
      // Only groups named "proxy" are read. If there are several, each later one replaces the
      // members and may replace the default.
      if (!g.is_object() || g.value("name", json()) != "proxy") continue;
      const auto members = g.find("outbounds");
      if (members != g.end() && members->is_array()) {
        nodes_.clear();
        for (const auto& m : *members) {
          // Members that are "auto" or not known nodes are dropped. Duplicates are kept.
          if (m.is_string() && m.get<std::string>() != "auto" && addresses_.count(m.get<std::string>()))
            nodes_.push_back(m.get<std::string>());
        }
      }
      // The default is taken only when it is one of the members now in nodes_, and otherwise the
      // selection stays "auto".
      const auto def = g.find("default");
      if (def != g.end() && def->is_string() &&
          std::count(nodes_.begin(), nodes_.end(), def->get<std::string>()))
        selected_ = def->get<std::string>();
    }
  }
  const auto mode = config.find("mode");
  // A missing or non-text mode falls back to "rule". A text mode is taken as given, without the
  // check patchConfigs applies.
  mode_ = mode != config.end() && mode->is_string() ? mode->get<std::string>() : "rule";
}

void Controller::countTraffic(uint64_t received, uint64_t sent) {
  std::lock_guard lock(mu_);
  received_ += received;
  sent_ += sent;
}

void Controller::stop() {
  stopping_ = true;
}

// Segments are split before they are percent-decoded, so "%2F" stays inside its segment. A path
// that does not start with "/" or has bad escapes gets 400, and a known path with the wrong method
// gets 405.
HttpAnswer Controller::handle(const std::string& method, const std::string& rawPath,
                              const std::map<std::string, std::string>& rawQuery, const std::string& body) {
  if (rawPath.empty() || rawPath[0] != '/') return message(400, "路径不对");
  std::vector<std::string> segs;
  for (const auto& raw : splitOn(std::string_view(rawPath).substr(1), '/')) {
    auto decoded = percentDecode(raw);
    if (!decoded) return message(400, "路径转义不对");
    segs.push_back(std::move(*decoded));
  }
  const auto wrongMethod = [] { return message(405, "不支持这个方法"); };
  if (segs.size() == 1 && segs[0] == "traffic") return method == "GET" ? traffic() : wrongMethod();
  if (segs.size() == 1 && segs[0] == "configs") return method == "PATCH" ? patchConfigs(body) : wrongMethod();
  if (segs.size() == 2 && segs[0] == "group") return method == "GET" ? members(segs[1]) : wrongMethod();
  if (segs.size() == 2 && segs[0] == "proxies") {
    if (method == "GET") return group(segs[1]);
    if (method == "PUT") return select(segs[1], body);
    if (method == "DELETE") return unfix(segs[1]);
    return wrongMethod();
  }
  if (segs.size() == 3 && segs[0] == "proxies" && segs[2] == "delay") {
    return method == "GET" ? delay(segs[1], rawQuery) : wrongMethod();
  }
  return message(404, "没有这个接口");
}

HttpAnswer Controller::traffic() {
  long long up = 0;
  long long down = 0;
  // With a traffic file configured, it is reread on every request and the controller's own counts
  // are ignored. A missing or malformed file gives 500.
  if (!knobs_.trafficFile.empty()) {
    std::ifstream in(knobs_.trafficFile);
    const auto j = in ? json::parse(in, nullptr, false) : json();
    if (!j.is_object() || !j.contains("up") || !j["up"].is_number_integer() || !j.contains("down") ||
        !j["down"].is_number_integer()) {
      return message(500, "流量计数读不出来");
    }
    up = j["up"].get<long long>();
    down = j["down"].get<long long>();
  } else {
    std::lock_guard lock(mu_);
    // "up" reports bytes the controller received and "down" bytes it sent.
    up = static_cast<long long>(received_);
    down = static_cast<long long>(sent_);
  }
  // One finite line: the totals right now.
  return {200, json{{"up", up}, {"down", down}}.dump() + "\n"};
}

Controller::Route Controller::route() {
  std::lock_guard lock(mu_);
  Route out;
  // Direct mode needs no node, so node, host and port stay empty.
  if (mode_ == "direct") {
    out.direct = true;
    return out;
  }
  // "auto" resolves to the member with the lowest recorded delay.
  out.node = selected_ == "auto" ? autoChoice() : selected_;
  const auto node = addresses_.find(out.node);
  // This is reached when autoChoice() returns "" because there are no members.
  if (node == addresses_.end()) {
    out.problem = "没有可用的节点";
  } else {
    out.host = node->second.host;
    out.port = node->second.port;
    out.problem = node->second.problem;
  }
  return out;
}

// Picks the member with the smallest successful delay, and the first such member on a tie. With
// delays {b:30, c:20} over [a,b,c] the result is c. With no delays recorded, the first member is
// used.
std::string Controller::autoChoice() {
  std::string best;
  long long bestMs = 0;
  for (const auto& n : nodes_) {
    const auto it = delays_.find(n);
    if (it == delays_.end()) continue;
    if (best.empty() || it->second < bestMs) {
      best = n;
      bestMs = it->second;
    }
  }
  if (best.empty() && !nodes_.empty()) best = nodes_.front();
  return best;
}

HttpAnswer Controller::group(const std::string& name) {
  std::lock_guard lock(mu_);
  if (name == "proxy") {
    // The selector lists "auto" first, then its members. "fixed" is the hand-chosen member, or ""
    // while automatic.
    json all = json::array({"auto"});
    for (const auto& n : nodes_) all.push_back(n);
    return jsonAnswer(
        {{"name", "proxy"}, {"type", "selector"}, {"now", selected_}, {"fixed", fixed_}, {"all", all}});
  }
  if (name == "auto") {
    return jsonAnswer(
        {{"name", "auto"}, {"type", "urltest"}, {"now", autoChoice()}, {"fixed", ""}, {"all", nodes_}});
  }
  return message(404, "没有这个策略组: " + name);
}

HttpAnswer Controller::members(const std::string& name) {
  std::lock_guard lock(mu_);
  if (name == "proxy") {
    json all = json::array({"auto"});
    for (const auto& n : nodes_) all.push_back(n);
    return jsonAnswer({{"all", all}});
  }
  if (name == "auto") return jsonAnswer({{"all", nodes_}});
  return message(404, "没有这个策略组: " + name);
}

HttpAnswer Controller::select(const std::string& groupName, const std::string& body) {
  // Body errors are checked only after the group name is accepted.
  if (groupName == "auto") return message(400, "auto 组自动选择,不能手动指定");
  if (groupName != "proxy") return message(404, "没有这个策略组: " + groupName);
  const auto j = json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("name") || !j["name"].is_string())
    return message(400, "请求体要有文本 name");
  const auto name = j["name"].get<std::string>();
  std::lock_guard lock(mu_);
  // Choosing "auto" clears the fixed member. Any other member becomes both selected and fixed.
  if (name == "auto") {
    selected_ = "auto";
    fixed_.clear();
  } else if (std::count(nodes_.begin(), nodes_.end(), name)) {
    selected_ = name;
    fixed_ = name;
  } else {
    return message(404, "没有这个节点: " + name);
  }
  log_("切换节点: " + selected_);
  return {204, {}};
}

HttpAnswer Controller::unfix(const std::string& groupName) {
  if (groupName != "proxy") return message(404, "没有这个策略组: " + groupName);
  std::lock_guard lock(mu_);
  selected_ = "auto";
  fixed_.clear();
  log_("取消固定节点");
  return {204, {}};
}

HttpAnswer Controller::patchConfigs(const std::string& body) {
  const auto j = json::parse(body, nullptr, false);
  if (!j.is_object()) return message(400, "请求体不是 JSON 对象");
  const auto mode = j.find("mode");
  // A body without "mode" changes nothing and still succeeds.
  if (mode == j.end()) return {204, {}};
  if (!mode->is_string()) return message(400, "mode 要是文本");
  const auto word = mode->get<std::string>();
  if (word != "rule" && word != "global" && word != "direct") return message(400, "不认识的模式: " + word);
  std::lock_guard lock(mu_);
  mode_ = word;
  log_("路由模式: " + word);
  return {204, {}};
}

// Returns once the hold time has passed and, if a file is named, that file exists, checking every
// 5 ms. stop() ends the wait early. With both knobs unset it returns at once.
void Controller::hold() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(knobs_.probeHoldMs);
  while (!stopping_) {
    const bool timeLeft = std::chrono::steady_clock::now() < until;
    const bool waitFile = !knobs_.probeHoldUntil.empty() && !fileExists(knobs_.probeHoldUntil);
    if (!timeLeft && !waitFile) return;
    ::usleep(5000);
  }
}

HttpAnswer Controller::delay(const std::string& name, const std::map<std::string, std::string>& rawQuery) {
  // addresses_ is not locked here because it is only written while constructing.
  const auto node = addresses_.find(name);
  if (node == addresses_.end()) return message(404, "没有这个节点: " + name);
  const auto rawTimeout = rawQuery.find("timeout");
  // A missing or undecodable timeout becomes nullopt and ends in the same 400 as a value outside
  // 1..60000.
  const auto timeoutText =
      rawTimeout == rawQuery.end() ? std::nullopt : percentDecode(rawTimeout->second, true);
  const auto timeoutMs = timeoutText ? parseInteger(*timeoutText) : std::nullopt;
  if (!timeoutMs || *timeoutMs <= 0 || *timeoutMs > kMaxProbeTimeoutMs)
    return message(400, "timeout 要是 1 到 60000 的整数");
  const auto rawUrl = rawQuery.find("url");
  const auto url = rawUrl == rawQuery.end() ? std::nullopt : percentDecode(rawUrl->second, true);
  if (!url || !(startsWith(*url, "http://") || startsWith(*url, "https://")))
    return message(400, "url 要是 http(s) 地址");
  // A broken node is refused only after the query passed validation.
  if (!node->second.problem.empty()) return message(503, "延迟测试失败: " + node->second.problem);

  // The CAS loop raises peak_ to this probe's count unless another probe already recorded more.
  // After a successful exchange, peak keeps the older value, so the test below logs only a new
  // high.
  const int now = ++inFlight_;
  int peak = peak_.load();
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
  if (now > peak) log_("延迟测试同时在跑: " + std::to_string(now) + "(新高)");
  const auto result = probeTcp(node->second.host, node->second.port, std::chrono::milliseconds(*timeoutMs));
  // Only a successful connect is held, so failures answer right away.
  if (result.ok) hold();
  --inFlight_;

  std::lock_guard lock(mu_);
  if (!result.ok) {
    // A failed probe forgets the node's earlier delay, so autoChoice() stops preferring it.
    delays_.erase(name);
    log_("延迟测试 " + name + " 失败: " + result.reason);
    return message(result.reason == "timed out" ? 504 : 503, "延迟测试失败: " + result.reason);
  }
  // The elapsed count is divided by 1000 and rounded, with a floor of 1. For example, 400 gives
  // 0.4, which rounds to 0 and is reported as 1.
  const auto ms = std::max<long long>(1, std::llround(static_cast<double>(result.elapsed.count()) / 1000.0));
  delays_[name] = ms;
  log_("延迟测试 " + name + ": " + std::to_string(ms) + " ms");
  return jsonAnswer({{"delay", ms}});
}

}  // namespace movaro::standin::controller
