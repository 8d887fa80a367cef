#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace movaro {

struct PersistedState;

// The JSON form of PersistedState. Decoding is lenient: a value of the wrong JSON type counts as
// missing, so a damaged or partial object still gives the state that survived.
class PersistedStateCodec {
 public:
  // Keys in their fixed order; times as integer UTC milliseconds, rounded down.
  static nlohmann::ordered_json encode(const PersistedState& state);
  // The text of encode(state).dump(), written straight from the state.
  static std::string encodeText(const PersistedState& state);
  // Never throws for content.
  static PersistedState decode(const nlohmann::ordered_json& object);
  // The integer under "schemaVersion", or 1 when it is missing or not an integer.
  static long long schemaVersionOf(const nlohmann::ordered_json& object);
};

}  // namespace movaro
