/*
 * Defines the expected wire traffic of each native bridge channel as rows of channel, method,
 * sample arguments and a well-formed answer, along with sample native events and tray calls.
 * scriptGood loads such rows into a ScriptedPeer as successful replies, which is how fixtures
 * start from a working native side. badAnswers gathers answers a caller must reject or report as
 * errors: successful replies of many Value types, a not-implemented reply, garbage, and one error
 * reply for each code in nativeErrorCodes.
 */
#include "wire_tables.h"

namespace movaro::test_support {

namespace {
using channels::Value;

// Wraps a list of byte values as a binary Value, the form that secret values take on the wire.
Value bytes(std::initializer_list<std::uint8_t> data) {
  return Value::binary(std::vector<std::uint8_t>(data));
}
}  // namespace

std::vector<WireRow> vpnWireTable() {
  const std::string c = "bridge/vpn";
  // scriptGood uses only the answer of each row; the argument field records a sample request.
  return {
      {c, "prepare", nullptr, true},
      {c, "start", Value{{"config", "{}"}, {"reason", "user"}}, true},
      {c, "stop", Value{{"reason", "user"}}, true},
      {c, "abortStart", nullptr, true},
      {c, "statusReport", nullptr,
       Value{{"state", "connected"}, {"lastError", ""}, {"phase", "ready"}, {"activeTag", "node-a"}}},
      {c, "switchNode", Value{{"tag", "node-a"}}, "ok"},
      {c, "setMode", Value{{"mode", "global"}}, "ok"},
      {c, "stats", nullptr, "1200,3400"},
      {c, "urltest", nullptr, "ok"},
      {c, "urltestCancel", nullptr, true},
      {c, "delays", nullptr, R"({"node-a":80,"node-b":95})"},
      {c, "neLog", Value{{"maxBytes", 65536}}, "engine log tail\n"},
      {c, "environmentReport", nullptr, Value::array({"helper: 1.2", "macOS 14"})},
      {c, "helperProbe", nullptr,
       Value{{"verdict", "ready"}, {"message", ""}, {"detail", Value::array({"pid 7"})}}},
      {c, "detectNetworkConflicts", nullptr,
       Value{{"conflicts", Value::array({"OtherProxy"})},
             {"foreignSystemProxy", false},
             {"otherVpn", true},
             {"detail", Value::array({"scan ok"})}}},
      {c, "physicalProbe",
       Value{{"dnsHost", "captive.example"},
             {"httpUrl", "http://captive.example/hotspot"},
             {"expectBody", "Success"},
             {"tcpTargets", Value::array({Value{{"host", "192.0.2.1"}, {"port", 443}}})},
             {"dnsTimeoutMs", 3000},
             {"httpTimeoutMs", 5000},
             {"tcpTimeoutMs", 3000},
             {"maxBodyBytes", 4096}},
       Value{{"dns", "ok"},
             {"http", Value{{"status", 200}, {"bodyMatched", true}}},
             {"tcp", "ok"},
             {"diag", Value::array({"en0"})}}},
      {c, "currentNetwork", nullptr,
       Value{{"kind", "wifi"}, {"expensive", false}, {"constrained", true}, {"iface", "en0"}}},
      {c, "directories", nullptr,
       Value{{"support", "/u/support"}, {"logs", "/u/logs"}, {"cache", "/u/cache"}}},
      {c, "corePath", nullptr, "/Applications/Movaro.app/Contents/Helpers/movaro-core"},
      {c, "appVersion", nullptr,
       Value{{"name", "1.4.0"}, {"code", 140}, {"kernel", "movaro-core 1.2.3 (t9)"}}},
  };
}

std::vector<WireRow> secureWireTable() {
  const std::string c = "bridge/secure";
  return {
      {c, "readKey", Value{{"name", "state-key-v1"}}, bytes({1, 2, 3, 4})},
      {c, "writeKey", Value{{"name", "state-key-v1"}, {"value", bytes({9, 8, 7})}}, true},
  };
}

std::vector<WireRow> trayWireTable() {
  const std::string c = "bridge/tray";
  // model, labels and closeBehavior answer null.
  return {
      {c, "model", Value{{"connStatus", "running"}, {"canConnect", true}, {"node", "Tokyo 1"}}, nullptr},
      {c, "labels", Value{{"connect", "连接"}}, nullptr},
      {c, "closeBehavior", Value{{"keepRunning", true}}, nullptr},
      {c, "launchInfo", nullptr, Value{{"hidden", true}}},
      {c, "takeLaunchUrl", nullptr, "movaro://import?url=https%3A%2F%2Fsub.example%2Fa"},
      {c, "autoStartGet", nullptr, true},
      {c, "autoStartSet", Value{{"on", true}}, true},
      {c, "downloadsDirectory", nullptr, "/Users/u/Downloads"},
      {c, "revealFile", Value{{"path", "/Users/u/Downloads/x.txt"}}, true},
      {c, "quitApp", nullptr, true},
  };
}

std::vector<WireRow> notifyWireTable() {
  const std::string c = "bridge/notify";
  return {
      {c, "show", Value{{"id", "tunnel.alert"}}, true},
      {c, "schedule", Value{{"reminders", Value::array()}}, true},
      {c, "clearTunnelAlerts", nullptr, true},
      {c, "permission", nullptr, "granted"},
      {c, "requestPermission", nullptr, true},
      {c, "openSettings", nullptr, true},
  };
}

// Each event is an object with a type field plus fields specific to that type.
std::vector<Value> eventsWireTable() {
  return {
      Value{{"type", "network"},
            {"kind", "ethernet"},
            {"expensive", false},
            {"constrained", false},
            {"iface", "en7"}},
      Value{{"type", "wake"}},
      Value{{"type", "clockChanged"}},
      Value{{"type", "tunnelState"}, {"state", "connected"}},
  };
}

std::vector<std::pair<std::string, Value>> trayNativeCalls() {
  return {{"trayToggle", nullptr}, {"trayOpen", "subscriptions"}, {"openUrl", "movaro://import?url=x"}};
}

void scriptGood(ScriptedPeer& peer, const std::vector<WireRow>& rows) {
  // Each row's answer becomes a success reply for its channel and method.
  for (const WireRow& row : rows) peer.script(row.channel, row.method, PeerAnswer::ok(row.answer));
}

std::vector<std::string> nativeErrorCodes() {
  return {"helper_install_cancelled",
          "helper_install_failed",
          "helper_unreachable",
          "helper_no_answer",
          "start_failed",
          "bad_name",
          "bad_value",
          "secure_store_busy",
          "unreadable",
          "keychain_error"};
}

std::vector<PeerAnswer> badAnswers() {
  // The successful answers cover null, integer, double, string, array, empty and non-empty object,
  // and one byte of binary; each test skips the ones its call accepts.
  std::vector<PeerAnswer> answers = {
      PeerAnswer::ok(nullptr),
      PeerAnswer::ok(42),
      PeerAnswer::ok(12.0),
      PeerAnswer::ok("unexpected"),
      PeerAnswer::ok(Value::array({1, 2})),
      PeerAnswer::ok(Value::object()),
      PeerAnswer::ok(Value{{"unexpected", true}}),
      PeerAnswer::ok(bytes({1})),
      PeerAnswer::notImplemented(),
      PeerAnswer::garbage(),
  };
  // Every native code becomes an error answer with the same message and detail, so the answers
  // differ only by code.
  for (const std::string& code : nativeErrorCodes()) {
    answers.push_back(PeerAnswer::error(code, "原生端出错了", "details"));
  }
  return answers;
}

}  // namespace movaro::test_support
