#pragma once

#include <QString>

namespace movaro {

// The engine's external controller for quick connections on Windows.
struct ControlEndpoint {
  int port = 0;  // 1..65535
  QString secret{};

  // "127.0.0.1:" + port
  QString address() const { return QStringLiteral("127.0.0.1:") + QString::number(port); }

  friend bool operator==(const ControlEndpoint&, const ControlEndpoint&) = default;
};

}  // namespace movaro
