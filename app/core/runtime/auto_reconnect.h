#pragma once

#include <optional>

#include <QString>

namespace movaro {

class MovaroFailure;

// What a down report after an up one means; in index order.
enum class DropKind { intentional, revoked, suspendedByPlatform, kernelFatal, helperExited, dropped };

QString toName(DropKind value);

struct DropVerdict {
  DropKind kind = DropKind::intentional;

  // From the report's last error (none: the tunnel was stopped on purpose).
  static DropVerdict classify(const std::optional<MovaroFailure>& lastError);
  // Whether an automatic reconnect answers it.
  bool reconnects() const {
    return kind == DropKind::kernelFatal || kind == DropKind::helperExited || kind == DropKind::dropped;
  }

  friend bool operator==(const DropVerdict&, const DropVerdict&) = default;
};

// Whether an automatic reconnect episode goes on after one of its attempts failed with
// `failure`: not for failures that another try cannot mend.
bool continuesAutoReconnectAfter(const MovaroFailure& failure);

}  // namespace movaro
