#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

#include "core/async/serial_queue.h"
#include "core/async/shared_future.h"
#include "core/storage/state_store.h"

namespace movaro {

class DiagnosticLog;
class Scheduler;
class SecureKeyStore;

// `state.json.enc` in the support directory, AES-256-GCM under a 32-byte key kept in the secure
// key store (state_file_format.h gives the layout). Loads once, runs every load and update
// through one serial queue, writes through a temporary file that is flushed and renamed.
// A damaged file is set aside under a new name and the application starts empty; when the key
// store cannot hand out the key, the file stays untouched and writing is off until next start.
class EncryptedFileStateStore final : public StateStore {
 public:
  static constexpr qsizetype kBackgroundThreshold = 262144;
  static constexpr int kSameKeyFailureLaunches = 3;

  // `supportDirectory` is TunnelPlatform::directories().support; the others must outlive the store.
  EncryptedFileStateStore(QString supportDirectory, SecureKeyStore& keys, DiagnosticLog& log, Scheduler& scheduler,
                          qsizetype backgroundThreshold = kBackgroundThreshold);
  ~EncryptedFileStateStore() override;

  QCoro::Task<StateLoadResult> load() override;
  QCoro::Task<PersistedState> update(Transform transform) override;
  QCoro::Task<> settled() override;
  bool writesDisabled() const override { return writesDisabled_; }

  QString statePath() const;
  QString tempPath() const;
  // Remembers, across launches, a key-store failure that is neither "busy" nor "no key".
  QString keyFailureMarkerPath() const;

 private:
  struct LoadOutcome {
    StateLoadStatus status = StateLoadStatus::ok;
    std::optional<QString> message;
    std::optional<QString> filePath;
    bool setAside = false;
    bool keyLocked = false;
  };

  QCoro::Task<> readFile();
  QCoro::Task<> readWithKey(QByteArray file, qsizetype headerLength);
  void setAside(const QString& reason);
  void leaveUntouched(const QString& reason, bool keyLocked = false);
  // Counts launches in a row that met the same key-store failure for the same key name.
  int countKeyFailureLaunch(const QString& failure);
  void clearKeyFailureMarker();

  QCoro::Task<QByteArray> ensureKey();
  QCoro::Task<> writeState(const PersistedState& state);

  QString directory_;
  SecureKeyStore& keys_;
  DiagnosticLog& log_;
  Scheduler& scheduler_;
  qsizetype backgroundThreshold_;

  QString keyName_;
  std::optional<QByteArray> key_;
  PersistedState current_;
  std::optional<LoadOutcome> loaded_;
  std::optional<SharedFuture<StateLoadResult>> loadFuture_;
  bool writesDisabled_ = false;
  SerialQueue queue_;
};

}  // namespace movaro
