#pragma once

#include <any>
#include <limits>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

#include "Brand.h"
#include "HelperClock.h"
#include "HelperState.h"
#include "TunnelWatch.h"

class QObject;
class QThreadPool;

namespace movaro::runner {

class CommandRunner;
class WorkQueue;

// The outcome of one request to the helper's socket.
struct HelperReply {
  enum class Kind { reply, connectFailed, noAnswer };
  Kind kind = Kind::noAnswer;
  nlohmann::json object;  // the answer, a JSON object, when kind is reply

  static HelperReply answered(nlohmann::json o) { return {Kind::reply, std::move(o)}; }
  static HelperReply connectFailed() { return {Kind::connectFailed, {}}; }
  static HelperReply noAnswer() { return {Kind::noAnswer, {}}; }
};

// Facts of the running system and application for the environment report.
struct EnvironmentFacts {
  QString osVersion;  // "14.4.1"
  QString machine;    // "x86_64"
  std::optional<QString> shortVersion;
  std::optional<QString> buildVersion;
};

struct HelperClientSetup {
  explicit HelperClientSetup(Brand b) : brand(std::move(b)) {}

  Brand brand;
  HelperClock* clock = nullptr;
  CommandRunner* runner = nullptr;
  // SHA-256 (lower-case hex) of each packaged file, built into Movaro.
  std::map<QString, QString> packagedDigests;
  // The administrator prompt's text.
  std::function<QString()> installPrompt;
  // Lines for the system log, "[Movaro] " included.
  std::function<void(const QString&)> log;
  // Development builds also talk to a helper running as Movaro's own user.
  bool acceptOwnUserPeer = false;
  // Development builds hand these to the installer (and through it to the daemon).
  QList<QPair<QString, QString>> installEnvironment;
  std::function<EnvironmentFacts()> environmentFacts;
};

// Movaro's client of the privileged helper: one JSON request per connection to its socket, the
// install check and installation, the tunnel commands and their state, the log tails and the
// environment report. Built once, on the main thread; every completion runs on the main thread.
class HelperClient {
 public:
  using StartCompletion = std::function<void(std::optional<StartFailure>)>;
  using StopCompletion = std::function<void(bool, std::optional<QString>)>;
  using TextCompletion = std::function<void(std::optional<QString>)>;

  static constexpr std::size_t maxAnswerBytes = 8u << 20;

  explicit HelperClient(HelperClientSetup setup);
  ~HelperClient();
  HelperClient(const HelperClient&) = delete;
  HelperClient& operator=(const HelperClient&) = delete;

  const Brand& brand() const { return setup_.brand; }
  TunnelWatch& watch() { return *watch_; }

  // One exchange; blocks the calling worker thread (never the main thread).
  HelperReply send(const nlohmann::json& request, double timeoutSeconds) const;

  // Concurrent callers of one key share one exchange: `work` runs on the read queue, every
  // joined completion on the main thread in the order the callers joined.
  template <typename T>
  void coalesced(const QString& key, std::function<T()> work, std::function<void(T)> completion) {
    coalescedAny(
        key, [work = std::move(work)]() -> std::any { return work(); },
        [completion = std::move(completion)](const std::any& v) { completion(std::any_cast<T>(v)); });
  }

  void start(const QString& config, StartCompletion completion);
  void status(std::function<void(HelperState, std::optional<QString>)> completion);
  void stop(StopCompletion completion);
  void stopNow(StopCompletion completion);
  void stats(TextCompletion completion);
  void delays(TextCompletion completion);
  void currentProxy(TextCompletion completion);
  void run(nlohmann::json request, double timeoutSeconds, TextCompletion completion);
  void stopAfterFatal(StopCompletion completion = {});

  void prepare(StartCompletion completion);
  // Main thread only.
  std::optional<StartFailure> installFailureInCooldown(HelperClock::Duration now) const;

  static bool hasQuarantine(const QString& path);
  // The end of a regular file, at most max(maxBytes, 1024) bytes, without a partial first line
  // when the read started inside the file; none when it cannot be opened or is no regular file.
  static std::optional<QString> tail(const QString& path, qint64 maxBytes);
  void readKernelLog(qint64 maxBytes, std::function<void(QString)> completion);
  void environmentReport(std::function<void(QStringList)> completion);

  static HelperState state(const std::optional<QString>& status, const std::optional<QString>& phase,
                           bool awaitingFirstPhase);
  static bool reportsPhase(const std::optional<QString>& helperVersion);

  // The shell command that root runs: stage the packaged files in a fresh directory, verify each
  // copy, run the staged script. And the AppleScript source that asks for it.
  QString installCommand(const QString& packagedDir) const;
  static QString appleScriptQuoted(const QString& text);
  static QString installScriptSource(const QString& command, const QString& prompt);

 private:
  struct StatusAnswer {
    HelperState state;
    std::optional<QString> phase;
  };
  struct InstallCheck {
    std::optional<StartFailure> failure;
    bool attempted = false;
  };

  void coalescedAny(const QString& key, std::function<std::any()> work,
                    std::function<void(const std::any&)> completion);
  void onMain(std::function<void()> job) const;
  bool isMainThread() const;
  void inBackground(std::function<void()> job);

  InstallCheck ensureInstalledOnQueue();
  std::optional<StartFailure> installFromQueue();
  void installHelperWithPrompt(StartCompletion done);
  void finishInstall(const struct CommandResult& result, const QString& logPath, StartCompletion done);
  std::pair<bool, std::optional<QString>> sendStop() const;
  StatusAnswer statusWork();
  std::optional<QString> dataOrBraces(const char* cmd);
  void setReportsPhase(bool value);
  QStringList buildEnvironmentReport() const;

  HelperClientSetup setup_;
  std::unique_ptr<QObject> main_;
  std::unique_ptr<TunnelWatch> watch_;

  std::mutex coalesceLock_;
  std::map<QString, std::vector<std::function<void(const std::any&)>>> waiters_;

  std::mutex phaseLock_;
  std::optional<HelperClock::Duration> startAcceptedUptime_;
  bool helperReportsPhase_ = false;
  bool loggedPhaseFallback_ = false;

  // Main thread only.
  struct InstallFailureRecord {
    HelperClock::Duration at;
    StartFailure failure;
  };
  std::optional<InstallFailureRecord> lastInstallFailure_;

  struct PendingInstall;
  std::mutex pendingLock_;
  std::shared_ptr<PendingInstall> pendingInstall_;
  bool closing_ = false;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);

  std::unique_ptr<QThreadPool> pool_;
  std::unique_ptr<WorkQueue> q_;
  std::unique_ptr<WorkQueue> rq_;
};

}  // namespace movaro::runner
