/*
 * Gives AutoSelectionReason its names and writes an AutoSelection as one line of text, with an
 * absent region or latency written as null.
 */
#include "core/contracts/node_selector.h"

#include <array>

#include "core/model/enum_names.h"

namespace movaro {

namespace {
// Listed in the order the enumerators are declared.
constexpr std::array<const char*, 4> kReasons = {"preferredFastest", "preferredUntested", "fallbackFastest",
                                                 "fallbackUntested"};
}  // namespace

QString toName(AutoSelectionReason value) { return enum_names::nameOf(kReasons, value); }

QString AutoSelection::toString() const {
  const QString null = QStringLiteral("null");
  // For example, tag a, fallbackFastest, no region and 120 ms give AutoSelection(a,
  // fallbackFastest, null, 120).
  return QStringLiteral("AutoSelection(") + tag + QStringLiteral(", ") + toName(reason) + QStringLiteral(", ") +
         region.value_or(null) + QStringLiteral(", ") + (latencyMs ? QString::number(*latencyMs) : null) + u')';
}

}  // namespace movaro
