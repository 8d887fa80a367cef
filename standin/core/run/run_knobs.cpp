/*
 * Builds RunKnobs from the JSON side file named by MOVARO_CORE_RUN_KNOBS, then lets each set
 * MOVARO_CORE_RUN_<NAME> variable override its field. A missing, unreadable or non-object file
 * leaves the defaults, and a key of the wrong JSON type reads as empty, false or 0.
 */
#include "run/run_knobs.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "text_util.h"

namespace movaro::standin::run {
namespace {

// Unset and empty variables both give null, so an empty value never overrides the side file.
const char* env(const std::string& name) {
  const char* v = std::getenv(("MOVARO_CORE_RUN_" + name).c_str());
  return v && *v ? v : nullptr;
}

// Only "0", "false" and the empty text are false; any other value, such as "no" or "False", counts
// as true.
bool truthy(std::string_view v) {
  return v != "0" && v != "false" && !v.empty();
}

}  // namespace

RunKnobs RunKnobs::load() {
  RunKnobs k;
  if (const char* side = std::getenv("MOVARO_CORE_RUN_KNOBS"); side && *side) {
    std::ifstream in(side);
    // With exceptions off, bad JSON yields a discarded value, which the is_object check rejects.
    const auto j = in ? nlohmann::json::parse(in, nullptr, false) : nlohmann::json();
    if (j.is_object()) {
      auto text = [&](const char* key) {
        return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
      };
      auto flag = [&](const char* key) { return j.contains(key) && j[key].is_boolean() && j[key].get<bool>(); };
      k.ignoreSigterm = flag("ignore_sigterm");
      k.crashAt = text("crash_at");
      k.stallAt = text("stall_at");
      k.stallUntil = text("stall_until");
      // Only a JSON integer counts: 1.5 or "100" gives 0.
      k.stallMs = j.contains("stall_ms") && j["stall_ms"].is_number_integer() ? j["stall_ms"].get<int>() : 0;
      k.leaveDirty = flag("leave_dirty");
      k.logMarker = text("log_marker");
    }
  }
  if (const char* v = env("IGNORE_SIGTERM")) k.ignoreSigterm = truthy(v);
  if (const char* v = env("CRASH_AT")) k.crashAt = v;
  if (const char* v = env("STALL_AT")) k.stallAt = v;
  if (const char* v = env("STALL_UNTIL")) k.stallUntil = v;
  // Unparsable text gives 0, which means a stall with no timed wait.
  if (const char* v = env("STALL_MS")) k.stallMs = static_cast<int>(parseInteger(v).value_or(0));
  if (const char* v = env("LEAVE_DIRTY")) k.leaveDirty = truthy(v);
  if (const char* v = env("LOG_MARKER")) k.logMarker = v;
  return k;
}

}  // namespace movaro::standin::run
