#pragma once

#include <cstdint>
#include <optional>

#include <QSet>
#include <QString>

namespace movaro {

// A configuration ready to hand to the tunnel platform, with what it was built from.
struct PreparedConfig {
  QString configJson{};
  // The outbounds text it was built from (the subset's when a subset was used).
  QString outboundsJson{};
  // Tags of the connectable nodes the configuration carries.
  QSet<QString> tags{};
  std::optional<std::int64_t> clockOffsetMs{};
  QString rulesSignature{};
  // The node to connect to; "" for a latency-test configuration.
  QString targetTag{};
  // False only for a connection on a target that needs the local rule sets when they could not
  // be installed.
  bool rulesetsReady = true;

  friend bool operator==(const PreparedConfig&, const PreparedConfig&) = default;
};

}  // namespace movaro
