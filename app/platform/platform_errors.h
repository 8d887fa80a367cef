#pragma once

#include <stdexcept>

#include <QString>

namespace movaro {

// The platform cannot do this at all; callers check the capabilities first.
class UnsupportedOperationError : public std::runtime_error {
 public:
  explicit UnsupportedOperationError(const QString& message)
      : std::runtime_error(message.toStdString()), message_(message) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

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
