#pragma once

#include <optional>

#include <QString>

namespace movaro {

// The platforms the client knows; layout rules are derived from it.
enum class MovaroPlatform { android, ios, macos, windows };

QString toName(MovaroPlatform platform);
std::optional<MovaroPlatform> movaroPlatformFromName(const QString& name);

}  // namespace movaro
