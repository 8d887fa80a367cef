#pragma once

#include <exception>
#include <optional>

#include <QString>

#include "core/model/failure.h"

namespace movaro::channels {
class ChannelError;
}

namespace movaro::MacFailures {

// A channel call that failed as a whole (no handler, not implemented, the channel's own errors).
MovaroFailure channelFailure(const QString& operation, const QString& errorText);
// A channel error of a tunnel command: its code chooses the failure, a Chinese message is shown.
MovaroFailure fromPlatformException(const channels::ChannelError& error);
// The native status report's last error, "kind|detail"; none when blank.
std::optional<MovaroFailure> fromLastError(const std::optional<QString>& text);

// The text of a failed channel call, for details and logs.
QString describe(const std::exception& error);

bool hasChinese(const QString& text);

}  // namespace movaro::MacFailures
