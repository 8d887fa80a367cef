#pragma once

#include <stdexcept>

#include <QString>

namespace movaro {

// A platform that lacks an operation says so with this error (hot reload, the one-node URL test),
// so that callers can fall back instead of reporting a failure.
class UnsupportedOperationError : public std::runtime_error {
 public:
  explicit UnsupportedOperationError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

}  // namespace movaro
