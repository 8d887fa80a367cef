#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QList>

#include "core/async/shared_future.h"
#include "core/update/update_checker.h"
#include "core/update/update_downloader.h"
#include "core/contracts/update/update_installer.h"

namespace movaro::update_test {

// A manifest offering `build` for macos.
inline ManifestFetch offering(qint64 build, qint64 minBuild = 0, qint64 size = 100000, QString sha256 = QString(64, u'a')) {
  // One release keyed "macos", version "1.<build>"; the default hash is 64 copies of 'a', the
  // length of a hex SHA-256.
  UpdateRelease release;
  release.key = QStringLiteral("macos");
  release.version = QStringLiteral("1.%1").arg(build);
  release.build = build;
  release.minBuild = minBuild;
  release.size = size;
  release.sha256 = std::move(sha256);
  release.urls = {QUrl(QStringLiteral("https://dl.example.test/movaro.zip"))};
  UpdateManifest manifest;
  manifest.publishedAt = Instant::fromMillisSinceEpoch(1735000000000);
  manifest.platforms = {release};
  return ManifestFetch{manifest, {}};
}

// A manifest with no platform entries, so no release can match.
inline ManifestFetch nothingNewer() {
  UpdateManifest manifest;
  manifest.publishedAt = Instant::fromMillisSinceEpoch(1735000000000);
  return ManifestFetch{manifest, {}};
}

class FakeChecker final : public UpdateChecker {
 public:
  // By default a fetch returns an empty ManifestFetch.
  std::function<ManifestFetch()> answer = [] { return ManifestFetch{}; };
  // When set, the next fetch waits for it.
  std::shared_ptr<Completer<ManifestFetch>> held;
  int calls = 0;

  QCoro::Task<ManifestFetch> fetch() override {
    ++calls;
    // exchange clears held, so only the next fetch waits on the gate and later fetches answer at
    // once.
    if (auto gate = std::exchange(held, nullptr)) {
      const SharedFuture<ManifestFetch> future = gate->future();
      ManifestFetch result = co_await future;
      co_return result;
    }
    co_return answer();
  }
};

class FakeDownloader final : public UpdateDownloader {
 public:
  enum class Mode { succeed, fail, throwPlain, hold };
  Mode mode = Mode::succeed;
  UpdateDownloadFailure failure = UpdateDownloadFailure::network;
  // Stands for a verified package already in the directory; existing() matches it by build only.
  std::optional<VerifiedPackage> onDisk;
  QList<qint64> downloads;
  int existingCalls = 0;
  std::shared_ptr<Completer<bool>> gate;  // a held download ends when this completes or it is cancelled

  // The path joins directory and the file name fileNameFor gives the release and suffix.
  static VerifiedPackage packageOf(const UpdateRelease& release, const QString& directory, const QString& suffix) {
    return {directory + QLatin1Char('/') + fileNameFor(release, suffix), release.key, release.version, release.build,
            release.size};
  }

  QCoro::Task<std::optional<VerifiedPackage>> existing(UpdateRelease release, QString, QString) override {
    ++existingCalls;
    std::optional<VerifiedPackage> found;
    if (onDisk && onDisk->build == release.build) found = onDisk;
    co_return found;
  }

  // Records each requested build. In hold mode it waits until the test completes gate or the token
  // is cancelled. It then checks cancellation first, then the fail and throwPlain modes. Only
  // after all that does it report half the size as progress and store the package.
  QCoro::Task<VerifiedPackage> download(UpdateRelease release, CancelToken cancel, QString directory, QString suffix,
                                        ProgressFunction progress) override {
    downloads.append(release.build);
    if (mode == Mode::hold) {
      gate = std::make_shared<Completer<bool>>();
      // The cancel callback holds only a weak reference, so it does nothing once the gate is gone.
      std::weak_ptr<Completer<bool>> weak = gate;
      // stop lives until the download returns, keeping the cancel callback registered for the
      // whole wait.
      Registration stop = cancel.onCancelled([weak] {
        if (auto g = weak.lock()) g->complete(false);
      });
      const SharedFuture<bool> future = gate->future();
      co_await future;
    }
    if (cancel.isCancelled()) throw UpdateDownloadException(UpdateDownloadFailure::cancelled, QString());
    if (mode == Mode::fail) throw UpdateDownloadException(failure, QStringLiteral("scripted"));
    if (mode == Mode::throwPlain) throw std::runtime_error("plain failure");
    progress(DownloadProgress{release.size / 2});
    VerifiedPackage package = packageOf(release, directory, suffix);
    // Remembering the package lets existing() find it on the next attempt.
    onDisk = package;
    co_return package;
  }
};

class FakeInstaller final : public UpdateInstaller {
 public:
  // What target() returns unless targetThrows is set.
  UpdateTarget targetValue;
  bool targetThrows = false;
  InstallPermission permissionValue = InstallPermission::granted;
  InstallPermission requestedAnswer = InstallPermission::granted;
  // By default every install reports a hand-off.
  std::function<InstallOutcome(const VerifiedPackage&)> outcome = [](const VerifiedPackage&) {
    return InstallOutcome(InstallHandedOff{});
  };
  QList<VerifiedPackage> installs;
  int permissionRequests = 0;
  bool underWay = false;
  bool underWayThrows = false;
  std::optional<qint64> installedBuildValue;  // the build now at the copy's path
  QList<qint64> confirmed;                    // builds that confirmed their start
  int clears = 0;
  QStringList clearLines;

  QCoro::Task<UpdateTarget> target() override {
    if (targetThrows) throw std::runtime_error("no target");
    UpdateTarget target = targetValue;  // a copy: GCC 12 moves from a member named in co_return
    co_return target;
  }
  QCoro::Task<InstallPermission> permission() override { co_return permissionValue; }
  QCoro::Task<InstallPermission> requestInstallPermission() override {
    ++permissionRequests;
    co_return requestedAnswer;
  }
  QCoro::Task<InstallOutcome> install(VerifiedPackage package) override {
    installs.append(package);
    co_return outcome(package);
  }
  QCoro::Task<bool> installUnderWay() override {
    if (underWayThrows) throw std::runtime_error("no process list");
    co_return underWay;
  }
  QCoro::Task<> confirmStarted(qint64 build) override {
    confirmed.append(build);
    co_return;
  }
  QCoro::Task<std::optional<qint64>> installedBuild() override {
    // Copied to a local before co_return, for the same reason given in target().
    const std::optional<qint64> build = installedBuildValue;
    co_return build;
  }
  QCoro::Task<QStringList> clearInterrupted() override {
    ++clears;
    const QStringList lines = clearLines;
    co_return lines;
  }
};

}  // namespace movaro::update_test
