#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include "core/async/scheduler.h"
#include "core/contracts/update/update_installer.h"
#include "bundle_id.h"

namespace movaro {

class SystemPaths;

// The swap script as this build writes it: release builds keep its fixed PATH, PlistBuddy path and
// locale; development builds point them at the simulated tools' folder and C.UTF-8.
QString macSwapScriptText(const SystemPaths& paths);

struct ScriptRun {
  int exitCode = 0;
  QString output{};
  friend bool operator==(const ScriptRun&, const ScriptRun&) = default;
};

struct ZipProbe {
  std::optional<QString> appName{};
  QString detail{};
  bool undecided = false;  // zip64 fields this reader does not follow: the script decides
  friend bool operator==(const ZipProbe&, const ZipProbe&) = default;
};

// Installs a verified package by replacing the whole application bundle through the swap script:
// "verify" while the application runs, then "swap" detached, then the application quits.
class MacUpdateInstaller final : public UpdateInstaller {
 public:
  using QuitRequest = std::function<QCoro::Task<bool>()>;
  // Runs a program to its end within a time limit; -1 and a kill note when the limit passed.
  using RunScript = std::function<QCoro::Task<ScriptRun>(QString program, QStringList arguments,
                                                         Scheduler::Duration limit)>;
  // Starts a program detached and gives its process id; throws std::runtime_error.
  using StartDetached = std::function<qint64(QString program, QStringList arguments)>;
  using KillProcess = std::function<void(qint64 pid, int signal)>;
  // Runs its argument once when the application ends through its normal quit, never after a crash.
  using OnNormalQuit = std::function<void(std::function<void()>)>;

  static constexpr auto kVerifyLimit = std::chrono::seconds(180);
  static constexpr auto kProcessLookLimit = std::chrono::seconds(10);
  static inline const QString kBundleId = QStringLiteral(MOVARO_BUNDLE_ID);

  struct Settings {
    QString executable{};           // resolved path of the running executable
    std::optional<QString> home{};  // none when unknown
    qint64 ownPid = 0;
    QString scriptText{};           // what is staged as swap.sh
    QString utf8Locale = QStringLiteral("en_US.UTF-8");  // one that the system has, as the script's
    QString plistBuddy = QStringLiteral("/usr/libexec/PlistBuddy");
  };

  MacUpdateInstaller(Scheduler& scheduler, QuitRequest quit, Settings settings);
  // This process: its executable, its pid, the home of `paths` in development builds and HOME in
  // release builds.
  static Settings settingsOfThisProcess(const SystemPaths& paths);

  void setRunScript(RunScript run) { run_ = std::move(run); }
  void setStartDetached(StartDetached start) { start_ = std::move(start); }
  void setKillProcess(KillProcess kill) { kill_ = std::move(kill); }
  void setOnNormalQuit(OnNormalQuit onQuit) { onNormalQuit_ = std::move(onQuit); }

  QCoro::Task<UpdateTarget> target() override;
  QCoro::Task<InstallOutcome> install(VerifiedPackage package) override;
  // A swap of the staged script still runs: its script is staged and a process runs it in mode "swap".
  QCoro::Task<bool> installUnderWay() override;
  // Leaves "<build> <pid>" in the stage for the swap's launch check, and adds " quit" when this
  // process ends through its normal quit; only while a stage is there.
  QCoro::Task<> confirmStarted(qint64 build) override;
  // CFBundleVersion of the bundle at this copy's path.
  QCoro::Task<std::optional<qint64>> installedBuild() override;
  // Hidden bundles beside the target and the script's entries in the stage that a swap ended
  // halfway left: a missing bundle is restored from them, the rest removed once a bundle is in place.
  QCoro::Task<QStringList> clearInterrupted() override;
  std::optional<QString> wordPath() const;

  static QString adminPrompt();
  static std::optional<QString> whyNotReplaceable(const QString& bundle);
  static ZipProbe probeZip(const QString& packagePath);
  static std::optional<QString> appBundleOf(const QString& executable);
  static QString tail(const QString& output);

  std::optional<QString> bundle() const;
  std::optional<QString> downloadDirectory() const;
  std::optional<QString> stageDirectory() const;
  std::optional<QString> logPath() const;
  std::optional<QString> stagedScript() const;

  // The real functions: a run in a process group of its own whose whole group is killed at the
  // limit, and a detached start in a session of its own.
  static QCoro::Task<ScriptRun> defaultRunScript(Scheduler& scheduler, QString program, QStringList arguments,
                                                 Scheduler::Duration limit);
  static qint64 defaultStartDetached(QString program, QStringList arguments);

 private:
  Scheduler& scheduler_;
  QuitRequest quit_;
  Settings settings_;
  RunScript run_;
  StartDetached start_;
  KillProcess kill_;
  OnNormalQuit onNormalQuit_;
};

}  // namespace movaro
