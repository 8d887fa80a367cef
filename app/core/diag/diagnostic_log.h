#pragma once

#include <QString>
#include <QCoro/QCoroTask>

#include "core/diag/log_level.h"

namespace movaro {

struct AppInfo;

// The one diagnostic log of App. `log` only formats and queues a line: it never blocks and never
// throws, so any component may call it anywhere.
class DiagnosticLog {
 public:
  virtual ~DiagnosticLog() = default;

  virtual void log(LogLevel level, const QString& tag, const QString& message) noexcept = 0;

  void info(const QString& tag, const QString& message) noexcept { log(LogLevel::info, tag, message); }
  void warn(const QString& tag, const QString& message) noexcept { log(LogLevel::warn, tag, message); }
  void error(const QString& tag, const QString& message) noexcept { log(LogLevel::error, tag, message); }

  // Completes when every line logged before the call is in the file.
  virtual QCoro::Task<> flush() = 0;
  // Starts a new connection period: the current file becomes the previous one.
  virtual QCoro::Task<> rotateForNewConnection() = 0;
  // Replaces the latency report as a whole.
  virtual QCoro::Task<> writeLatencyLog(QString text) = 0;
  // Writes the diagnostic file (host names masked) and gives its path; throws on file errors.
  virtual QCoro::Task<QString> exportLog(AppInfo appInfo) = 0;
  // The tails of the five sources, host names masked, for the screen.
  virtual QCoro::Task<QString> screenText() = 0;
};

}  // namespace movaro
