#pragma once

#include <functional>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "SystemPaths.h"

namespace movaro::runner {

struct CommandResult {
  bool started = false;
  QString startError;  // why the tool could not be started
  int exitCode = -1;   // -1 when it crashed
  QByteArray standardOutput;
  QByteArray standardError;
};

// Runs macOS system tools by their name (SystemPaths::tool), never through a shell.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Starts `tool` with `arguments`, writes `input` to its standard input and closes it; `done`
  // runs on the thread that called run (which has an event loop) once the tool has ended.
  virtual void run(const QString& tool, const QStringList& arguments, const QByteArray& input,
                   std::function<void(CommandResult)> done) = 0;
  // The same, and answers a stop: calling it kills the tool when it still runs (`done` then gets
  // a crash, exit code -1). The default, for runners whose tools always end, stops nothing.
  virtual std::function<void()> runStoppable(const QString& tool, const QStringList& arguments,
                                             const QByteArray& input, std::function<void(CommandResult)> done) {
    run(tool, arguments, input, std::move(done));
    return [] {};
  }
};

class ProcessCommandRunner final : public CommandRunner {
 public:
  explicit ProcessCommandRunner(SystemPaths paths);
  void run(const QString& tool, const QStringList& arguments, const QByteArray& input,
           std::function<void(CommandResult)> done) override;
  // Both output streams are read as they arrive, so a chatty tool never stalls on a full pipe.
  std::function<void()> runStoppable(const QString& tool, const QStringList& arguments, const QByteArray& input,
                                     std::function<void(CommandResult)> done) override;

 private:
  SystemPaths paths_;
};

}  // namespace movaro::runner
