#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include "core/async/scheduler.h"
#include "core/model/kernel_parse_answer.h"

namespace movaro {

class CoreProcess;

// The URL test could not start; `missingCore` tells a missing engine from another failure.
class CoreCliException : public std::exception {
 public:
  CoreCliException(QString message, bool missingCore);
  const QString& message() const { return message_; }
  bool missingCore() const { return missingCore_; }
  // "CoreCliException(<message>, missingCore: <true|false>)"
  QString toString() const;
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  QString message_;
  bool missingCore_;
  std::string what_;
};

// A started URL test process, handed to the run that follows it.
struct UrlTestLaunch {
  std::unique_ptr<CoreProcess> process;
  QStringList arguments;
  // Deletes the temporary configuration file (file mode); does nothing in standard-input mode.
  std::function<QCoro::Task<>()> cleanUp;
  QString engineName;
};

// The engine's short command-line runs: which arguments, what goes to standard input, how output
// and exit codes are read, and how long each run may take.
class CoreCli {
 public:
  using CorePathProvider = std::function<QCoro::Task<std::optional<QString>>()>;
  // Throws CoreStartError when the executable cannot be started.
  using ProcessStart = std::function<QCoro::Task<std::unique_ptr<CoreProcess>>(QString executable, QStringList arguments)>;

  struct Settings {
    CorePathProvider corePath;
    ProcessStart start;  // empty: the system's ordinary start (no shell, inherited environment)
    bool configThroughStdin = true;
    std::optional<QString> tempDirectory;
    Scheduler::Duration stdinCallLimit = std::chrono::seconds(60);
    Scheduler::Duration urlTestHardLimit = std::chrono::seconds(120);
    QString missingCoreText = QStringLiteral("内核文件缺失，请重新安装沐岚。");
  };

  CoreCli(Scheduler& scheduler, Settings settings);
  ~CoreCli();

  // The engine's JSON answers; throw KernelCallException. The parse also hands on the non-blank
  // lines of standard error, trimmed, that the engine wrote on success.
  QCoro::Task<KernelParseAnswer> parseSubscription(QString text);
  QCoro::Task<QString> importConfigWithWarnings(QString text);
  // One JSON object as text; never throws.
  QCoro::Task<QString> ntpProbe(QString servers, Scheduler::Duration timeout);
  // Throws CoreCliException.
  QCoro::Task<UrlTestLaunch> startUrlTest(std::optional<std::int64_t> clockOffsetMs, QString config);

  Scheduler::Duration urlTestHardLimit() const { return settings_.urlTestHardLimit; }

  // The executable's name in messages: the part after the last "/" or "\".
  static QString nameOf(const QString& path);
  // First line of a text, trimmed, cut to 200 characters plus "…".
  static QString firstLine(const QString& text);
  static QString abnormalExitMessage(const QString& path, int exitCode, const QString& standardError);

 private:
  struct Output {
    QString standardOutput;
    QString standardError;  // trimmed
  };
  QCoro::Task<Output> stdinCall(QString flag, QString input);
  QCoro::Task<std::unique_ptr<CoreProcess>> startProcess(const QString& executable, const QStringList& arguments);
  void purgeStaleOnce(const QString& directory);

  Scheduler& scheduler_;
  Settings settings_;
  bool stalePurged_ = false;
};

}  // namespace movaro
