#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>

#include <QCoro/QCoroTask>
#include <QString>

#include "core/async/async_broadcast.h"
#include "core/async/cancel_token.h"
#include "core/async/shared_future.h"
#include "core/async/timer.h"
#include "core/model/network.h"
#include "core/update/update_controls.h"
#include "core/update/update_state.h"
#include "core/contracts/update/update_installer.h"

namespace movaro {

class DiagnosticLog;
class KeyValueStore;
class Scheduler;
class UpdateChecker;
class UpdateDownloader;

// The one state machine of the application's self-update: when to check, which offer to take,
// downloading and verifying in the background or for the user, handing the package to the
// installer, and what to do after the next start. Runs on the event loop only.
class UpdateCenter final : public UpdateControls {
 public:
  static constexpr std::chrono::seconds kFirstCheck{8};
  static constexpr std::chrono::seconds kCheckInterval{21600};
  // How often a copy started during an install looks whether that install has ended.
  static constexpr std::chrono::seconds kUnderWayLook{2};
  static constexpr qint64 kForegroundGapMs = 21600000;
  static constexpr qint64 kMarkerAheadMs = 60000;
  static constexpr qint64 kMarkerAgeMs = 600000;
  static constexpr std::int64_t kStaleEntryMicros = 86400000000;

  static constexpr const char* kLastCheckKey = "movaro.update.lastCheckAtMs";
  static constexpr const char* kInstallIdKey = "movaro.update.installId";
  static constexpr const char* kIgnoredBuildKey = "movaro.update.ignoredBuild";
  static constexpr const char* kPendingBuildKey = "movaro.update.pendingBuild";
  static constexpr const char* kReconnectKey = "movaro.update.reconnect";
  static constexpr const char* kAwaitingPermissionKey = "movaro.update.awaitingPermission";

  struct Inputs {
    UpdateChecker& checker;
    UpdateDownloader& downloader;
    UpdateInstaller& installer;
    KeyValueStore& store;
    DiagnosticLog& log;
    Scheduler& scheduler;
    qint64 currentBuild = 0;
    // True while the tunnel is connected or connecting.
    std::function<bool()> isConnected;
    // Connects the tunnel when it is disconnected or failed.
    std::function<QCoro::Task<>()> reconnect;
    // The current network.
    std::function<QCoro::Task<NetworkSnapshot>()> network;
    bool meteredAware = false;  // metered networks hold downloads back
    bool periodic = true;       // checks repeat every kCheckInterval
    // Writes the skipped build with the user's settings (MovaroEngine::keepSetting), so that a
    // refusal is told and tried again as theirs is; the store is written directly without it.
    std::function<QCoro::Task<>(QString key, qint64 value)> keepSetting{};
  };

  explicit UpdateCenter(Inputs inputs);
  ~UpdateCenter() override;
  UpdateCenter(const UpdateCenter&) = delete;
  UpdateCenter& operator=(const UpdateCenter&) = delete;

  // Once per centre: asks the installer's target, finishes what an earlier install left, then
  // schedules the checks.
  QCoro::Task<> start() override;
  void onForeground() override;
  // One check at a time: a call while one runs joins it.
  QCoro::Task<> checkNow(bool manual = false) override;
  QCoro::Task<> startUpdate() override;
  QCoro::Task<> ignore() override;
  void postpone() override;
  void promptShown() override;
  void backgroundDownload() override;
  QCoro::Task<> confirmMeteredDownload() override;
  void cancelMeteredDownload() override;
  QCoro::Task<> requestInstallPermission() override;
  void clearManualResult() override;

  bool supported() const override { return target_.supported(); }
  const UpdateState& state() const override { return state_; }
  // Every new state, delivered from the event loop in order.
  AsyncBroadcast<UpdateState>& changes() { return changes_; }
  Registration listenChanges(std::function<void(const UpdateState&)> listener) override {
    return changes_.listen(std::move(listener));
  }

  // Whether a name of the download directory is a package (or its part file); gives its build.
  static std::optional<qint64> packageBuildOf(const QString& fileName);

 private:
  void set(UpdateState state);
  void change(const UpdateState::Change& change) { set(state_.copyWith(change)); }
  qint64 nowMs() const;

  QCoro::Task<> afterUpgrade();
  QCoro::Task<> takeReconnectMarker();
  QCoro::Task<> clearInterrupted();
  // An install handed off by an earlier run still runs: nothing installs until it has ended.
  void enterUnderWay(qint64 build);
  QCoro::Task<> lookAtUnderWay();
  QCoro::Task<> judgeEndedInstall(qint64 build);
  QCoro::Task<> noteIncompleteInstall(qint64 build);
  QCoro::Task<> runCheck();
  QCoro::Task<> check();
  QCoro::Task<QString> installId();
  QCoro::Task<> adopt(UpdateOffer offer, bool manual);
  void maybePrompt(UpdatePrompt prompt, const UpdateOffer& offer);
  QCoro::Task<bool> metered();
  QCoro::Task<bool> permissionGranted();
  QCoro::Task<> runDownload(bool engaged);
  QCoro::Task<> startEngagedDownload();
  QCoro::Task<> install(VerifiedPackage package);
  // The install's steps; install() settles what they raise.
  QCoro::Task<> runInstall(VerifiedPackage package);
  QCoro::Task<> rollbackMarkers();
  void withdraw();
  void wipeDownloads(bool everything);
  bool isIgnored(qint64 build) const;

  // Background work: started without waiting, its unexpected failure settled by phase.
  void launch(QCoro::Task<> task);
  void settleAfterFailure(const QString& what, const std::exception_ptr& error);
  void settleFailedDownload(const CancelToken& token, bool engaged);
  QCoro::Task<> settleFailedInstall();

  Inputs in_;
  UpdateState state_;
  AsyncBroadcast<UpdateState> changes_;
  UpdateTarget target_;
  std::optional<VerifiedPackage> package_;
  InFlight<void> inFlight_;
  bool manual_ = false;
  std::optional<CancelToken> downloadCancel_;
  bool started_ = false;
  std::set<qint64> prompted_;
  std::optional<qint64> failedBuild_;
  // The build skipped in this run, in force also while the store has not taken it.
  std::optional<qint64> ignored_;
  Timer firstCheck_;
  Timer periodicCheck_;
  // The build of the install under way, while this copy waits for its end.
  std::optional<qint64> underWay_;
  bool lookingAtUnderWay_ = false;
  Timer underWayLook_;
};

}  // namespace movaro
