/*
 * Talks to the engine's controller API over HTTP and turns its JSON answers into the result
 * structs of Backend. Every verb goes through request, which picks an HTTP client, adds the bearer
 * token and content type, and sorts the outcome into a body, a plain error or a StatusError for a
 * non-2xx answer. The decoders reset the whole result on any decode failure, so no half-read
 * values go out with the error.
 */
#include "desktop/helperverbs/client.h"

#include "desktop/helpercfg/encode.h"
#include "desktop/helpercfg/text.h"
#include "desktop/helperverbs/transport.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace movaro::helper::helperverbs {
namespace {

using nlohmann::json;

// The fallback when no client is injected: one shared plain TCP client with no time limit, built
// on first use.
const HttpClient& defaultClient() {
  static const HttpClient client;
  return client;
}

ControlError plain(std::string text) {
  return {std::move(text), std::nullopt};
}

// The body as a JSON object, or the reader's complaint.
std::string decodeObject(const std::string& body, json& out) {
  try {
    out = json::parse(body);
  } catch (const std::exception& e) {
    return helpercfg::ReaderErrorText(e);
  }
  // A body that parses to something else, such as [1], is refused here with the type it turned out
  // to be.
  if (!out.is_object()) return std::string("cannot decode ") + out.type_name() + " into an object";
  return {};
}

// An absent or null field reads as 0; anything but an integer is refused (1.0 included).
std::string readInteger(const json& object, const char* key, int64_t& out) {
  // Zeroed first, so every refusal leaves 0. Non-negative integers arrive as unsigned and are
  // range checked, so 9223372036854775808 is refused as an overflow; negative ones take the signed
  // branch.
  out = 0;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return "number " + std::to_string(v) + " overflows the integer field \"" + key + "\"";
    }
    out = static_cast<int64_t>(v);
    return {};
  }
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return {};
  }
  return std::string("cannot decode ") + (it->is_number() ? "non-integer number" : it->type_name()) +
         " into the integer field \"" + key + "\"";
}

std::string readText(const json& object, const char* key, std::string& out) {
  out.clear();
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string())
    return std::string("cannot decode ") + it->type_name() + " into the text field \"" + key + "\"";
  out = it->get<std::string>();
  return {};
}

// A JSON object with the one key set to the value; it is the body of the PUT and PATCH verbs.
std::string nameBody(const char* key, const std::string& value) {
  nlohmann::ordered_json body;
  body[key] = value;
  return helpercfg::Encode(body);
}

}  // namespace

// Returned as a plain error, without a status, whenever the endpoint has no base URL.
const char* const ErrControlDown = "隧道没在跑(控制 API 还没起来)";

std::string StatusError::text() const {
  return "控制 API " + method + " " + path + " 回 " + std::to_string(status) + ":" + body;
}

// Percent-encodes with libcurl and no handle, so a slash in a name becomes %2F and stays inside
// one segment; an empty string comes back when libcurl fails.
std::string escapeSegment(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!escaped) return {};
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

Client::Answer Client::request(bool useLong, const std::string& method, const std::string& path,
                               const std::optional<std::string>& body, bool firstLineOnly) {
  // The endpoint is asked again on every request, so a controller that comes up or moves is used
  // without rebuilding the client.
  const Endpoint ep = endpoint ? endpoint() : Endpoint{};
  if (ep.baseUrl.empty()) return {{}, plain(ErrControlDown)};
  HttpRequest req;
  req.method = method;
  req.url = ep.baseUrl + path;
  req.body = body;
  req.maxBody = maxBody > 0 ? maxBody : kDefaultMaxBody;
  req.firstLineOnly = firstLineOnly;
  if (!ep.token.empty()) req.headers.push_back("Authorization: Bearer " + ep.token);
  if (body) req.headers.push_back("Content-Type: application/json");
  // Latency probes use longClient when it is set; every other request, and probes without
  // longClient, use shortClient, then the shared default.
  const HttpClient& client = useLong && longClient ? *longClient
                             : shortClient         ? *shortClient
                                                   : defaultClient();
  auto response = client.send(req);
  // A transport error means no answer head arrived; it carries no status, and UnfixNode relies on
  // that.
  if (!response.error.empty()) return {{}, plain(response.error)};
  if (response.status >= 200 && response.status <= 299) return {std::move(response.body), {}};
  // Any answer outside 200 to 299, 3xx included, becomes a StatusError whose text is also the
  // error text.
  StatusError status{method, path, static_cast<int>(response.status),
                     std::string(helpercfg::TrimSpace(response.body))};
  return {{}, {status.text(), status}};
}

TrafficTotals Client::Traffic() {
  TrafficTotals out;
  auto answer = request(false, "GET", "/traffic", std::nullopt, true);
  if (answer.error.failed()) {
    out.error = answer.error;
    return out;
  }
  // With no line feed, npos makes the substring the whole body.
  const auto lf = answer.body.find('\n');
  const std::string line(helpercfg::TrimSpace(std::string_view(answer.body).substr(0, lf)));
  json object;
  auto err = decodeObject(line, object);
  if (err.empty()) err = readInteger(object, "up", out.up);
  if (err.empty()) err = readInteger(object, "down", out.down);
  if (!err.empty()) {
    out = {};
    out.error = plain("控制 API /traffic 的回复看不懂:" + err);
  }
  return out;
}

ControlError Client::SwitchNode(const std::string& name) {
  return request(false, "PUT", "/proxies/proxy", nameBody("name", name)).error;
}

ControlError Client::SetMode(const std::string& mode) {
  return request(false, "PATCH", "/configs", nameBody("mode", mode)).error;
}

ControlError Client::UnfixNode() {
  // First points the proxy group at auto. Only when the controller answered with a non-2xx status
  // is a DELETE tried; if that fails as well, the first error is reported. A transport failure is
  // returned at once.
  auto first = request(false, "PUT", "/proxies/proxy", nameBody("name", "auto")).error;
  if (!first.failed()) return {};
  if (first.status) {
    if (!request(false, "DELETE", "/proxies/proxy", std::nullopt).error.failed()) return {};
  }
  return first;
}

ProxyNow Client::fetchProxyNow(const std::string& group) {
  ProxyNow out;
  auto answer = request(false, "GET", "/proxies/" + escapeSegment(group), std::nullopt);
  if (answer.error.failed()) {
    out.error = answer.error;
    return out;
  }
  json object;
  auto err = decodeObject(answer.body, object);
  if (err.empty()) err = readText(object, "now", out.now);
  if (err.empty()) err = readText(object, "fixed", out.fixed);
  if (!err.empty()) {
    out = {};
    out.error = plain("控制 API /proxies/" + group + " 的回复看不懂:" + err);
  }
  return out;
}

ProxyNow Client::CurrentProxy() {
  auto proxy = fetchProxyNow("proxy");
  // When the proxy group follows auto, the auto group's choice is the node in use; if it cannot be
  // read or is empty, the proxy group's own answer is returned.
  if (proxy.error.failed() || proxy.now != "auto") return proxy;
  auto automatic = fetchProxyNow("auto");
  if (!automatic.error.failed() && !automatic.now.empty()) return automatic;
  return proxy;
}

GroupList Client::GroupMembers() {
  GroupList out;
  auto answer = request(false, "GET", "/group/proxy", std::nullopt);
  if (answer.error.failed()) {
    out.error = answer.error;
    return out;
  }
  json object;
  auto err = decodeObject(answer.body, object);
  if (err.empty()) {
    const auto it = object.find("all");
    // A missing or null list is an empty list, not an error.
    if (it != object.end() && !it->is_null()) {
      if (!it->is_array()) {
        err = std::string("cannot decode ") + it->type_name() + " into the list field \"all\"";
      } else {
        for (const auto& item : *it) {
          // Null items are skipped and empty names or auto are dropped, but a single item of
          // another type refuses the whole list.
          if (item.is_null()) continue;
          if (!item.is_string()) {
            err = std::string("cannot decode ") + item.type_name() + " into an item of \"all\"";
            break;
          }
          auto name = item.get<std::string>();
          if (!name.empty() && name != "auto") out.names.push_back(std::move(name));
        }
      }
    }
  }
  if (!err.empty()) {
    out = {};
    out.error = plain("控制 API /group/proxy 的回复看不懂:" + err);
  }
  return out;
}

DelayResult Client::ProbeDelay(const std::string& name) {
  DelayResult out;
  // Goes over the long client; the engine gets 5000 ms for the probe, and the test URL is escaped
  // into the query.
  auto answer =
      request(true, "GET",
              "/proxies/" + escapeSegment(name) + "/delay?timeout=5000&url=" + escapeSegment(kDelayTestUrl),
              std::nullopt);
  if (answer.error.failed()) {
    out.error = answer.error;
    return out;
  }
  json object;
  auto err = decodeObject(answer.body, object);
  if (err.empty()) err = readInteger(object, "delay", out.delayMs);
  if (!err.empty()) {
    out = {};
    out.error = plain("控制 API 测速回复看不懂:" + err);
  }
  return out;
}

}  // namespace movaro::helper::helperverbs
