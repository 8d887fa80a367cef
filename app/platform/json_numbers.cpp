/*
 * Converts JSON numbers and decimal texts to int or int64, returning none instead of doing a cast
 * that would be out of range.
 */
#include "platform/json_numbers.h"

#include <cmath>
#include <limits>

namespace movaro::json_numbers {

namespace {

template <typename T>
std::optional<T> fromDouble(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  // Both bounds are exact powers of two as doubles; the upper one is excluded.
  const double low = static_cast<double>(std::numeric_limits<T>::min());
  // For int, low is -2^31 and high is 2^31, so 2147483647.0 passes and 2147483648.0 does not. For
  // int64 the maximum has no exact double, which is why high is built from the minimum.
  const double high = -low;
  if (value < low || value >= high) return std::nullopt;
  return static_cast<T>(value);
}

template <typename T>
std::optional<T> fromInteger(const nlohmann::ordered_json& value) {
  // nlohmann marks non-negative parsed integers as unsigned. These are checked against the maximum
  // only, so 2^31 fails for int.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(n);
  }
  const auto n = value.get<std::int64_t>();
  if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(n);
}

}  // namespace

std::optional<int> roundedInt(const nlohmann::ordered_json& value) {
  if (value.is_number_integer()) return fromInteger<int>(value);
  // std::round goes half away from zero: 2.5 gives 3, and -2.5 gives -3.
  if (value.is_number_float()) return fromDouble<int>(std::round(value.get<double>()));
  return std::nullopt;
}

std::optional<std::int64_t> truncatedInt64(const nlohmann::ordered_json& value) {
  if (value.is_number_integer()) return fromInteger<std::int64_t>(value);
  if (value.is_number_float()) return fromDouble<std::int64_t>(std::trunc(value.get<double>()));
  return std::nullopt;
}

std::optional<std::int64_t> decimalInt64(const QString& text) {
  qsizetype i = 0;
  // The manual check rejects blanks, "+" alone and "1e3" before toLongLong runs. toLongLong's ok
  // flag then catches overflow, such as a 20-digit text.
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ++i;
  if (i == text.size()) return std::nullopt;
  for (qsizetype j = i; j < text.size(); ++j) {
    if (text[j] < u'0' || text[j] > u'9') return std::nullopt;
  }
  bool ok = false;
  const qlonglong value = text.toLongLong(&ok, 10);
  if (!ok) return std::nullopt;
  return value;
}

std::optional<int> decimalInt(const QString& text) {
  const auto value = decimalInt64(text);
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(*value);
}

}  // namespace movaro::json_numbers
