#pragma once

#include <cstdint>
#include <optional>

#include <QString>
#include <nlohmann/json.hpp>

namespace movaro::json_numbers {

// Numbers read from the engine and the native side. A value that does not fit the result (1e300,
// NaN, a 20-digit text) counts as unreadable: converting it would be undefined behaviour.

// An integer as it is, any other number rounded half away from zero.
std::optional<int> roundedInt(const nlohmann::ordered_json& value);
// The integer part of any number.
std::optional<std::int64_t> truncatedInt64(const nlohmann::ordered_json& value);
// A decimal integer text with an optional sign; no blanks.
std::optional<int> decimalInt(const QString& text);
std::optional<std::int64_t> decimalInt64(const QString& text);

}  // namespace movaro::json_numbers
