#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include <QString>

// Value names of enumerations whose values run 0..N-1 in declaration order.
namespace movaro::enum_names {

template <typename E, std::size_t N>
QString nameOf(const std::array<const char*, N>& names, E value) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? QString::fromLatin1(names[index]) : QString();
}

template <typename E, std::size_t N>
std::optional<E> valueOf(const std::array<const char*, N>& names, const QString& name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (name == QLatin1String(names[i])) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace movaro::enum_names
