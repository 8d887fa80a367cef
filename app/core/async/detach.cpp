#include "core/async/detach.h"

#include <QDebug>
#include <QString>

namespace movaro {

QString describeException(const std::exception_ptr& error) {
  if (!error) return QStringLiteral("no failure");
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown failure");
  }
}

namespace detail {

void reportDetachFailure(const DetachErrorSink& sink, std::exception_ptr error) noexcept {
  try {
    if (sink) {
      sink(error);
    } else {
      qWarning().noquote() << "detached task failed:" << describeException(error);
    }
  } catch (...) {
  }
}

}  // namespace detail
}  // namespace movaro
