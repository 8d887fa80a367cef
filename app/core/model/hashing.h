/*
 * Combines per-field hashes into one value for the model types' qHash overloads, folding the
 * fields in argument order.
 */
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>

#include <QHashFunctions>

namespace movaro::hashing {

template <typename T>
std::size_t one(const T& value) {
  if constexpr (std::is_enum_v<T>) {
    // Enums hash by their underlying integer.
    return ::qHash(static_cast<std::underlying_type_t<T>>(value), 0);
  } else {
    using ::qHash;
    return qHash(value, 0);
  }
}

template <typename T>
std::size_t one(const std::optional<T>& value) {
  // Present and absent values are hashed from different leading tags.
  return value ? ::qHash(1, one(*value)) : ::qHash(0, 0);
}

// Combines the hashes of the fields in declaration order.
template <typename... Ts>
std::size_t combine(std::size_t seed, const Ts&... values) {
  QtPrivate::QHashCombine mix{};
  ((seed = mix(seed, one(values))), ...);
  return seed;
}

}  // namespace movaro::hashing
