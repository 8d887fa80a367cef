#pragma once

#include <optional>

#include <QString>

namespace movaro {

// The connection phase as the screens show it.
enum class DisplayPhase { disconnected, connecting, connected, failed };

QString toName(DisplayPhase value);
std::optional<DisplayPhase> displayPhaseFromName(const QString& name);

}  // namespace movaro
