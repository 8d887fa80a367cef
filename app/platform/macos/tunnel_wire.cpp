/*
 * Converts between the tunnel channel's JSON values and the app's typed probe, event, network and
 * preflight structs. Outgoing, a physical probe request becomes one argument object with its
 * durations in whole milliseconds. Incoming, small lookups treat a missing key or a value of the
 * wrong JSON type as absent rather than as an error. A decoder returns nullopt only when a
 * required part is missing, and optional fields stay empty. decodePreflight merges two separate
 * answers, either of which may be missing, and also builds readable diagnostic lines from them.
 */
#include "platform/macos/tunnel_wire.h"

#include <chrono>
#include <utility>

#include "platform/json_numbers.h"

namespace movaro::tunnel_wire {

namespace {

using channels::Value;

QString u8(const char* text) {
  return QString::fromUtf8(text);
}

// Returns null both when map is not an object and when the key is missing, so callers need only
// one check. The pointer is valid only while map lives.
const Value* find(const Value& map, const char* key) {
  if (!map.is_object()) return nullptr;
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// A missing key and any non-boolean value, such as the string "true" or the number 1, all read as
// false.
bool isTrue(const Value& map, const char* key) {
  const Value* v = find(map, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Unlike isTrue, keeps "absent or not a boolean" apart from false.
std::optional<bool> boolAt(const Value& map, const char* key) {
  const Value* v = find(map, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// duration_cast truncates, so 1500 µs gives 1 and 999 µs gives 0.
std::int64_t millis(std::chrono::microseconds duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// A missing value, a non-string, or a name that probeStepFromName rejects all give nullopt.
std::optional<ProbeStep> stepOf(const Value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return probeStepFromName(QString::fromStdString(value->get<std::string>()));
}

}  // namespace

std::optional<QString> textAt(const Value& map, const char* key) {
  const Value* v = find(map, key);
  if (!v || !v->is_string()) return std::nullopt;
  return QString::fromStdString(v->get<std::string>());
}

// A non-array gives an empty list. For example, ["a", "", 3, "b"] gives a, b.
QStringList nonEmptyTexts(const Value& list) {
  QStringList texts;
  if (!list.is_array()) return texts;
  for (const auto& item : list) {
    if (item.is_string() && !item.get<std::string>().empty())
      texts.append(QString::fromStdString(item.get<std::string>()));
  }
  return texts;
}

// Ports are widened to int64 for JSON, and every timeout is sent in milliseconds under a key
// ending in Ms.
Value toChannelArguments(const PhysicalProbeRequest& request) {
  Value targets = Value::array();
  for (const ProbeTcpTarget& target : request.tcpTargets) {
    targets.push_back(
        Value{{"host", target.host.toStdString()}, {"port", static_cast<std::int64_t>(target.port)}});
  }
  return Value{
      {"dnsHost", request.dnsHost.toStdString()},       {"httpUrl", request.httpUrl.toString().toStdString()},
      {"expectBody", request.expectBody.toStdString()}, {"tcpTargets", std::move(targets)},
      {"dnsTimeoutMs", millis(request.dnsTimeout)},     {"httpTimeoutMs", millis(request.httpTimeout)},
      {"tcpTimeoutMs", millis(request.tcpTimeout)},     {"maxBodyBytes", request.maxBodyBytes},
  };
}

// The "dns" step and the "http" object are required, and the whole result is nullopt without
// either. tcp, diag and captivePortal stay empty when absent.
std::optional<PhysicalProbeResult> physicalProbeResultFromChannel(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  PhysicalProbeResult result;
  const auto dns = stepOf(find(value, "dns"));
  if (!dns) return std::nullopt;
  result.dns = *dns;
  const Value* http = find(value, "http");
  if (!http || !http->is_object()) return std::nullopt;
  const Value* status = find(*http, "status");
  // Only an integer JSON status is accepted, so 200.0 falls through to the failure branch below.
  const std::optional<int> code =
      status && status->is_number_integer() ? json_numbers::roundedInt(*status) : std::nullopt;
  if (code) {
    CaptiveHttpReply reply;
    reply.status = *code;
    const auto location = textAt(*http, "location");
    if (location && !location->isEmpty()) reply.location = location;
    reply.bodyMatched = isTrue(*http, "bodyMatched");
    result.http = reply;
  } else {
    const auto error = textAt(*http, "error");
    const auto failure = error ? probeFailureFromName(*error) : std::nullopt;
    // A missing error, or one that probeFailureFromName does not know, becomes
    // ProbeFailure::other.
    result.http = CaptiveHttpFailure{failure.value_or(ProbeFailure::other)};
  }
  if (const Value* diag = find(value, "diag")) result.diag = nonEmptyTexts(*diag);
  result.tcp = stepOf(find(value, "tcp"));
  result.captivePortal = boolAt(value, "captivePortal");
  return result;
}

NetworkSnapshot decodeNetwork(const Value& map) {
  NetworkSnapshot snapshot;
  const auto kind = textAt(map, "kind");
  // A missing kind, or an unknown one, ends as NetworkKind::other.
  if (kind == u8("wifi")) {
    snapshot.kind = NetworkKind::wifi;
  } else if (kind == u8("cellular")) {
    snapshot.kind = NetworkKind::cellular;
  } else if (kind == u8("ethernet")) {
    snapshot.kind = NetworkKind::ethernet;
  } else if (kind == u8("none")) {
    snapshot.kind = NetworkKind::none;
  } else {
    snapshot.kind = NetworkKind::other;
  }
  snapshot.expensive = isTrue(map, "expensive");
  snapshot.constrained = isTrue(map, "constrained");
  const auto iface = textAt(map, "iface");
  if (iface && !iface->isEmpty()) snapshot.iface = iface;
  return snapshot;
}

std::optional<PlatformEvent> decodeEvent(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto type = textAt(value, "type");
  // A network event carries its snapshot fields in the same object as its type.
  if (type == u8("network")) return NetworkChanged{decodeNetwork(value)};
  if (type == u8("wake")) return DeviceWoke{};
  if (type == u8("clockChanged")) return SystemClockChanged{};
  if (type == u8("tunnelState")) {
    const auto state = textAt(value, "state");
    // Only a state name that parses yields a hint; the state itself is not kept. Unknown types
    // give nullopt.
    if (state && tunnelStateFromName(*state)) return TunnelStateHint{};
  }
  return std::nullopt;
}

std::optional<HelperVerdict> decodeHelperVerdict(const Value& value) {
  if (!value.is_string()) return std::nullopt;
  const QString word = QString::fromStdString(value.get<std::string>());
  for (HelperVerdict verdict :
       {HelperVerdict::ready, HelperVerdict::notInstalled, HelperVerdict::helperTooOld,
        HelperVerdict::quarantined, HelperVerdict::installFailed, HelperVerdict::noAnswer}) {
    // An unknown word gives nullopt, leaving the verdict unset.
    if (word == toName(verdict)) return verdict;
  }
  return std::nullopt;
}

// Each optional is empty when that question got no answer; an empty object stands in so the
// lookups below need no separate checks.
TunnelPreflight decodePreflight(const std::optional<Value>& conflicts, const std::optional<Value>& helper,
                                bool tunnelActive) {
  TunnelPreflight preflight;
  preflight.consent = VpnConsent::unknown;
  const Value empty = Value::object();
  const Value& helperMap = helper ? *helper : empty;
  const Value& conflictMap = conflicts ? *conflicts : empty;

  const Value* verdict = find(helperMap, "verdict");
  if (helper && verdict) preflight.helperVerdict = decodeHelperVerdict(*verdict);
  if (preflight.helperVerdict == HelperVerdict::installFailed) {
    const auto message = textAt(helperMap, "message");
    if (message && !message->trimmed().isEmpty()) preflight.installFailure = message->trimmed();
  }
  if (const Value* list = find(conflictMap, "conflicts")) {
    // A repeated name is kept only once, in the order it first appeared.
    for (const QString& name : nonEmptyTexts(*list)) {
      if (!preflight.conflictingApps.contains(name)) preflight.conflictingApps.append(name);
    }
  }
  preflight.foreignSystemProxy = boolAt(conflictMap, "foreignSystemProxy");
  // otherVpn stays unset whenever tunnelActive is true.
  if (!tunnelActive) preflight.otherVpn = boolAt(conflictMap, "otherVpn");

  if (!helper) {
    // An unanswered question still adds a line, so the diagnostics show which of the two failed.
    preflight.lines.append(u8("helperProbe: 没问出来"));
  } else {
    QString word = u8("无判词");
    if (verdict) {
      // A non-string verdict is shown as compact JSON. Invalid UTF-8 is replaced rather than
      // thrown.
      word = verdict->is_string() ? QString::fromStdString(verdict->get<std::string>())
                                  : QString::fromStdString(verdict->dump(
                                        -1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    preflight.lines.append(u8("helperProbe: ") + word);
    if (const Value* detail = find(helperMap, "detail")) preflight.lines.append(nonEmptyTexts(*detail));
  }
  if (!conflicts) {
    preflight.lines.append(u8("detectNetworkConflicts: 没问出来"));
  } else if (const Value* detail = find(conflictMap, "detail")) {
    preflight.lines.append(nonEmptyTexts(*detail));
  }
  return preflight;
}

// Builds a one-key object; for example, entry("id", 5) gives {"id":5}.
channels::Value entry(const char* key, channels::Value value) {
  channels::Value map = channels::Value::object();
  map[key] = std::move(value);
  return map;
}

}  // namespace movaro::tunnel_wire
