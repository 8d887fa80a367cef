/*
 * Logs SyncBroadcast listener failures as warnings, swallowing anything the logging itself throws.
 */
#include "core/async/sync_broadcast.h"

#include <QDebug>
#include <QString>

#include "core/async/detach.h"

namespace movaro::detail {

void reportListenerFailure(std::exception_ptr error) noexcept {
  try {
    qWarning().noquote() << "listener failed:" << describeException(error);
  } catch (...) {
  }
}

}  // namespace movaro::detail
