#pragma once

#include <memory>
#include <optional>

#include <QString>
#include <QStringList>

#include "core/async/serial_queue.h"
#include "core/diag/diagnostic_log.h"
#include "core/diag/log_redactor.h"

class QDateTime;
class QObject;

namespace movaro {

class Scheduler;
class TunnelPlatform;

// The diagnostic log in the logs directory: `app.log` for the current connection period,
// `app.log.1` for the previous one, `latency.log` for the latest latency report. Lines are
// collected in memory and appended by one queued flush at a time; every file operation runs on
// one serial queue, so appends, trimming, rotation and the latency file never interleave.
class FileDiagnosticLog final : public DiagnosticLog {
 public:
  static constexpr qint64 kTrimAbove = 524288;
  static constexpr qint64 kTrimKeep = 262144;
  static constexpr int kExportKernelLogBytes = 8388608;
  static constexpr int kScreenMaxLines = 400;

  FileDiagnosticLog(TunnelPlatform& platform, Scheduler& scheduler,
                    QString productName = QStringLiteral("Movaro 沐岚"));
  ~FileDiagnosticLog() override;

  void log(LogLevel level, const QString& tag, const QString& message) noexcept override;
  QCoro::Task<> flush() override;
  QCoro::Task<> rotateForNewConnection() override;
  QCoro::Task<> writeLatencyLog(QString text) override;
  QCoro::Task<QString> exportLog(AppInfo appInfo) override;
  QCoro::Task<QString> screenText() override;

  // One log line, line break included; continuation lines of the message are indented.
  static QString formatLine(const QDateTime& localTime, LogLevel level, const QString& tag, const QString& message);
  static bool isTextEffectivelyEmpty(const QString& text);

 private:
  QCoro::Task<> flushPending();
  QCoro::Task<QString> logsDirectory();
  void scheduleFlush();

  TunnelPlatform& platform_;
  Scheduler& scheduler_;
  QString productName_;
  DefaultLogRedactor redactor_;
  QStringList pending_;
  bool flushQueued_ = false;
  std::optional<QString> logsDir_;
  SerialQueue queue_;
  // Posted flushes die with the log.
  std::unique_ptr<QObject> postContext_;
};

}  // namespace movaro
