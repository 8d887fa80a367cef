#pragma once

#include <cstddef>
#include <optional>

#include <QString>

namespace movaro {

enum class NetworkKind { wifi, ethernet, cellular, other, none };

QString toName(NetworkKind value);
std::optional<NetworkKind> networkKindFromName(const QString& name);

// The current default network. The default value is the neutral snapshot.
struct NetworkSnapshot {
  NetworkKind kind = NetworkKind::other;
  bool expensive = false;
  bool constrained = false;
  std::optional<QString> iface{};

  friend bool operator==(const NetworkSnapshot&, const NetworkSnapshot&) = default;
};

std::size_t qHash(const NetworkSnapshot& value, std::size_t seed = 0) noexcept;

}  // namespace movaro
