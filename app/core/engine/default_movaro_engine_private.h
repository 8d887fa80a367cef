// What the engine's two sources share: the log tag, the node selector and the logged detach.
#pragma once

#include <utility>

#include <QString>

#include "core/async/detach.h"
#include "core/diag/diagnostic_log.h"
#include "core/engine/default_movaro_engine.h"

namespace movaro {

class DefaultNodeSelector;

namespace engine_detail {

inline const QString kTag = QStringLiteral("engine");

const DefaultNodeSelector& nodeSelector();

}  // namespace engine_detail

template <typename T>
void DefaultMovaroEngine::detachLogged(QCoro::Task<T> task, QString what) {
  DiagnosticLog* log = &deps_.log;
  detach(std::move(task), [log, what](std::exception_ptr error) {
    log->warn(engine_detail::kTag, what + QStringLiteral(" failed: ") + describeException(error));
  });
}

}  // namespace movaro
