#pragma once

#include <functional>
#include <memory>

#include <QString>

namespace movaro::runner {

// Where Movaro's own log lines go: the system log on macOS, standard error here. Every line
// carries the prefix "[Movaro] ", added by write(). Tests put a recorder in its place.
class RunnerLog {
 public:
  static constexpr const char* kPrefix = "[Movaro] ";

  virtual ~RunnerLog() = default;
  // `message` without the prefix. Safe from any thread.
  void write(const QString& message) { line(QString::fromLatin1(kPrefix) + message); }
  // For code that hands over whole lines, "[Movaro] " included (the helper client's hooks).
  static std::function<void(const QString&)> lineSink(std::shared_ptr<RunnerLog> log) {
    return [log = std::move(log)](const QString& text) { log->line(text); };
  }

 protected:
  virtual void line(const QString& text) = 0;
};

class StandardErrorRunnerLog final : public RunnerLog {
 protected:
  void line(const QString& text) override;
};

}  // namespace movaro::runner
