/*
 * Holds a failed engine call and renders it once at construction for what(). The detail is kept
 * but left out of that text.
 */
#include "core/model/kernel_call_exception.h"

namespace movaro {

KernelCallException::KernelCallException(QString message, std::optional<QString> detail, bool panic)
    : message_(std::move(message)), detail_(std::move(detail)), panic_(panic), what_(toString().toStdString()) {}

QString KernelCallException::toString() const {
  return QStringLiteral("KernelCallException(") + message_ + QStringLiteral(", panic: ") +
         (panic_ ? QStringLiteral("true") : QStringLiteral("false")) + u')';
}

}  // namespace movaro
