#pragma once

#include <QString>

#include "core/model/storage_failure.h"

namespace movaro {

// A failed call's errno as the screens tell it apart; `other` carries `detail`.
StorageFailure storageFailureOfSystemError(int systemError, const QString& detail);

// Why a file at `filePath` cannot be written now, for writers that learn only that a write
// failed: the file system is read-only, its folder takes no new file, the device is full, or the
// file itself refuses changes. `other` with `detail` when every probe passes.
StorageFailure probeWriteFailure(const QString& filePath, const QString& detail);

}  // namespace movaro
