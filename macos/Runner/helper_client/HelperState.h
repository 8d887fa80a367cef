#pragma once

#include <optional>

#include <QString>
#include <QStringView>

namespace movaro::runner {

// The tunnel's state as Movaro sees it through the helper's status answers.
enum class HelperState { connected, disconnecting, disconnected, connecting, unreachable, unknown };

QString toName(HelperState state);
std::optional<HelperState> helperStateFromName(QStringView name);

// A failed start, prepare or installation: a snake_case code for the channel, the user's text
// (may be empty) and a detail for the diagnostic log.
struct StartFailure {
  QString code;
  QString message;
  QString detail;
  bool operator==(const StartFailure&) const = default;
};

}  // namespace movaro::runner
