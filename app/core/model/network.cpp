/*
 * Maps NetworkKind to and from its text name through one name table, and hashes a NetworkSnapshot
 * over the same four fields its defaulted equality compares.
 */
#include "core/model/network.h"

#include <array>

#include "core/model/enum_names.h"
#include "core/model/hashing.h"

namespace movaro {

namespace {
// Names in the declaration order of NetworkKind; a new kind needs its name inserted at the same
// position.
constexpr std::array<const char*, 5> kKinds = {"wifi", "ethernet", "cellular", "other", "none"};
}

QString toName(NetworkKind value) { return enum_names::nameOf(kKinds, value); }
std::optional<NetworkKind> networkKindFromName(const QString& name) {
  return enum_names::valueOf<NetworkKind>(kKinds, name);
}

std::size_t qHash(const NetworkSnapshot& v, std::size_t seed) noexcept {
  return hashing::combine(seed, v.kind, v.expensive, v.constrained, v.iface);
}

}  // namespace movaro
