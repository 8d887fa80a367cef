/*
 * Gives tests a DiagnosticLog whose log() appends each call to the public lines list. Every
 * coroutine method finishes at once with an empty result, except exportLog, which throws
 * std::runtime_error while failExport is set so a test can reach the export failure path.
 */
#pragma once

#include <stdexcept>

#include <QList>
#include <QString>

#include "core/diag/diagnostic_log.h"
#include "core/model/app_info.h"

namespace movaro::testing_fakes {

// Keeps every logged line in memory so that a test can check what was reported.
class RecordingLog final : public DiagnosticLog {
 public:
  struct Line {
    LogLevel level;
    QString tag;
    QString message;
  };

  void log(LogLevel level, const QString& tag, const QString& message) noexcept override {
    lines.append({level, tag, message});
  }
  QCoro::Task<> flush() override { co_return; }
  QCoro::Task<> rotateForNewConnection() override { co_return; }
  QCoro::Task<> writeLatencyLog(QString) override { co_return; }
  QCoro::Task<QString> exportLog(AppInfo) override {
    if (failExport) throw std::runtime_error("disk full");
    co_return QString();
  }
  bool failExport = false;
  QCoro::Task<QString> screenText() override { co_return QString(); }

  // Keeps logging order and drops the tag; read lines directly to check tags.
  QStringList messages(LogLevel level) const {
    QStringList out;
    for (const Line& l : lines) {
      if (l.level == level) out.append(l.message);
    }
    return out;
  }

  QList<Line> lines;
};

}  // namespace movaro::testing_fakes
