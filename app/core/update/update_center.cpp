/*
 * Runs the app's update lifecycle: start() reads the install target, settles what an earlier
 * install left behind, and schedules checks. Each check fetches a manifest, picks an offer for
 * this install's rollout bucket and hands it to adopt(), which finds or downloads a verified
 * package and may install it. All user-visible status lives in state_; set() replaces it whole and
 * publishes it on changes_. downloadCancel_ names the one current download, prompted_ holds builds
 * already shown this run, and the store keeps the pending-build, reconnect, ignored-build and
 * awaiting-permission keys that carry an install across restarts. start() must run first:
 * onForeground() does nothing until it has.
 */
#include "core/update/update_center.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

#include <openssl/rand.h>

#include <QRegularExpression>
#include <nlohmann/json.hpp>

#include "core/async/detach.h"
#include "core/async/scheduler.h"
#include "core/async/settle.h"
#include "core/diag/diagnostic_log.h"
#include "core/diag/exception_type_name.h"
#include "core/storage/key_value_store.h"
#include "core/update/update_checker.h"
#include "core/update/update_downloader.h"
#include "core/update/update_texts.h"

namespace movaro {

namespace {

const QString kTag = QStringLiteral("update");

QString key(const char* name) { return QString::fromLatin1(name); }

// Yields an engaged outer optional holding an empty inner one; the calls below pass it in a Change
// where a field is to be cleared, and pass toValue() where a field is to be set.
template <typename T>
std::optional<std::optional<T>> cleared() {
  return std::optional<std::optional<T>>(std::in_place, std::nullopt);
}

template <typename T>
std::optional<std::optional<T>> toValue(T value) {
  return std::optional<std::optional<T>>(std::in_place, std::move(value));
}

// For these codes the package itself is blamed: runInstall drops it and wipes the downloads, going
// back to available so that a fresh download follows. Any other failure keeps the package and
// stays ready.
bool isPackageAtFault(const QString& code) {
  return code == u"signatureMismatch" || code == u"packageMismatch" || code == u"notNewer" ||
         code == u"invalidPackage";
}

// lstat reads a link's own time, not its target's. Seconds and nanoseconds are joined into
// microseconds, e.g. tv_sec 2 and tv_nsec 500000 give 2000500. The thrown filesystem_error ends
// wipeDownloads' whole sweep.
std::int64_t modificationMicros(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    throw std::filesystem::filesystem_error("lstat", path, std::error_code(errno, std::generic_category()));
  }
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000 + info.st_mtim.tv_nsec / 1000;
}

}  // namespace

UpdateCenter::UpdateCenter(Inputs inputs) : in_(std::move(inputs)) {}

UpdateCenter::~UpdateCenter() = default;

void UpdateCenter::set(UpdateState state) {
  state_ = std::move(state);
  changes_.publish(state_);
}

qint64 UpdateCenter::nowMs() const { return in_.scheduler.now().toMillisSinceEpoch(); }

// Takes the last dash-separated number before the extension, e.g. "app-1.2-456.apk.part" gives
// 456. Names that don't match give nullopt, and wipeDownloads then judges them by age. An
// unreadable build gives 0, which is at or below any current build, so the file is swept as old.
std::optional<qint64> UpdateCenter::packageBuildOf(const QString& fileName) {
  static const QRegularExpression pattern(
      QStringLiteral("^[a-z0-9-]+-[0-9A-Za-z.+_-]+-(\\d+)\\.(apk|exe|zip)(\\.part)?$"));
  const auto match = pattern.match(fileName);
  if (!match.hasMatch()) return std::nullopt;
  bool ok = false;
  const qint64 build = match.captured(1).toLongLong(&ok);
  // A build too long to read is no newer build of ours.
  return ok ? build : 0;
}

// A build ignored during this run (ignored_) wins over the stored value, so the check does not
// wait on a slow or failing store write.
bool UpdateCenter::isIgnored(qint64 build) const {
  if (ignored_) return *ignored_ == build;
  const auto ignored = in_.store.getInt(key(kIgnoredBuildKey));
  return ignored && *ignored == build;
}

// ---- start ----

QCoro::Task<> UpdateCenter::start() {
  if (started_) co_return;
  started_ = true;
  try {
    target_ = co_await in_.installer.target();
  } catch (...) {
    in_.log.warn(kTag, QStringLiteral("target failed: ") + exceptionTypeName(std::current_exception()));
    target_ = UpdateTarget::unsupportedTarget();
  }
  QString line = QStringLiteral("start: build %1, %2 %3")
                     .arg(QString::number(in_.currentBuild), toName(target_.kind),
                          target_.platformKeys.join(QLatin1Char('/')));
  if (!target_.description.isEmpty()) line += QStringLiteral(" (") + target_.description + QLatin1Char(')');
  in_.log.info(kTag, line);

  if (supported()) co_await clearInterrupted();
  co_await afterUpgrade();

  if (!supported()) co_return;
  firstCheck_ = in_.scheduler.singleShot(kFirstCheck, [this] { launch(checkNow()); });
  if (in_.periodic) periodicCheck_ = in_.scheduler.periodic(kCheckInterval, [this] { launch(checkNow()); });
}

// Three cases from the stored pending build. If it is above the current build, that install either
// still runs or failed. If no build is pending, only old or stale entries are wiped. If it is at
// or below the current build, the upgrade landed: the installer is told, the key is dropped and
// every package is wiped. Example: current 120 with pending 121 takes the first case, and pending
// 120 takes the third. The reconnect marker is skipped only when the install is still under way.
QCoro::Task<> UpdateCenter::afterUpgrade() {
  const auto pending = in_.store.getInt(key(kPendingBuildKey));
  if (pending && in_.currentBuild < *pending) {
    // A copy started while the install still runs: the version it ends with judges it, and the
    // reconnect marker is that version's too.
    const auto underWay = co_await settle(in_.installer.installUnderWay());
    if (underWay.value.value_or(false)) {
      enterUnderWay(*pending);
      co_return;
    }
    co_await noteIncompleteInstall(*pending);
  } else if (!pending) {
    wipeDownloads(false);
  } else {
    in_.log.info(kTag, QStringLiteral("upgraded to %1; clearing download cache").arg(in_.currentBuild));
    // The install may still be watching this launch: its word first, before the slower steps.
    const std::exception_ptr unheard = (co_await settle(in_.installer.confirmStarted(in_.currentBuild))).error;
    if (unheard) in_.log.warn(kTag, QStringLiteral("could not tell the install this build started: ") + exceptionTypeName(unheard));
    co_await in_.store.remove(key(kPendingBuildKey));
    wipeDownloads(true);
  }
  co_await takeReconnectMarker();
}

// The marker is removed before it is judged, so a stale or malformed marker is used up after one
// reading.
QCoro::Task<> UpdateCenter::takeReconnectMarker() {
  const auto marker = in_.store.getString(key(kReconnectKey));
  if (!marker) co_return;
  co_await in_.store.remove(key(kReconnectKey));
  std::optional<qint64> at;
  // With exceptions off, bad JSON yields a discarded value that is not an object, so the marker
  // stays without a time and counts as stale.
  const auto json = nlohmann::json::parse(marker->toStdString(), nullptr, false);
  if (json.is_object()) {
    const auto it = json.find("at");
    // "at" is taken as a signed integer, or as an unsigned one if it fits in qint64. Any other
    // type leaves at empty.
    if (it != json.end() && it->is_number_integer() && !it->is_number_unsigned()) at = it->get<std::int64_t>();
    if (it != json.end() && it->is_number_unsigned() &&
        it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
      at = static_cast<qint64>(it->get<std::uint64_t>());
    }
  }
  const qint64 age = at ? nowMs() - *at : 0;
  // The allowed range runs from slightly ahead of the clock (kMarkerAheadMs) to kMarkerAgeMs old.
  // Example: a marker written 5000 ms ago has age 5000 and is fresh only if kMarkerAgeMs is at
  // least 5000.
  const bool fresh = at && age >= -kMarkerAheadMs && age <= kMarkerAgeMs;
  in_.log.info(kTag, QStringLiteral("reconnect marker found (%1); %2")
                         .arg(fresh ? QStringLiteral("fresh") : QStringLiteral("stale"),
                              fresh ? QStringLiteral("reconnecting") : QStringLiteral("ignored")));
  if (!fresh) co_return;
  const std::exception_ptr failure = (co_await settle(in_.reconnect())).error;
  if (failure) in_.log.warn(kTag, QStringLiteral("reconnect after upgrade failed: ") + exceptionTypeName(failure));
}

// A failure is only logged: startup and installs carry on either way.
QCoro::Task<> UpdateCenter::clearInterrupted() {
  auto [lines, failure] = co_await settle(in_.installer.clearInterrupted());
  if (failure) {
    in_.log.warn(kTag, QStringLiteral("clearing an interrupted install failed: ") + exceptionTypeName(failure));
    co_return;
  }
  for (const QString& done : *lines) in_.log.info(kTag, QStringLiteral("interrupted install: ") + done);
}

// The poll is started only if it isn't already running, so calling this again only refreshes the
// build and the state.
void UpdateCenter::enterUnderWay(qint64 build) {
  in_.log.info(kTag, QStringLiteral("install of build %1 still under way").arg(build));
  underWay_ = build;
  change({.phase = UpdatePhase::installing, .handedOff = HandedOffInstall::underWay});
  if (!underWayLook_.isActive())
    underWayLook_ = in_.scheduler.periodic(kUnderWayLook, [this] { launch(lookAtUnderWay()); });
}

// lookingAtUnderWay_ keeps timer ticks from overlapping while a query is pending. underWay_ is
// checked again after the await. A failed query counts as the install having ended.
QCoro::Task<> UpdateCenter::lookAtUnderWay() {
  if (!underWay_ || lookingAtUnderWay_) co_return;
  lookingAtUnderWay_ = true;
  const auto still = co_await settle(in_.installer.installUnderWay());
  lookingAtUnderWay_ = false;
  if (!underWay_ || still.value.value_or(false)) co_return;
  underWayLook_.cancel();
  const qint64 build = *std::exchange(underWay_, std::nullopt);
  co_await judgeEndedInstall(build);
}

// An install that did not complete, whether found at a start or seen ending during the run: its
// build is told as failed and no longer awaited.
QCoro::Task<> UpdateCenter::noteIncompleteInstall(qint64 build) {
  in_.log.warn(kTag, QStringLiteral("previous install of build %1 did not complete").arg(build));
  failedBuild_ = build;
  co_await in_.store.remove(key(kPendingBuildKey));
}

// The install this copy waited for has ended: the bundle now in place says how.
QCoro::Task<> UpdateCenter::judgeEndedInstall(qint64 build) {
  const auto installed = (co_await settle(in_.installer.installedBuild())).value.value_or(std::nullopt);
  if (installed && *installed >= build) {
    in_.log.info(kTag, QStringLiteral("install of build %1 completed; this copy runs build %2 until reopened")
                           .arg(build)
                           .arg(in_.currentBuild));
    if (auto superseded = std::exchange(downloadCancel_, std::nullopt)) superseded->cancel();
    package_.reset();
    firstCheck_.cancel();
    periodicCheck_.cancel();
    UpdateState::Fields done;
    done.prompt = UpdatePrompt::ready;
    done.handedOff = HandedOffInstall::installed;
    set(UpdateState(std::move(done)));
    co_return;
  }
  co_await noteIncompleteInstall(build);
  UpdateState::Change told{.error = toValue(UpdateTexts::systemRejected()), .handedOff = HandedOffInstall::none};
  // The failed offer's build is marked as prompted, so later automatic prompts for it stay quiet
  // unless the offer is forced.
  if (state_.offer()) {
    prompted_.insert(state_.offer()->release.build);
    told.phase = package_ ? UpdatePhase::ready : UpdatePhase::available;
    told.prompt = toValue(package_ ? UpdatePrompt::ready : UpdatePrompt::available);
    told.engaged = false;
  } else {
    told.phase = UpdatePhase::idle;
    told.prompt = toValue(UpdatePrompt::ready);
  }
  change(told);
  co_await takeReconnectMarker();
}

// ---- checks ----

void UpdateCenter::onForeground() {
  if (!started_ || !supported()) return;
  if (const auto last = in_.store.getInt(key(kLastCheckKey))) {
    const qint64 gap = nowMs() - *last;
    if (gap >= 0 && gap < kForegroundGapMs) return;
  }
  launch(checkNow());
}

// A manual check first answers from the known state: unsupported, already installed, or an offer
// already past idle. Otherwise it sets manual_, which the check that is running reads when it
// ends, so joining a running check still gets a manual result.
QCoro::Task<> UpdateCenter::checkNow(bool manual) {
  if (manual) {
    if (state_.manualResult()) change({.manualResult = cleared<ManualCheckResult>()});
    if (!supported()) {
      change({.manualResult = toValue(ManualCheckResult::failed)});
      co_return;
    }
    if (state_.handedOff() == HandedOffInstall::installed) {
      change({.prompt = toValue(UpdatePrompt::ready)});
      co_return;
    }
    if (state_.offer() && state_.phase() != UpdatePhase::idle) {
      change({.prompt = toValue(state_.phase() == UpdatePhase::ready ? UpdatePrompt::ready : UpdatePrompt::available)});
      co_return;
    }
    manual_ = true;
  }
  // inFlight_ shares one runCheck among callers. When one is already running, a manual caller also
  // shows checking while it waits for it.
  if (!inFlight_.isRunning()) {
    const SharedFuture<void> future = inFlight_.join([this] { return runCheck(); });
    co_await future;
    co_return;
  }
  if (manual) change({.checking = true});
  const SharedFuture<void> running = inFlight_.join([this] { return runCheck(); });
  co_await running;
}

// manual_ is reset after every run, whether it failed or not.
QCoro::Task<> UpdateCenter::runCheck() {
  const std::exception_ptr failure = (co_await settle(check())).error;
  if (failure) settleAfterFailure(QStringLiteral("check"), failure);
  manual_ = false;
}

QCoro::Task<> UpdateCenter::check() {
  // A newer version is in place already: this copy offers nothing until it is reopened.
  if (!supported() || state_.handedOff() == HandedOffInstall::installed) co_return;
  change({.checking = true});
  // The time is stored before the fetch, so a failed fetch also counts toward onForeground's gap.
  co_await in_.store.setInt(key(kLastCheckKey), nowMs());

  auto endWithout = [this](ManualCheckResult result) {
    UpdateState::Change c{.checking = false};
    if (manual_) c.manualResult = toValue(result);
    change(c);
  };

  auto [answer, failure] = co_await settle(in_.checker.fetch());
  if (failure) {
    in_.log.warn(kTag, QStringLiteral("check failed: ") + exceptionTypeName(failure));
    endWithout(ManualCheckResult::failed);
    co_return;
  }
  const ManifestFetch& fetched = *answer;
  if (!fetched.errors.isEmpty()) {
    in_.log.info(kTag, QStringLiteral("manifest fetch: ") + fetched.errors.join(QStringLiteral("; ")));
  }
  if (!fetched.manifest) {
    endWithout(ManualCheckResult::failed);
    co_return;
  }
  const UpdateManifest& manifest = *fetched.manifest;
  if (!manifest.skipped.isEmpty()) {
    in_.log.warn(kTag, QStringLiteral("manifest skipped entries: ") + manifest.skipped.join(QLatin1Char(',')));
  }
  const QString id = co_await installId();
  // The bucket comes from the stored install id, so an install stays in the same rollout bucket
  // across runs.
  const int bucket = UpdatePolicy::bucketOf(id);
  const auto offer = UpdatePolicy::pick(bucket, in_.currentBuild, manifest, target_.platformKeys);
  QString line = QStringLiteral("manifest ") + UpdateManifest::formatPublishedAt(manifest.publishedAt) +
                 QStringLiteral(": ");
  if (offer) {
    line += QStringLiteral("offer %1+%2").arg(offer->release.version).arg(offer->release.build);
    if (offer->forced) line += QStringLiteral(" (forced)");
  } else {
    line += QStringLiteral("no update");
  }
  in_.log.info(kTag, line);

  if (!offer) {
    withdraw();
    // Downloads are kept while an install runs, since that install may still use its package.
    if (state_.phase() != UpdatePhase::installing) wipeDownloads(true);
    endWithout(ManualCheckResult::upToDate);
    co_return;
  }
  auto adopting = adopt(*offer, manual_);
  co_await std::move(adopting);
}

// 16 random bytes become 32 hex characters. A stored id shorter than 16 characters is replaced
// with a new one.
QCoro::Task<QString> UpdateCenter::installId() {
  const auto stored = in_.store.getString(key(kInstallIdKey));
  if (stored && stored->size() >= 16) co_return *stored;
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("secure random source failed");
  const QString id = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex());
  co_await in_.store.setString(key(kInstallIdKey), id);
  co_return id;
}

// ---- offers ----

QCoro::Task<> UpdateCenter::adopt(UpdateOffer offer, bool manual) {
  const qint64 build = offer.release.build;
  if (!state_.offer() || state_.offer()->release.build != build) {
    // Cleared first: the superseded download may end inside cancel() and must find itself stale.
    if (auto superseded = std::exchange(downloadCancel_, std::nullopt)) superseded->cancel();
    package_.reset();
    UpdateState::Fields fresh;
    fresh.phase = UpdatePhase::available;
    fresh.offer = offer;
    // While an earlier run's install is under way, the offer is the one being installed.
    if (underWay_) {
      fresh.phase = UpdatePhase::installing;
      fresh.handedOff = HandedOffInstall::underWay;
    }
    set(UpdateState(std::move(fresh)));
  } else {
    change({.offer = toValue(offer)});
  }

  if (!package_) {
    try {
      // The call is made apart from the co_await: GCC 12 mishandles argument temporaries there.
      auto lookup = in_.downloader.existing(offer.release, target_.downloadDirectory, target_.fileSuffix);
      package_ = co_await std::move(lookup);
    } catch (...) {
      package_.reset();
    }
    if (package_ && state_.phase() != UpdatePhase::installing) change({.phase = UpdatePhase::ready});
  }
  change({.checking = false});

  // The key is set while the user was away granting install permission. It is removed whatever
  // happens, and the install resumes only for this build, with a ready package and permission now
  // granted.
  if (const auto awaiting = in_.store.getInt(key(kAwaitingPermissionKey))) {
    co_await in_.store.remove(key(kAwaitingPermissionKey));
    bool resume = *awaiting == build && package_ && state_.phase() == UpdatePhase::ready;
    if (resume) resume = co_await permissionGranted();
    if (resume) {
      in_.log.info(kTag, QStringLiteral("install permission granted while away; resuming install"));
      prompted_.insert(build);
      change({.prompt = toValue(UpdatePrompt::ready), .engaged = true});
      launch(install(*package_));
      co_return;
    }
  }

  const bool ignored = isIgnored(build);
  // A build whose install failed earlier shows its error again, once, while no other error is
  // shown.
  if (failedBuild_ && *failedBuild_ == build && !state_.error()) {
    change({.error = toValue(UpdateTexts::systemRejected())});
    if (!offer.forced) prompted_.insert(build);
  }

  // A manual check always prompts, and downloads only when the offer is available, not ignored and
  // not on a metered network.
  if (manual) {
    change({.prompt = toValue(state_.phase() == UpdatePhase::ready ? UpdatePrompt::ready : UpdatePrompt::available)});
    bool download = state_.phase() == UpdatePhase::available && !ignored;
    if (download) download = !co_await metered();
    if (download) launch(runDownload(false));
    co_return;
  }
  if (ignored && !offer.forced) co_return;
  switch (state_.phase()) {
    case UpdatePhase::ready:
      maybePrompt(UpdatePrompt::ready, offer);
      break;
    // A forced offer prompts at once and still downloads on an unmetered network. A non-forced
    // offer prompts only when metered; otherwise it downloads quietly, and runDownload prompts
    // once it is ready.
    case UpdatePhase::available: {
      const bool isMetered = co_await metered();
      if (offer.forced) maybePrompt(UpdatePrompt::available, offer);
      if (isMetered) {
        if (!offer.forced) maybePrompt(UpdatePrompt::available, offer);
      } else {
        launch(runDownload(false));
      }
      break;
    }
    default:
      break;
  }
}

// Forced offers prompt every time. Others prompt once per build, and prompted_ lives only in
// memory for this run.
void UpdateCenter::maybePrompt(UpdatePrompt prompt, const UpdateOffer& offer) {
  if (!offer.forced && prompted_.contains(offer.release.build)) return;
  change({.prompt = toValue(prompt)});
}

// Without meteredAware nothing counts as metered. A failed network query counts as metered, so the
// download waits for consent.
QCoro::Task<bool> UpdateCenter::metered() {
  if (!in_.meteredAware) co_return false;
  try {
    const NetworkSnapshot network = co_await in_.network();
    co_return network.kind == NetworkKind::cellular || network.expensive;
  } catch (...) {
    co_return true;
  }
}

QCoro::Task<bool> UpdateCenter::permissionGranted() {
  try {
    const InstallPermission permission = co_await in_.installer.permission();
    co_return permission == InstallPermission::granted;
  } catch (...) {
    co_return false;
  }
}

// An install in progress keeps its offer. The withdrawal error is shown only if the user had
// engaged or had a prompt up.
void UpdateCenter::withdraw() {
  if (!state_.offer() || state_.phase() == UpdatePhase::installing) return;
  in_.log.info(kTag, QStringLiteral("offer withdrawn"));
  if (auto superseded = std::exchange(downloadCancel_, std::nullopt)) superseded->cancel();
  package_.reset();
  wipeDownloads(true);
  UpdateState::Fields fresh;
  if (state_.engaged() || state_.prompt()) fresh.error = UpdateTexts::withdrawn();
  set(UpdateState(std::move(fresh)));
}

// ---- downloads ----

QCoro::Task<> UpdateCenter::runDownload(bool engaged) {
  if (!state_.offer()) co_return;
  if (state_.phase() == UpdatePhase::downloading) {
    if (engaged) change({.engaged = true});
    co_return;
  }
  const CancelToken token;
  downloadCancel_ = token;
  UpdateState::Change starting{.phase = UpdatePhase::downloading, .received = 0, .engaged = engaged};
  if (engaged) starting.error = cleared<QString>();
  change(starting);

  const UpdateRelease release = state_.offer()->release;
  auto transfer = in_.downloader.download(release, token, target_.downloadDirectory, target_.fileSuffix,
                                          [this, token](DownloadProgress progress) {
                                            if (downloadCancel_ && *downloadCancel_ == token) {
                                              change({.received = progress.received});
                                            }
                                          });
  auto [package, failure] = co_await settle(std::move(transfer));
  const bool current = downloadCancel_ && *downloadCancel_ == token;
  // A download exception sets its error text only when the user is engaged and the download was
  // not cancelled. Any other exception goes to settleAfterFailure, which finds the phase still
  // downloading and ends this download.
  if (failure) {
    if (!current) co_return;
    try {
      std::rethrow_exception(failure);
    } catch (const UpdateDownloadException& e) {
      downloadCancel_.reset();
      in_.log.warn(kTag, QStringLiteral("download ") + toName(e.failure()) + QStringLiteral(": ") + e.detail());
      UpdateState::Change ended{.phase = UpdatePhase::available, .received = 0, .engaged = false};
      if (state_.engaged() && e.failure() != UpdateDownloadFailure::cancelled) {
        ended.error = toValue(e.failure() == UpdateDownloadFailure::corrupt    ? UpdateTexts::downloadCorrupt()
                              : e.failure() == UpdateDownloadFailure::diskFull ? UpdateTexts::diskFull()
                                                                                : UpdateTexts::downloadFailed());
      }
      change(ended);
    } catch (...) {
      settleAfterFailure(QStringLiteral("download"), failure);
    }
    co_return;
  }
  if (!current) co_return;
  downloadCancel_.reset();
  package_ = package;
  const UpdateOffer& offer = *state_.offer();
  std::optional<UpdatePrompt> prompt = state_.prompt();
  // An unengaged download prompts ready unless the build is ignored and not forced, or was already
  // prompted and not forced. An engaged one goes straight to install.
  if (!state_.engaged() && !(isIgnored(offer.release.build) && !offer.forced)) {
    if (offer.forced || !prompted_.contains(offer.release.build)) prompt = UpdatePrompt::ready;
  }
  change({.phase = UpdatePhase::ready, .received = package->size, .prompt = prompt});
  if (!state_.engaged()) co_return;
  auto installing = install(*package);
  co_await std::move(installing);
}

// On a metered network the download waits for confirmMeteredDownload().
QCoro::Task<> UpdateCenter::startEngagedDownload() {
  const bool isMetered = co_await metered();
  if (isMetered) {
    change({.needsMeteredConsent = true});
    co_return;
  }
  co_await runDownload(true);
}

QCoro::Task<> UpdateCenter::startUpdate() {
  if (!state_.offer()) co_return;
  change({.error = cleared<QString>()});
  switch (state_.phase()) {
    case UpdatePhase::available:
      co_await startEngagedDownload();
      break;
    case UpdatePhase::downloading:
      change({.engaged = true});
      break;
    // A ready phase without a package goes back to available and downloads again.
    case UpdatePhase::ready:
      if (package_) {
        auto installing = install(*package_);
        co_await std::move(installing);
      } else {
        change({.phase = UpdatePhase::available});
        co_await startEngagedDownload();
      }
      break;
    default:
      break;
  }
}

QCoro::Task<> UpdateCenter::confirmMeteredDownload() {
  if (!state_.needsMeteredConsent()) co_return;
  change({.needsMeteredConsent = false});
  co_await runDownload(true);
}

void UpdateCenter::cancelMeteredDownload() {
  if (state_.needsMeteredConsent()) change({.needsMeteredConsent = false});
}

// The download keeps running, but when it finishes it prompts instead of installing.
void UpdateCenter::backgroundDownload() {
  if (state_.engaged()) change({.engaged = false});
}

// ---- installing ----

QCoro::Task<> UpdateCenter::install(VerifiedPackage package) {
  // The phase guard keeps a second install from starting. An exception from runInstall rolls back
  // the markers and shows systemRejected.
  if (!state_.offer() || state_.phase() == UpdatePhase::installing) co_return;
  change({.phase = UpdatePhase::installing,
          .engaged = true,
          .needsPermission = false,
          .error = cleared<QString>()});
  const std::exception_ptr failure = (co_await settle(runInstall(std::move(package)))).error;
  if (failure) {
    in_.log.warn(kTag, QStringLiteral("install failed: ") + exceptionTypeName(failure));
    co_await settleFailedInstall();
  }
}

// The steps run in order: permission, an install already under way, clearing interrupted stages,
// then the markers. A failed permission query is not needsUserApproval, so the install goes on.
// The pending build is stored before the handoff so that the next start can judge the result.
QCoro::Task<> UpdateCenter::runInstall(VerifiedPackage package) {
  const auto permission = co_await settle(in_.installer.permission());
  const bool needsApproval = permission.value == InstallPermission::needsUserApproval;
  if (needsApproval) {
    change({.phase = UpdatePhase::ready, .needsPermission = true});
    co_return;
  }
  // A copy started while an earlier install runs neither installs over it nor touches its stage.
  const auto pending = in_.store.getInt(key(kPendingBuildKey));
  if (underWay_ || (co_await settle(in_.installer.installUnderWay())).value.value_or(false)) {
    // The build shown is underWay_ if known, else the stored pending build, else this package's
    // build.
    const qint64 build = underWay_.value_or(pending.value_or(package.build));
    enterUnderWay(build);
    co_return;
  }
  co_await clearInterrupted();
  const bool connected = in_.isConnected && in_.isConnected();
  if (connected) {
    nlohmann::ordered_json marker = nlohmann::ordered_json::object();
    marker["at"] = nowMs();
    marker["from"] = in_.currentBuild;
    marker["to"] = package.build;
    co_await in_.store.setString(key(kReconnectKey), QString::fromStdString(marker.dump()));
  }
  co_await in_.store.setInt(key(kPendingBuildKey), package.build);
  in_.log.info(kTag, QStringLiteral("installing %1 %2+%3%4")
                         .arg(package.platformKey, package.version, QString::number(package.build),
                              connected ? QStringLiteral(" (was connected: will reconnect)") : QString()));

  auto installing = in_.installer.install(package);
  auto [answer, error] = co_await settle(std::move(installing));
  // An exception from install() is treated as a systemRejected failure.
  const InstallOutcome outcome =
      error ? InstallFailed{QStringLiteral("systemRejected"), exceptionTypeName(error)} : std::move(*answer);
  // After a handoff the markers stay in place for the next start's afterUpgrade.
  if (std::holds_alternative<InstallHandedOff>(outcome)) {
    in_.log.info(kTag, QStringLiteral("handed off to installer; app will quit"));
  } else if (std::holds_alternative<InstallCancelled>(outcome)) {
    co_await rollbackMarkers();
    in_.log.info(kTag, QStringLiteral("install cancelled by user"));
    change({.phase = UpdatePhase::ready, .error = toValue(UpdateTexts::cancelled())});
  } else if (std::holds_alternative<InstallNeedsPermission>(outcome)) {
    co_await rollbackMarkers();
    change({.phase = UpdatePhase::ready, .needsPermission = true});
  } else {
    const InstallFailed failed = std::get<InstallFailed>(outcome);
    if (failed.code == kInstallUnderWay) {
      // Another install began in between: the markers are its own now.
      enterUnderWay(package.build);
      co_return;
    }
    co_await rollbackMarkers();
    in_.log.warn(kTag, QStringLiteral("install failed: ") + failed.code + QLatin1Char(' ') + failed.detail);
    if (isPackageAtFault(failed.code)) {
      package_.reset();
      wipeDownloads(true);
      change(
          {.phase = UpdatePhase::available, .error = toValue(UpdateTexts::forInstallFailure(failed.code))});
    } else {
      change({.phase = UpdatePhase::ready, .error = toValue(UpdateTexts::forInstallFailure(failed.code))});
    }
  }
}

QCoro::Task<> UpdateCenter::rollbackMarkers() {
  co_await in_.store.remove(key(kReconnectKey));
  co_await in_.store.remove(key(kPendingBuildKey));
}

// The awaiting key is written before asking, so a user who leaves for the system settings and
// comes back is resumed by adopt(). package_ is checked again after the await because it may have
// been reset in the meantime.
QCoro::Task<> UpdateCenter::requestInstallPermission() {
  if (!package_) co_return;
  co_await in_.store.setInt(key(kAwaitingPermissionKey), package_->build);
  std::optional<InstallPermission> answer;
  try {
    answer = co_await in_.installer.requestInstallPermission();
  } catch (...) {
    answer.reset();
  }
  co_await in_.store.remove(key(kAwaitingPermissionKey));
  if (answer == InstallPermission::granted) {
    change({.needsPermission = false});
    if (!package_) co_return;
    auto installing = install(*package_);
    co_await std::move(installing);
    co_return;
  }
  change({.error = toValue(UpdateTexts::permissionMissing())});
}

// ---- the user's choices ----

QCoro::Task<> UpdateCenter::ignore() {
  // Forced offers cannot be ignored. keepSetting is used when it is provided, else the store. Only
  // a background download is cancelled; an engaged one keeps going.
  if (!state_.offer() || state_.offer()->forced) co_return;
  const qint64 build = state_.offer()->release.build;
  ignored_ = build;
  if (in_.keepSetting) {
    co_await in_.keepSetting(key(kIgnoredBuildKey), build);
  } else {
    co_await in_.store.setInt(key(kIgnoredBuildKey), build);
  }
  prompted_.insert(build);
  if (state_.phase() == UpdatePhase::downloading && !state_.engaged() && downloadCancel_) downloadCancel_->cancel();
  change({.prompt = cleared<UpdatePrompt>(),
          .engaged = false,
          .needsMeteredConsent = false,
          .needsPermission = false,
          .error = cleared<QString>()});
}

// The offer and any download stay. Only the prompt and the dialogs' flags are cleared, and the
// build counts as prompted for this run.
void UpdateCenter::postpone() {
  if (state_.offer()) prompted_.insert(state_.offer()->release.build);
  change({.prompt = cleared<UpdatePrompt>(),
          .engaged = false,
          .needsMeteredConsent = false,
          .needsPermission = false,
          .error = cleared<QString>()});
}

void UpdateCenter::promptShown() {
  if (state_.offer()) prompted_.insert(state_.offer()->release.build);
  if (state_.prompt()) change({.prompt = cleared<UpdatePrompt>()});
}

void UpdateCenter::clearManualResult() {
  if (state_.manualResult()) change({.manualResult = cleared<ManualCheckResult>()});
}

// ---- the download directory ----

void UpdateCenter::wipeDownloads(bool everything) {
  namespace fs = std::filesystem;
  if (target_.downloadDirectory.isEmpty()) return;
  const fs::path directory(target_.downloadDirectory.toStdString());
  std::error_code missing;
  if (!fs::is_directory(fs::symlink_status(directory, missing))) return;
  const std::int64_t now = in_.scheduler.now().microsSinceEpoch();
  try {
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
      const QString name = QString::fromStdString(entry.path().filename().string());
      bool remove = false;
      if (const auto build = packageBuildOf(name)) {
        remove = everything || *build <= in_.currentBuild;
      } else {
        remove = now - modificationMicros(entry.path()) > kStaleEntryMicros;
      }
      // remove_all takes a link away as a link; it never follows one.
      if (remove) fs::remove_all(entry.path());
    }
  } catch (const fs::filesystem_error& e) {
    in_.log.warn(kTag, QStringLiteral("cache cleanup failed: ") + (e.code() ? QString::number(e.code().value()) : QString()));
  }
}

// ---- work started without waiting ----

void UpdateCenter::launch(QCoro::Task<> task) {
  // Tasks started without waiting report their failures here as "task".
  detach(std::move(task), [this](std::exception_ptr error) { settleAfterFailure(QStringLiteral("task"), error); });
}

// A failed check only ends checking. Other failures end the current download or the install,
// depending on the phase.
void UpdateCenter::settleAfterFailure(const QString& what, const std::exception_ptr& error) {
  in_.log.warn(kTag, what + QStringLiteral(" failed: ") + exceptionTypeName(error));
  if (what == u"check") {
    UpdateState::Change c{.checking = false};
    if (manual_) c.manualResult = toValue(ManualCheckResult::failed);
    change(c);
    return;
  }
  if (state_.phase() == UpdatePhase::downloading && downloadCancel_) {
    settleFailedDownload(*downloadCancel_, state_.engaged());
  } else if (state_.phase() == UpdatePhase::installing) {
    detach(settleFailedInstall());
  }
}

void UpdateCenter::settleFailedDownload(const CancelToken& token, bool engaged) {
  // Only the download that token names is ended, so a late failure of a superseded download
  // changes nothing.
  if (!downloadCancel_ || !(*downloadCancel_ == token)) return;
  downloadCancel_.reset();
  UpdateState::Change ended{.phase = UpdatePhase::available, .received = 0, .engaged = false};
  if (engaged) ended.error = toValue(UpdateTexts::downloadFailed());
  change(ended);
}

QCoro::Task<> UpdateCenter::settleFailedInstall() {
  co_await rollbackMarkers();
  change({.phase = UpdatePhase::ready, .error = toValue(UpdateTexts::systemRejected())});
}

}  // namespace movaro
