/*
 * Collects each line a RunnerLog writes, in arrival order, so tests can inspect it.
 */
#pragma once

#include <mutex>

#include <QStringList>

#include "RunnerLog.h"

namespace movaro::runner::testing {

class RecordingLog final : public RunnerLog {
 public:
  // Copies the list under the lock, so a reader gets a stable snapshot while logging goes on.
  QStringList lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void line(const QString& text) override {
    std::lock_guard lock(mutex_);
    lines_.append(text);
  }

 private:
  mutable std::mutex mutex_;
  QStringList lines_;
};

}  // namespace movaro::runner::testing
