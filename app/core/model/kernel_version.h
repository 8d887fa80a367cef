#pragma once

#include <optional>

#include <QString>

namespace movaro {

// The short engine version of the about page: "1.19.2 (3af09c1d)", the version alone, or
// "0.1.0 (<revision>)"; none when the text holds neither.
std::optional<QString> kernelDisplayVersion(const QString& text);

}  // namespace movaro
