#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include "core/async/liveness.h"
#include "core/async/serial_queue.h"
#include "core/async/shared_future.h"
#include "core/async/sync_broadcast.h"
#include "core/async/timer.h"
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
// A file set aside only because the key store kept refusing waits, whatever is saved meanwhile:
// whenever its own key is handed out (at a start, or during the run: at an update, or on a
// timer while files wait) it is read back into the current state, and it leaves the record and
// the disk once a write that holds its items has reached the disk.
class EncryptedFileStateStore final : public StateStore {
 public:
  static constexpr qsizetype kBackgroundThreshold = 262144;
  static constexpr int kSameKeyFailureLaunches = 3;
  // During the run the key store is asked for a waiting file's key this often while files wait
  // (and never more often, whatever is saved meanwhile).
  static constexpr std::chrono::seconds kWaitingRetry{30};

  // `supportDirectory` is TunnelPlatform::directories().support; the others must outlive the store.
  EncryptedFileStateStore(QString supportDirectory, SecureKeyStore& keys, DiagnosticLog& log, Scheduler& scheduler,
                          qsizetype backgroundThreshold = kBackgroundThreshold);
  ~EncryptedFileStateStore() override;

  QCoro::Task<StateLoadResult> load() override;
  QCoro::Task<PersistedState> update(Transform transform) override;
  QCoro::Task<> settled() override;
  bool writesDisabled() const override { return writesDisabled_; }
  Registration earlierStates(std::function<void(const EarlierStateNews&)> listener) override;

  QString statePath() const;
  QString tempPath() const;
  // Remembers, across launches, a key-store failure that is neither "busy" nor "no key".
  QString keyFailureMarkerPath() const;
  // Names the files set aside because the key store refused their key, until they are read back
  // and saved, or their key no longer opens them.
  QString keyRefusedRecordPath() const;

 private:
  struct LoadOutcome {
    StateLoadStatus status = StateLoadStatus::ok;
    std::optional<QString> message;
    std::optional<QString> filePath;
    bool setAside = false;
    bool keyLocked = false;
    bool keyRefused = false;
    bool readBack = false;
    std::optional<QString> earlierFile{};
    std::optional<QString> earlierUnreadable{};
  };

  // What reading one file gave.
  struct FileRead {
    enum class Outcome { state, unreadable, keyRefused, keyBusy, readFailed };
    Outcome outcome = Outcome::state;
    QString reason;
    QString keyFailure;  // keyRefused: the key store's error type
    QString keyName;
    QByteArray key;
    PersistedState state;
  };
  // What became of the waiting files one pass asked about.
  struct WaitingPass {
    std::optional<PersistedState> readBack;  // what the files read back hold, merged
    QStringList readBackFiles;
    QHash<QString, PersistedState> contents;  // each file's own
    QString keyName;  // the key of the newest file read back
    QByteArray key;
    QStringList stillWaiting;  // oldest first
    QStringList unreadable;
    QHash<QString, QString> reasons;
    bool busy = false;
  };

  QCoro::Task<> readFile();
  QCoro::Task<> readFileOnce();
  // Reads and decrypts `path` with the key its header names; changes nothing of the store.
  QCoro::Task<FileRead> readEncrypted(QString path, bool waitWhileBusy);
  void takeState(const FileRead& read);
  void setAside(const QString& reason);
  // Set aside because the key store kept refusing: recorded first, so that it is never lost.
  void setAsideForKey(const QString& reason);
  void leaveUntouched(const QString& path, const QString& reason, bool keyLocked = false);
  QString setAsideTarget() const;

  // Asks for the keys of the files in `paths`, newest first, and takes in what they hold.
  QCoro::Task<WaitingPass> readWaiting(QStringList paths, bool waitWhileBusy);
  // The run's second chance: at an update or on the timer, now and then, while files wait.
  QCoro::Task<> retryWaiting();
  QCoro::Task<> askWaiting();
  void armWaitingRetry();
  QCoro::Task<> retryOnTimer();
  // The waiting files whose key is still to be asked for this run.
  QStringList askable() const;
  // Read-back files whose items `written` (now on disk) holds leave the record and the disk;
  // those in `missed` were saved by the store for a transform that lacked them, and stay
  // recorded, to be read again at the next start.
  void forgetReadBack(const PersistedState& written, const QStringList& missed);

  // The files the record names that are still there; a name that is not kept is dropped. A record
  // that cannot be read is rebuilt from the set-aside files present.
  QStringList readKeyRefusedRecord();
  QStringList setAsideFilesPresent() const;
  // Replaces the record, atomically; an empty list removes it.
  bool writeKeyRefusedRecord(const QStringList& paths);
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
  // The files set aside for a refused key, oldest first, as the record lists them.
  QStringList waiting_;
  // Waiting files whose content is in `current_` but not yet in a state file on disk.
  struct ReadBack {
    QString path;
    PersistedState content;
  };
  QList<ReadBack> readBack_;
  // Waiting files read back this run whose items the store saved on its own: read again next start.
  QStringList keptAside_;
  // Named by a record rebuilt from the files present: one its key does not open was never told of.
  QStringList rebuilt_;
  std::optional<std::int64_t> lastWaitingAsk_;
  Timer waitingTimer_;
  SyncBroadcast<EarlierStateNews> earlierStates_;
  SerialQueue queue_;
  Liveness alive_;
};

}  // namespace movaro
