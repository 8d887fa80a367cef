#include "core/async/detach.h"

#include <QCoreApplication>
#include <QDebug>
#include <QString>

#include "core/async/shared_future.h"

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

namespace {

// A result still pending when the application object goes is dropped with the events that
// would have set it (a sheet open at quit, whose closing was queued): nothing went wrong.
bool abandonedAtQuit(const std::exception_ptr& error) {
  if (QCoreApplication::instance() && !QCoreApplication::closingDown()) return false;
  try {
    std::rethrow_exception(error);
  } catch (const BrokenPromise&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

void reportDetachFailure(const DetachErrorSink& sink, std::exception_ptr error) noexcept {
  try {
    if (abandonedAtQuit(error)) return;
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
