#pragma once

#include <exception>
#include <optional>
#include <string>

#include <QString>

namespace movaro {

// Raised by the engine's command-line parsing runs; the subscription parser turns it into a
// MovaroFailure.
class KernelCallException : public std::exception {
 public:
  explicit KernelCallException(QString message, std::optional<QString> detail = std::nullopt, bool panic = false);

  const QString& message() const { return message_; }
  const std::optional<QString>& detail() const { return detail_; }
  // The engine panicked and the panic was caught.
  bool panic() const { return panic_; }

  QString typeName() const { return QStringLiteral("KernelCallException"); }
  // "KernelCallException(<message>, panic: <true|false>)"
  QString toString() const;
  const char* what() const noexcept override { return what_.c_str(); }

  friend bool operator==(const KernelCallException& a, const KernelCallException& b) {
    return a.message_ == b.message_ && a.detail_ == b.detail_ && a.panic_ == b.panic_;
  }

 private:
  QString message_;
  std::optional<QString> detail_;
  bool panic_;
  std::string what_;
};

}  // namespace movaro
