/*
 * Builds the controller's test knobs from a JSON side file named by an environment variable, then
 * lets per-knob environment variables override them.
 */
#include "controller/controller_knobs.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "text_util.h"

namespace movaro::standin::controller {
namespace {

// Prefixes the name with "MOVARO_CORE_RUN_". An empty value counts as unset.
const char* env(const char* name) {
  const char* v = std::getenv((std::string("MOVARO_CORE_RUN_") + name).c_str());
  return v && *v ? v : nullptr;
}

}  // namespace

ControllerKnobs ControllerKnobs::load() {
  ControllerKnobs k;
  if (const char* side = std::getenv("MOVARO_CORE_RUN_KNOBS"); side && *side) {
    std::ifstream in(side);
    // An unreadable or malformed side file is treated like no file, leaving the defaults.
    const auto j = in ? nlohmann::json::parse(in, nullptr, false) : nlohmann::json();
    if (j.is_object()) {
      if (j.contains("probe_hold_ms") && j["probe_hold_ms"].is_number_integer())
        k.probeHoldMs = j["probe_hold_ms"].get<int>();
      if (j.contains("probe_hold_until") && j["probe_hold_until"].is_string())
        k.probeHoldUntil = j["probe_hold_until"].get<std::string>();
      if (j.contains("traffic_file") && j["traffic_file"].is_string())
        k.trafficFile = j["traffic_file"].get<std::string>();
    }
  }
  // A value that does not parse as an integer sets the hold to 0 rather than keeping the side
  // file's value.
  if (const char* v = env("PROBE_HOLD_MS")) k.probeHoldMs = static_cast<int>(parseInteger(v).value_or(0));
  if (const char* v = env("PROBE_HOLD_UNTIL")) k.probeHoldUntil = v;
  if (const char* v = env("TRAFFIC_FILE")) k.trafficFile = v;
  return k;
}

}  // namespace movaro::standin::controller
