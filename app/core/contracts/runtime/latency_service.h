#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>
#include <QStringList>

#include "core/async/cancel_token.h"
#include "core/async/scheduler.h"

namespace movaro {

// Node latencies measured through the engine.
class LatencyService {
 public:
  virtual ~LatencyService() = default;

  // Milliseconds by tag for the given tags only (0 or less: the test failed; absent: not
  // measured), reusing a running round. `budget` bounds the polling; preparing and starting the
  // test come on top of it.
  virtual QCoro::Task<QHash<QString, int>> probe(QStringList tags, CancelToken cancel, Scheduler::Duration budget) = 0;
};

}  // namespace movaro
