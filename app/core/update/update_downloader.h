#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>
#include <QString>

#include "core/async/cancel_token.h"
#include "core/update/update_manifest.h"
#include "core/contracts/update/verified_package.h"

namespace movaro {

class DiagnosticLog;
class DownloadResponse;
class DownloadTransport;
class Scheduler;

struct DownloadProgress {
  qint64 received = 0;  // bytes the file holds so far
  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

enum class UpdateDownloadFailure { network, diskFull, corrupt, cancelled };

QString toName(UpdateDownloadFailure value);

class UpdateDownloadException : public std::exception {
 public:
  UpdateDownloadException(UpdateDownloadFailure failure, QString detail);
  UpdateDownloadFailure failure() const { return failure_; }
  const QString& detail() const { return detail_; }
  // "UpdateDownloadException(<failure>, <detail>)"
  QString toString() const;
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  UpdateDownloadFailure failure_;
  QString detail_;
  std::string what_;
};

// Brings the package of a release onto the disk and proves it by size and SHA-256.
class UpdateDownloader {
 public:
  using ProgressFunction = std::function<void(DownloadProgress)>;

  virtual ~UpdateDownloader() = default;

  // Fails only with UpdateDownloadException.
  virtual QCoro::Task<VerifiedPackage> download(UpdateRelease release, CancelToken cancel, QString directory,
                                                QString suffix, ProgressFunction progress) = 0;
  // The complete, verified package when it is on disk already; a file that fails the check is
  // deleted.
  virtual QCoro::Task<std::optional<VerifiedPackage>> existing(UpdateRelease release, QString directory,
                                                               QString suffix) = 0;

  // "<key>-<version, unsafe characters as _>-<build><suffix>", for example macos-1.2.0-7.zip.
  static QString fileNameFor(const UpdateRelease& release, const QString& suffix);
};

// Downloads over a DownloadTransport into a part file that only ever grows by resuming; the
// package appears under its final name only after it matched.
class DefaultUpdateDownloader final : public UpdateDownloader {
 public:
  static constexpr int kAttemptsPerUrl = 3;
  static constexpr std::chrono::seconds kPause{2};
  static constexpr std::chrono::seconds kIdleLimit{30};
  static constexpr qint64 kProgressStep = 262144;

  DefaultUpdateDownloader(DownloadTransport& transport, Scheduler& scheduler, QString userAgent, DiagnosticLog& log);

  QCoro::Task<VerifiedPackage> download(UpdateRelease release, CancelToken cancel, QString directory, QString suffix,
                                        ProgressFunction progress) override;
  QCoro::Task<std::optional<VerifiedPackage>> existing(UpdateRelease release, QString directory,
                                                       QString suffix) override;

 private:
  QCoro::Task<> fetchToPart(const UpdateRelease& release, const QString& part, const ProgressFunction& progress,
                            const CancelToken& cancel);
  QCoro::Task<> fetchOnce(const UpdateRelease& release, const QUrl& url, const QString& part,
                          const ProgressFunction& progress, const CancelToken& cancel);
  QCoro::Task<> drain(std::shared_ptr<DownloadResponse> response, const UpdateRelease& release,
                      const QString& part, qint64 offset, const ProgressFunction& progress,
                      const CancelToken& cancel);
  QCoro::Task<bool> verify(QString path, qint64 size, QString sha256);

  DownloadTransport& transport_;
  Scheduler& scheduler_;
  QString userAgent_;
  DiagnosticLog& log_;
};

}  // namespace movaro
