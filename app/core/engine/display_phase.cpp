/*
 * Maps each DisplayPhase to its lowercase name and back, through one name table kept in the enum's
 * order.
 */
#include "core/engine/display_phase.h"

#include <array>

#include "core/model/enum_names.h"

namespace movaro {

namespace {
constexpr std::array<const char*, 4> kNames = {"disconnected", "connecting", "connected", "failed"};
}  // namespace

QString toName(DisplayPhase value) { return enum_names::nameOf(kNames, value); }

std::optional<DisplayPhase> displayPhaseFromName(const QString& name) {
  return enum_names::valueOf<DisplayPhase>(kNames, name);
}

}  // namespace movaro
