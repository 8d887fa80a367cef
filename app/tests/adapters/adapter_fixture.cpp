/*
 * Runs twenty rounds of posted-event delivery and processing so chains of queued messages settle.
 */
#include "adapter_fixture.h"

#include <QCoreApplication>

namespace movaro::test_support {

void drainEvents() {
  for (int i = 0; i < 20; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

}  // namespace movaro::test_support
