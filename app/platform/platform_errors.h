#pragma once

#include <stdexcept>

#include <QString>

#include "core/contracts/unsupported_operation_error.h"

namespace movaro {

// An argument was refused before anything was sent.
class ArgumentError : public std::invalid_argument {
 public:
  ArgumentError(QString name, QString message, QString invalidValue)
      : std::invalid_argument((name + QStringLiteral(": ") + message).toStdString()),
        name_(std::move(name)),
        message_(std::move(message)),
        invalidValue_(std::move(invalidValue)) {}
  const QString& name() const { return name_; }
  const QString& message() const { return message_; }
  // Shown in logs as given; never a secret's bytes.
  const QString& invalidValue() const { return invalidValue_; }

 private:
  QString name_;
  QString message_;
  QString invalidValue_;
};

}  // namespace movaro
