/*
 * Keeps the app's persisted state in one encrypted file, together with a temp file for writes, a
 * marker that counts launches meeting the same key failure, and a record of files set aside while
 * the key store refused their key. Every read and write runs as a job on queue_, so load, update,
 * settled and the timer retry never overlap. The first job reads the file once: it takes the
 * state, leaves the file untouched and turns writes off, or renames it aside. Files set aside for
 * a refused key are tried again at each start and by a timer during the run; their items are
 * merged into current_ and published to listeners. Writes go to the temp file, are synced, then
 * renamed over the state file.
 */
#include "core/storage/encrypted_file_state_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <variant>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <nlohmann/json.hpp>

#include "core/async/detach.h"
#include "core/async/scheduler.h"
#include "core/async/settle.h"
#include "core/contracts/secure_key_store.h"
#include "core/diag/diagnostic_log.h"
#include "core/diag/exception_type_name.h"
#include "core/model/json_nesting.h"
#include "core/storage/earlier_state_merge.h"
#include "core/storage/persisted_state_codec.h"
#include "core/storage/state_file_format.h"

namespace movaro {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const QString kTag = QStringLiteral("storage");
// The key name used until a file header names another one; ensureKey also builds replacement names
// from it.
const QString kDefaultKeyName = QStringLiteral("state-key-v1");
// Waits between key store attempts while it reports busy. Three delays allow four attempts in
// readEncrypted, about 2.5 s of waiting in all, before the result is keyBusy.
constexpr std::chrono::milliseconds kBusyDelays[] = {300ms, 700ms, 1500ms};

// What the decryption worker hands back.
enum class Plain { ok, unauthentic, notJson, notObject };
// `object` is filled only when `outcome` is ok.
struct Decrypted {
  Plain outcome = Plain::ok;
  Json object;
};

// May run on a worker thread, so it touches nothing but its arguments and its own result.
Decrypted decryptAndParse(const QByteArray& file, qsizetype headerLength, const QByteArray& key) {
  const auto plain = state_file::decrypt(file, headerLength, key);
  if (!plain) return {Plain::unauthentic, {}};
  // The nesting check runs before parsing, so text nested too deeply is rejected as notJson
  // without being parsed.
  if (jsonNestsTooDeep(std::string_view(plain->constData(), static_cast<std::size_t>(plain->size())))) {
    return {Plain::notJson, {}};
  }
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  Json value = Json::parse(plain->constBegin(), plain->constEnd(), nullptr, false);
  if (value.is_discarded()) return {Plain::notJson, {}};
  if (!value.is_object()) return {Plain::notObject, {}};
  return {Plain::ok, std::move(value)};
}

// The failed call's message and errno, taken before anything else can change errno.
StateFileException systemFailure() {
  const int error = errno;
  return StateFileException(QString::fromLocal8Bit(std::strerror(error)), error);
}

// Writes `bytes` to `path`, readable by the user alone, and syncs it to disk.
void writeSynced(const QString& path, const QByteArray& bytes) {
  const QByteArray native = QFile::encodeName(path);
  // O_TRUNC empties an existing file. Mode 0600 applies only when the file is created; an existing
  // file keeps its mode.
  const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw systemFailure();
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    // A write interrupted by a signal is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The failure is built before close, because close may overwrite errno.
      const StateFileException failure = systemFailure();
      ::close(fd);
      throw failure;
    }
    done += n;
  }
  // fsync before close, so the bytes are on disk before a caller renames the file into place.
  if (::fsync(fd) != 0) {
    const StateFileException failure = systemFailure();
    ::close(fd);
    throw failure;
  }
  if (::close(fd) != 0) throw systemFailure();
}

// Makes a rename in `path` durable, where the file system lets a directory be synced.
void syncDirectory(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort only: if the directory cannot be opened, or fsync fails, nothing is reported.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

qsizetype outboundsLength(const PersistedState& state) {
  qsizetype total = 0;
  for (const auto& s : state.subscriptions) total += s.outboundsJson ? s.outboundsJson->size() : 0;
  return total;
}

}  // namespace

// backgroundThreshold_ is the byte size above which both decryption and encryption run on a
// QtConcurrent worker.
EncryptedFileStateStore::EncryptedFileStateStore(QString supportDirectory, SecureKeyStore& keys, DiagnosticLog& log,
                                                 Scheduler& scheduler, qsizetype backgroundThreshold)
    : directory_(std::move(supportDirectory)),
      keys_(keys),
      log_(log),
      scheduler_(scheduler),
      backgroundThreshold_(backgroundThreshold),
      keyName_(kDefaultKeyName) {}

EncryptedFileStateStore::~EncryptedFileStateStore() {
  // Ended first, so a timer job already queued sees `alive` false and touches no member; the
  // cancel then stops new timer firings.
  alive_.end();
  waitingTimer_.cancel();
}

QString EncryptedFileStateStore::statePath() const { return QDir(directory_).filePath(QStringLiteral("state.json.enc")); }
QString EncryptedFileStateStore::tempPath() const { return statePath() + QStringLiteral(".tmp"); }
QString EncryptedFileStateStore::keyFailureMarkerPath() const { return statePath() + QStringLiteral(".keyfail"); }
// The temp file, the failure marker and the refused record all take the state file's name as their
// prefix; setAsideFilesPresent and readKeyRefusedRecord rely on that prefix.
QString EncryptedFileStateStore::keyRefusedRecordPath() const { return statePath() + QStringLiteral(".keyrefused"); }

QCoro::Task<StateLoadResult> EncryptedFileStateStore::load() {
  // Only the first call builds the job. Later calls await the same cached future, so they get the
  // state as it was at first load, not as later updates left it.
  if (!loadFuture_) {
    auto job = [this]() -> QCoro::Task<StateLoadResult> {
      if (!loaded_) co_await readFile();
      const LoadOutcome& o = *loaded_;
      co_return StateLoadResult{o.status,   current_,    o.message,  o.filePath,    o.setAside,        o.keyLocked,
                                o.keyRefused, o.readBack, o.earlierFile, o.earlierUnreadable};
    };
    loadFuture_ = SharedFuture<StateLoadResult>::fromTask(queue_.run(std::move(job)));
  }
  const SharedFuture<StateLoadResult> future = *loadFuture_;
  co_return co_await future;
}

QCoro::Task<PersistedState> EncryptedFileStateStore::update(Transform transform) {
  // The job is built outside the co_await expression: GCC 12 mishandles lambda temporaries there.
  auto job = [this, transform = std::move(transform)]() -> QCoro::Task<PersistedState> {
    if (!loaded_) co_await readFile();
    // Entries past this index were added by the retry below, during this very job.
    const qsizetype before = readBack_.size();
    co_await retryWaiting();
    // The transform sees current_ after any read-back merge, so a live owner normally already
    // holds those items.
    PersistedState next = transform(current_);
    // What was read back just now was told, before the transform ran, to whoever keeps the state
    // in memory. A transform that still lacks it (its owner is gone) must not cost it: it is
    // saved all the same, and its file stays to be read again at the next start.
    QStringList missed;
    for (qsizetype i = before; i < readBack_.size(); ++i) {
      // Read-back items that the transform's result lacks are merged in again, and their files are
      // kept aside for the next start.
      if (holdsEarlierItems(next, readBack_[i].content)) continue;
      next = mergeEarlierState(next, readBack_[i].content);
      missed.append(readBack_[i].path);
    }
    // Written before current_ is assigned: a failed write throws out of the job and leaves
    // current_ as it was.
    co_await writeState(next);
    current_ = next;
    forgetReadBack(next, missed);
    co_return next;
  };
  QCoro::Task<PersistedState> queued = queue_.run(std::move(job));
  co_return co_await std::move(queued);
}

QCoro::Task<> EncryptedFileStateStore::settled() {
  auto job = []() -> QCoro::Task<> { co_return; };
  QCoro::Task<> queued = queue_.run(std::move(job));
  co_await std::move(queued);
  // The queue passes on before the earlier update's caller resumes; one turn of the event loop
  // lets that caller take its answer first.
  co_await scheduler_.delay(Scheduler::Duration::zero());
}

Registration EncryptedFileStateStore::earlierStates(std::function<void(const EarlierStateNews&)> listener) {
  return earlierStates_.listen(std::move(listener));
}

QCoro::Task<> EncryptedFileStateStore::readFile() {
  co_await readFileOnce();
  // Armed after every read, so waiting files get a timer even if no update ever arrives.
  armWaitingRetry();
}

QCoro::Task<> EncryptedFileStateStore::readFileOnce() {
  // Leftovers from a write or record save that was cut short are dropped before anything is read.
  QFile::remove(tempPath());
  QFile::remove(keyRefusedRecordPath() + QStringLiteral(".tmp"));
  waiting_ = readKeyRefusedRecord();
  // The key store is asked now; during the run it is asked again only after a while, and a file
  // set aside at this start not before then.
  lastWaitingAsk_ = scheduler_.monotonicMicros();
  // Copied before the state file is read: setAsideForKey may append the file it sets aside now,
  // and that file must not be read again at this same start.
  const QStringList waitingBefore = waiting_;
  const bool stateFile = QFile::exists(statePath());
  if (stateFile) {
    const FileRead read = co_await readEncrypted(statePath(), true);
    // The header's key name is adopted even when the read fails afterwards. The failure marker and
    // later writes then use the name the file was written with.
    if (!read.keyName.isEmpty()) keyName_ = read.keyName;
    switch (read.outcome) {
      case FileRead::Outcome::state:
        clearKeyFailureMarker();
        takeState(read);
        loaded_ = LoadOutcome{};
        break;
      case FileRead::Outcome::keyBusy:
        leaveUntouched(statePath(), read.reason, true);
        break;
      case FileRead::Outcome::keyRefused:
        // A store that refuses (rather than is busy) may still hold the key: an intact file is
        // kept as it is until the same refusal has met several launches in a row.
        if (countKeyFailureLaunch(read.keyFailure) < kSameKeyFailureLaunches) {
          leaveUntouched(statePath(), read.reason);
        } else {
          setAsideForKey(read.reason);
        }
        break;
      case FileRead::Outcome::unreadable:
      case FileRead::Outcome::readFailed:
        clearKeyFailureMarker();
        // A key was read but the content did not open; the key is kept so the next write reuses it
        // instead of asking the key store again.
        if (!read.key.isEmpty()) key_ = read.key;
        setAside(read.reason);
        break;
    }
  } else {
    clearKeyFailureMarker();
    loaded_ = LoadOutcome{};
  }
  // Nothing waited at this start, so there is nothing to read back.
  if (waitingBefore.isEmpty()) co_return;

  // Skips the path loaded_ already reports, so the same file is never named twice.
  const auto firstBeside = [this](const QStringList& paths) -> std::optional<QString> {
    for (const QString& path : paths) {
      if (path != loaded_->filePath) return path;
    }
    return std::nullopt;
  };
  if (writesDisabled_) {
    // Nothing read now could be saved: the files wait for a start that can.
    loaded_->earlierFile = firstBeside(waiting_);
    co_return;
  }
  // At a start a busy key store is waited for, the same as for the state file itself.
  WaitingPass pass = co_await readWaiting(waitingBefore, true);
  // Neither the state file nor any waiting file gave state, so the app starts empty.
  const bool startsEmpty = !stateFile && !pass.readBack;
  for (const QString& path : pass.stillWaiting) {
    log_.error(kTag, QStringLiteral("读密钥失败时留存的状态文件这次仍没读出（") + pass.reasons.value(path) +
                         QStringLiteral("），仍在 ") + path +
                         (startsEmpty ? QStringLiteral("，从空状态开始") : QStringLiteral("，等钥匙交出再读回")));
  }
  for (const QString& path : pass.unreadable) {
    log_.error(kTag, QStringLiteral("读密钥失败时留存的状态文件解不开（") + pass.reasons.value(path) +
                         QStringLiteral("），仍在 ") + path +
                         (startsEmpty ? QStringLiteral("，从空状态开始") : QStringLiteral("，不再等它读回")));
  }
  if (startsEmpty) {
    // Nothing else was read: what became of the waiting file is the answer, as for a state file.
    if (pass.busy) {
      // A busy pass always puts at least one file into stillWaiting, so first() is never taken on
      // an empty list.
      leaveUntouched(pass.stillWaiting.first(), pass.reasons.value(pass.stillWaiting.first()), true);
    } else if (!pass.stillWaiting.isEmpty()) {
      const QString& path = pass.stillWaiting.first();
      // This branch and the next differ only in the last flag: here the file still waits for its
      // key, there it will no longer be waited for.
      loaded_ = LoadOutcome{StateLoadStatus::unreadable, pass.reasons.value(path), path, true, false, true};
    } else {
      // Each waiting path ends in readBack, unreadable or stillWaiting. With nothing read back and
      // stillWaiting empty, unreadable holds at least one path.
      const QString& path = pass.unreadable.first();
      loaded_ = LoadOutcome{StateLoadStatus::unreadable, pass.reasons.value(path), path, true, false, false};
    }
  }
  if (!pass.unreadable.isEmpty()) {
    // Files that no key opens leave the record, so they are not asked for again, but they stay on
    // disk.
    for (const QString& path : pass.unreadable) waiting_.removeAll(path);
    writeKeyRefusedRecord(waiting_);
    QStringList told = pass.unreadable;
    // Files that came only from a rebuilt record are dropped without being reported, since they
    // may never have been set aside for a key.
    for (const QString& path : std::as_const(rebuilt_)) told.removeAll(path);
    loaded_->earlierUnreadable = firstBeside(told);
  }
  loaded_->earlierFile = firstBeside(pass.stillWaiting);
  if (!pass.readBack) co_return;

  // The key of a read-back file is taken only when the state file gave none. Later writes then use
  // a key that opens a file the user had.
  if (!key_) {
    keyName_ = pass.keyName;
    key_ = pass.key;
  }
  current_ = mergeEarlierState(current_, *pass.readBack);
  // Each file's own content is kept until a write shows its items are saved; only then is the file
  // deleted.
  for (const QString& path : std::as_const(pass.readBackFiles)) readBack_.append({path, pass.contents.value(path)});
  loaded_->readBack = true;
  // Nothing else there: the file goes back under its own name as it is.
  if (!stateFile && pass.readBackFiles.size() == 1 && QFile::rename(pass.readBackFiles.first(), statePath())) {
    readBack_.clear();
    waiting_.removeAll(pass.readBackFiles.first());
    writeKeyRefusedRecord(waiting_);
    co_return;
  }
  try {
    co_await writeState(current_);
    // Files whose items the write now holds are deleted, and the record is updated.
    forgetReadBack(current_, {});
  } catch (...) {
    // Still in the record: the next write that succeeds holds it, or the next start reads it again.
    log_.warn(kTag, QStringLiteral("读回的状态这次没能存进状态文件：") + exceptionTypeName(std::current_exception()));
  }
}

QCoro::Task<EncryptedFileStateStore::FileRead> EncryptedFileStateStore::readEncrypted(QString path,
                                                                                     bool waitWhileBusy) {
  // The outcomes are: readFailed for I/O errors; keyRefused for any key store failure except busy;
  // keyBusy once the retries are used up; unreadable for everything wrong with the header, the key
  // or the content; and state on success.
  FileRead read;
  const auto fail = [&read](FileRead::Outcome outcome, const QString& reason) {
    read.outcome = outcome;
    read.reason = reason;
  };
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    fail(FileRead::Outcome::readFailed, QStringLiteral("读文件失败：") + file.errorString());
    co_return read;
  }
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    fail(FileRead::Outcome::readFailed, QStringLiteral("读文件失败：") + file.errorString());
    co_return read;
  }
  file.close();

  const auto header = state_file::parseHeader(bytes);
  if (!header) {
    fail(FileRead::Outcome::unreadable, QStringLiteral("文件头不对"));
    co_return read;
  }
  // Set before the version check, so even a file from a newer format reports its key name to the
  // caller.
  read.keyName = QString::fromUtf8(header->keyName);
  if (header->version > state_file::kFormatVersion) {
    fail(FileRead::Outcome::unreadable,
         QStringLiteral("格式版本 ") + QString::number(header->version) + QStringLiteral(" 比 App 新"));
    co_return read;
  }

  std::optional<QByteArray> stored;
  for (int attempt = 1;; ++attempt) {
    std::optional<QString> busy;
    // settle hands back either an answer or a captured exception, without throwing.
    auto [answer, failure] = co_await settle(keys_.read(read.keyName));
    if (answer) stored = std::move(*answer);
    if (failure) {
      try {
        // Rethrown only to sort busy from other failures. A busy failure is cleared so the loop
        // can retry.
        std::rethrow_exception(failure);
      } catch (const SecureKeyStoreBusyException& e) {
        busy = e.message();
        failure = nullptr;
      } catch (...) {
      }
    }
    if (failure) {
      read.keyFailure = exceptionTypeName(failure);
      fail(FileRead::Outcome::keyRefused, QStringLiteral("读密钥失败：") + read.keyFailure);
      co_return read;
    }
    if (!busy) break;
    // Without waitWhileBusy, the first busy answer ends the read.
    if (!waitWhileBusy || attempt > static_cast<int>(std::size(kBusyDelays))) {
      fail(FileRead::Outcome::keyBusy, QStringLiteral("系统密钥库暂时取不出钥匙：") + *busy);
      co_return read;
    }
    log_.warn(kTag, QStringLiteral("系统密钥库暂时取不出钥匙（第 ") + QString::number(attempt) + QStringLiteral(" 次）：") +
                        *busy + QStringLiteral("，稍后重试"));
    co_await scheduler_.delay(kBusyDelays[attempt - 1]);
  }
  // The store answered without error but holds no key under this name.
  if (!stored) {
    fail(FileRead::Outcome::unreadable, QStringLiteral("密钥丢失"));
    co_return read;
  }
  if (stored->size() != state_file::kKeyLength) {
    fail(FileRead::Outcome::unreadable, QStringLiteral("密钥长度不对"));
    co_return read;
  }
  // Stored before decryption, so a file whose content fails still hands back its key.
  read.key = *stored;

  Decrypted decrypted;
  // Files larger than the threshold are decrypted on a worker. The lambda captures copies, so
  // nothing on this coroutine's frame is shared with the worker.
  if (bytes.size() > backgroundThreshold_) {
    // Built outside the co_await expression: GCC 12 mishandles lambda temporaries there.
    auto work = [bytes, headerLength = header->length, key = read.key] {
      return decryptAndParse(bytes, headerLength, key);
    };
    QFuture<Decrypted> done = QtConcurrent::run(std::move(work));
    decrypted = co_await done;
  } else {
    decrypted = decryptAndParse(bytes, header->length, read.key);
  }
  switch (decrypted.outcome) {
    case Plain::unauthentic:
      fail(FileRead::Outcome::unreadable, QStringLiteral("密文校验失败（损坏或钥匙不对）"));
      co_return read;
    case Plain::notJson:
      fail(FileRead::Outcome::unreadable, QStringLiteral("明文不是合法 JSON"));
      co_return read;
    case Plain::notObject:
      fail(FileRead::Outcome::unreadable, QStringLiteral("明文不是 JSON 对象"));
      co_return read;
    case Plain::ok:
      break;
  }

  // A newer schema is rejected before decode runs. Zero or a negative version is thrown into the
  // catch, so it is reported as a migration failure.
  const long long version = PersistedStateCodec::schemaVersionOf(decrypted.object);
  if (version > PersistedState::kSchemaVersion) {
    fail(FileRead::Outcome::unreadable, QStringLiteral("数据版本 ") + QString::number(version) + QStringLiteral(" 比 App 新"));
    co_return read;
  }
  try {
    if (version <= 0) throw StateError("data version " + std::to_string(version) + " cannot be migrated");
    read.state = PersistedStateCodec::decode(decrypted.object);
  } catch (...) {
    fail(FileRead::Outcome::unreadable, QStringLiteral("迁移失败：") + exceptionTypeName(std::current_exception()));
    co_return read;
  }
  co_return read;
}

void EncryptedFileStateStore::takeState(const FileRead& read) {
  current_ = read.state;
  key_ = read.key;
  log_.info(kTag, QStringLiteral("状态文件读出：") + QString::number(current_.subscriptions.size()) +
                      QStringLiteral(" 份订阅、") + QString::number(current_.userRules.size()) + QStringLiteral(" 条规则"));
}

// The name carries the current UTC time to the second. If that name is taken on disk or in
// waiting_, -2, -3 and so on are appended. Example: two set-asides in the same second give <stamp>
// and then <stamp>-2.
QString EncryptedFileStateStore::setAsideTarget() const {
  const QString stamp = scheduler_.now().toDateTime().toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
  const QString base = statePath() + QStringLiteral(".unreadable-") + stamp;
  QString target = base;
  for (int n = 2; QFile::exists(target) || waiting_.contains(target); ++n) target = base + u'-' + QString::number(n);
  return target;
}

void EncryptedFileStateStore::setAside(const QString& reason) {
  current_ = PersistedState{};
  const QString target = setAsideTarget();
  // A failed rename turns writes off, so the unreadable file is never overwritten by a fresh
  // state.
  const bool moved = QFile::rename(statePath(), target);
  if (!moved) writesDisabled_ = true;
  log_.error(kTag, QStringLiteral("状态文件解不开（") + reason + QStringLiteral("），") +
                       (moved ? QStringLiteral("已改名留存") : QStringLiteral("改名失败，原文件未动")) +
                       QStringLiteral("，从空状态开始"));
  loaded_ = LoadOutcome{StateLoadStatus::unreadable, reason, moved ? target : statePath(), moved};
}

void EncryptedFileStateStore::setAsideForKey(const QString& reason) {
  const QString target = setAsideTarget();
  // Recorded before the move: a start after a crash in between finds the file in its place and
  // a record naming none, which it drops.
  if (!writeKeyRefusedRecord(waiting_ + QStringList{target})) {
    // Without a record the set-aside file could not be found again, so the file stays where it is
    // and writes are turned off.
    leaveUntouched(statePath(), reason);
    return;
  }
  current_ = PersistedState{};
  const bool moved = QFile::rename(statePath(), target);
  if (moved) {
    waiting_.append(target);
    clearKeyFailureMarker();
  } else {
    writesDisabled_ = true;
    // The rename failed, so the record is written again without the target it named.
    writeKeyRefusedRecord(waiting_);
  }
  log_.error(kTag, QStringLiteral("状态文件解不开（") + reason + QStringLiteral("），") +
                       (moved ? QStringLiteral("已改名留存") : QStringLiteral("改名失败，原文件未动")) +
                       QStringLiteral("，从空状态开始"));
  loaded_ = LoadOutcome{StateLoadStatus::unreadable, reason, moved ? target : statePath(), moved, false, moved};
}

void EncryptedFileStateStore::leaveUntouched(const QString& path, const QString& reason, bool keyLocked) {
  // Writes are turned off, so the empty state in memory never replaces the file on disk.
  current_ = PersistedState{};
  writesDisabled_ = true;
  log_.error(kTag, QStringLiteral("状态文件这次没能读出（") + reason +
                       QStringLiteral("），原文件未动、本次不写盘，下次启动再试"));
  loaded_ = LoadOutcome{StateLoadStatus::unavailable, reason, path, false, keyLocked};
}

QCoro::Task<EncryptedFileStateStore::WaitingPass> EncryptedFileStateStore::readWaiting(QStringList paths,
                                                                                      bool waitWhileBusy) {
  WaitingPass pass;
  // The newest first: of two earlier copies of an item, the later one stays.
  for (qsizetype i = paths.size() - 1; i >= 0; --i) {
    const QString& path = paths[i];
    // Once the store is busy, the remaining files are not asked; they simply stay waiting.
    if (pass.busy) {
      pass.stillWaiting.prepend(path);
      continue;
    }
    FileRead read = co_await readEncrypted(path, waitWhileBusy);
    pass.reasons.insert(path, read.reason);
    switch (read.outcome) {
      case FileRead::Outcome::state:
        log_.info(kTag, QStringLiteral("读密钥失败时留存的状态文件已读回：") + path);
        // The newer content read so far is passed as the live side, so mergeEarlierState keeps it
        // over this older file.
        pass.readBack = pass.readBack ? mergeEarlierState(*pass.readBack, read.state) : read.state;
        pass.readBackFiles.append(path);
        pass.contents.insert(path, read.state);
        // The key comes from the newest file that opened.
        if (pass.key.isEmpty()) {
          pass.keyName = read.keyName;
          pass.key = read.key;
        }
        break;
      case FileRead::Outcome::unreadable:
        pass.unreadable.prepend(path);
        break;
      case FileRead::Outcome::keyBusy:
        pass.busy = true;
        pass.stillWaiting.prepend(path);
        break;
      case FileRead::Outcome::keyRefused:
      case FileRead::Outcome::readFailed:
        // Only the key's verdict or the file's own content ends the wait.
        pass.stillWaiting.prepend(path);
        break;
    }
  }
  co_return pass;
}

QCoro::Task<> EncryptedFileStateStore::retryWaiting() {
  // While writes are off, nothing read back could be saved, so waiting files are left alone.
  if (writesDisabled_) co_return;
  co_await askWaiting();
  armWaitingRetry();
}

// Waiting files that are neither read back and unsaved nor kept aside for the next start.
QStringList EncryptedFileStateStore::askable() const {
  QStringList ask;
  for (const QString& path : waiting_) {
    const bool readBack = std::any_of(readBack_.begin(), readBack_.end(),
                                      [&](const ReadBack& entry) { return entry.path == path; });
    if (!readBack && !keptAside_.contains(path)) ask.append(path);
  }
  return ask;
}

QCoro::Task<> EncryptedFileStateStore::askWaiting() {
  const QStringList ask = askable();
  if (ask.isEmpty()) co_return;
  const std::int64_t now = scheduler_.monotonicMicros();
  const std::int64_t every = std::chrono::duration_cast<std::chrono::microseconds>(kWaitingRetry).count();
  // Throttled: the key store is asked at most once per kWaitingRetry, counted from the last ask,
  // including the one made at start.
  if (lastWaitingAsk_ && now - *lastWaitingAsk_ < every) co_return;
  lastWaitingAsk_ = now;

  // During the run a busy store is not waited for; the next timer tries again.
  WaitingPass pass = co_await readWaiting(ask, false);
  for (const QString& path : pass.unreadable) {
    log_.error(kTag, QStringLiteral("读密钥失败时留存的状态文件解不开（") + pass.reasons.value(path) +
                         QStringLiteral("），仍在 ") + path + QStringLiteral("，不再等它读回"));
    waiting_.removeAll(path);
  }
  if (!pass.unreadable.isEmpty()) writeKeyRefusedRecord(waiting_);
  if (pass.readBack) {
    if (!key_) {
      keyName_ = pass.keyName;
      key_ = pass.key;
    }
    current_ = mergeEarlierState(current_, *pass.readBack);
    for (const QString& path : std::as_const(pass.readBackFiles)) readBack_.append({path, pass.contents.value(path)});
  }
  QStringList told = pass.unreadable;
  for (const QString& path : std::as_const(rebuilt_)) told.removeAll(path);
  if (!pass.readBack && told.isEmpty()) co_return;
  // Listeners hear about new read-back state or a file that will no longer be waited for, plus the
  // first file still waiting, if any.
  EarlierStateNews news{pass.readBack, told.isEmpty() ? std::nullopt : std::optional(told.first())};
  const QStringList still = askable();
  if (!still.isEmpty()) news.waiting = still.first();
  earlierStates_.publish(news);
}

void EncryptedFileStateStore::armWaitingRetry() {
  if (writesDisabled_ || askable().isEmpty()) {
    waitingTimer_.cancel();
    return;
  }
  const std::int64_t now = scheduler_.monotonicMicros();
  const std::int64_t every = std::chrono::duration_cast<std::chrono::microseconds>(kWaitingRetry).count();
  // The timer fires one interval after the last ask, clamped at zero. Example: if the last ask was
  // 10 s ago, it fires one interval minus 10 s from now.
  const std::int64_t due = lastWaitingAsk_.value_or(now) + every;
  waitingTimer_ = scheduler_.singleShot(Scheduler::Duration(std::max<std::int64_t>(0, due - now)),
                                        [this] { detach(retryOnTimer()); });
}

QCoro::Task<> EncryptedFileStateStore::retryOnTimer() {
  // Built outside the co_await expression: GCC 12 mishandles lambda temporaries there.
  auto job = [this, alive = alive_.watch()]() -> QCoro::Task<> {
    if (!alive) co_return;
    co_await retryWaiting();
    // Nothing was read back on this turn, so there is nothing to save.
    if (!alive || readBack_.isEmpty()) co_return;
    // Saved at once: what was read back does not wait for the user's next change.
    try {
      co_await writeState(current_);
      // Saved at once, so what was read back does not wait for the user's next change.
      if (alive) forgetReadBack(current_, {});
    } catch (...) {
      // Still waiting to be saved: the next update that succeeds holds it.
      if (alive) log_.warn(kTag, QStringLiteral("读回的状态这次没能存进状态文件：") + exceptionTypeName(std::current_exception()));
    }
  };
  QCoro::Task<> queued = queue_.run(std::move(job));
  co_await std::move(queued);
}

// Sorts each read-back entry into one of three groups: missed ones are kept aside for the next
// start; entries the written state fully holds have their files deleted; the rest stay pending.
void EncryptedFileStateStore::forgetReadBack(const PersistedState& written, const QStringList& missed) {
  if (readBack_.isEmpty()) return;
  QStringList saved;
  QList<ReadBack> pending;
  for (const ReadBack& entry : std::as_const(readBack_)) {
    if (missed.contains(entry.path)) {
      log_.warn(kTag, QStringLiteral("读回的状态没有人接住，已一并存进状态文件；留存文件仍在 ") + entry.path +
                          QStringLiteral("，下次启动再读"));
      // Kept aside, askable no longer offers this file during this run.
      keptAside_.append(entry.path);
    } else if (holdsEarlierItems(written, entry.content)) {
      saved.append(entry.path);
    } else {
      pending.append(entry);
    }
  }
  readBack_ = pending;
  if (saved.isEmpty()) return;
  // The record is updated before the files are deleted. A crash in between leaves orphan files,
  // but never a record naming saved files.
  for (const QString& path : std::as_const(saved)) waiting_.removeAll(path);
  writeKeyRefusedRecord(waiting_);
  // Its items are in the state file on disk now.
  for (const QString& path : std::as_const(saved)) {
    QFile file(path);
    if (file.exists() && !file.remove()) {
      log_.warn(kTag, QStringLiteral("读回的留存文件删不掉（") + file.errorString() + QStringLiteral("），仍在 ") + path);
    }
  }
}

QStringList EncryptedFileStateStore::setAsideFilesPresent() const {
  const QString prefix = QFileInfo(statePath()).fileName() + QStringLiteral(".unreadable-");
  QStringList present;
  // Sorted by name; with the stamp format, this puts older files first.
  const QStringList names = QDir(directory_).entryList({prefix + u'*'}, QDir::Files, QDir::Name);
  for (const QString& name : names) present.append(QDir(directory_).filePath(name));
  return present;
}

QStringList EncryptedFileStateStore::readKeyRefusedRecord() {
  QFile record(keyRefusedRecordPath());
  // No record means no files are waiting.
  if (!QFileInfo(record).isFile()) return {};
  QByteArray bytes;
  if (record.open(QIODevice::ReadOnly)) {
    bytes = record.readAll();
    record.close();
  }
  // A record that cannot be opened leaves bytes empty, so it also counts as unreadable.
  const auto value = nlohmann::json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
  const bool readable = value.is_object() && ((value.contains("file") && value["file"].is_string()) ||
                                              (value.contains("files") && value["files"].is_array()));
  if (!readable) {
    // Which files wait is lost: every file set aside beside the state file may be one of them, and
    // a file that no key opens is dropped again once its key answers.
    const QStringList present = setAsideFilesPresent();
    log_.warn(kTag, QStringLiteral("因读密钥失败留存文件的记录读不懂，照现有的 ") + QString::number(present.size()) +
                        QStringLiteral(" 个留存文件重建"));
    writeKeyRefusedRecord(present);
    rebuilt_ = present;
    return present;
  }
  QStringList names;
  {
    // An earlier release recorded one file as "file".
    const auto one = value.find("file");
    if (one != value.end() && one->is_string()) names.append(QString::fromStdString(one->get<std::string>()));
    const auto many = value.find("files");
    if (many != value.end() && many->is_array()) {
      for (const auto& name : *many) {
        if (name.is_string()) names.append(QString::fromStdString(name.get<std::string>()));
      }
    }
  }
  // Only files set aside beside the state file, never a path from elsewhere.
  const QString prefix = QFileInfo(statePath()).fileName() + QStringLiteral(".unreadable-");
  QStringList kept;
  for (const QString& name : std::as_const(names)) {
    const QString path = QDir(directory_).filePath(name);
    // Only bare names with the set-aside prefix, naming an existing file, and each one only once.
    if (name.startsWith(prefix) && !name.contains(u'/') && QFileInfo(path).isFile() && !kept.contains(path)) {
      kept.append(path);
    }
  }
  // Rewritten when any name was dropped, or when the record held only the older "file" entry, so
  // the next read finds a clean "files" list.
  if (kept.size() != names.size() || !value.contains("files")) writeKeyRefusedRecord(kept);
  return kept;
}

// An empty list removes the record. Only file names are stored, resolved against the directory
// when read. Temp file plus rename means a crash leaves either the old record or the new one. The
// return tells setAsideForKey whether it may move the file.
bool EncryptedFileStateStore::writeKeyRefusedRecord(const QStringList& paths) {
  const QString path = keyRefusedRecordPath();
  if (paths.isEmpty()) {
    if (!QFile::exists(path) || QFile::remove(path)) return true;
    log_.warn(kTag, QStringLiteral("删不掉因读密钥失败留存文件的记录"));
    return false;
  }
  nlohmann::json files = nlohmann::json::array();
  for (const QString& file : paths) files.push_back(QFileInfo(file).fileName().toStdString());
  const nlohmann::json record = {{"files", files}};
  const QString temp = path + QStringLiteral(".tmp");
  try {
    writeSynced(temp, QByteArray::fromStdString(record.dump()));
    const QByteArray from = QFile::encodeName(temp);
    const QByteArray to = QFile::encodeName(path);
    // ::rename replaces an existing record in one step.
    if (::rename(from.constData(), to.constData()) != 0) throw systemFailure();
    return true;
  } catch (const StateFileException& e) {
    QFile::remove(temp);
    log_.warn(kTag, QStringLiteral("记不下因读密钥失败留存的文件：") + e.message());
    return false;
  }
}

// Returns how many launches in a row have met this failure under this key name. Example: a marker
// holding the same name and failure with launches 2 gives 3. A different name or failure starts
// again at 1. If the marker cannot be written, the count is still returned.
int EncryptedFileStateStore::countKeyFailureLaunch(const QString& failure) {
  int launches = 1;
  QFile marker(keyFailureMarkerPath());
  if (marker.open(QIODevice::ReadOnly)) {
    const QByteArray bytes = marker.readAll();
    marker.close();
    const auto previous = nlohmann::json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (previous.is_object() && previous.value("keyName", "") == keyName_.toStdString() &&
        previous.value("failure", "") == failure.toStdString()) {
      const auto count = previous.find("launches");
      if (count != previous.end() && count->is_number_integer()) launches = count->get<int>() + 1;
    }
  }
  nlohmann::json next = {{"keyName", keyName_.toStdString()}, {"failure", failure.toStdString()}, {"launches", launches}};
  try {
    writeSynced(keyFailureMarkerPath(), QByteArray::fromStdString(next.dump()));
  } catch (const StateFileException& e) {
    log_.warn(kTag, QStringLiteral("记不下读密钥失败的次数：") + e.message());
  }
  return launches;
}

void EncryptedFileStateStore::clearKeyFailureMarker() { QFile::remove(keyFailureMarkerPath()); }

QCoro::Task<QByteArray> EncryptedFileStateStore::ensureKey() {
  // A copy: QCoro 0.8 moves from an lvalue handed to co_return.
  if (key_) co_return QByteArray(*key_);
  bool replaced = false;
  for (;;) {
    bool unusable = false;
    auto [read, failure] = co_await settle(keys_.read(keyName_));
    const std::optional<QByteArray> stored = read ? std::move(*read) : std::nullopt;
    if (failure) {
      // A failure under a replacement name is final.
      if (replaced) std::rethrow_exception(failure);
      log_.warn(kTag, QStringLiteral("读状态密钥失败：") + exceptionTypeName(failure) + QStringLiteral("，改用新钥匙"));
      unusable = true;
    } else if (stored && stored->size() == state_file::kKeyLength) {
      key_ = *stored;
      co_return QByteArray(*key_);
    } else if (!stored) {
      // No key under this name: a fresh one is made and stored before it is used, so a written
      // file always names a key the store holds.
      const QByteArray fresh = state_file::randomBytes(state_file::kKeyLength);
      co_await keys_.write(keyName_, fresh);
      log_.info(kTag, QStringLiteral("生成新的状态密钥"));
      key_ = fresh;
      co_return QByteArray(*key_);
    } else {
      unusable = true;
    }
    // Two unusable answers in a row end the attempt.
    if (unusable && replaced) throw SecureKeyStoreException(QStringLiteral("没有可用的钥匙名"));
    replaced = true;
    // A new name with a millisecond suffix avoids the unusable entry. The header of the next write
    // records this name.
    keyName_ = kDefaultKeyName + QStringLiteral("-r") + QString::number(scheduler_.now().toMillisSinceEpoch());
  }
}

QCoro::Task<> EncryptedFileStateStore::writeState(const PersistedState& state) {
  if (writesDisabled_) {
    // Also reached when an unreadable file could not be renamed aside, so that file is never
    // overwritten.
    throw StateFileException(QStringLiteral("状态文件这次没能读出（或解不开又没能改名留存），本次不写盘"), 0, true);
  }
  const QByteArray key = co_await ensureKey();
  const QByteArray name = keyName_.toUtf8();
  // Names longer than 255 UTF-8 bytes are refused before anything touches the disk.
  if (name.size() > 255) throw std::invalid_argument("密钥名太长");
  const QByteArray header = state_file::buildHeader(name);
  // A fresh nonce for every write, even when the key is unchanged.
  const QByteArray nonce = state_file::randomBytes(state_file::kNonceLength);
  const auto encryptState = [](const PersistedState& plain, const QByteArray& header, const QByteArray& key,
                                 const QByteArray& nonce) {
    const std::string text = PersistedStateCodec::encodeText(plain);
    return state_file::encrypt(header, key, nonce,
                               QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size())));
  };
  QByteArray bytes;
  if (outboundsLength(state) > backgroundThreshold_) {
    auto work = [encryptState, state, header, nonce, key] { return encryptState(state, header, key, nonce); };
    QFuture<QByteArray> done = QtConcurrent::run(std::move(work));
    bytes = co_await done;
  } else {
    bytes = encryptState(state, header, key, nonce);
  }

  try {
    // Cleared first: if mkpath fails without setting errno, the exception carries 0 rather than a
    // stale value.
    errno = 0;
    if (!QDir().mkpath(directory_)) throw StateFileException(QStringLiteral("无法创建目录 ") + directory_, errno);
    writeSynced(tempPath(), bytes);
    const QByteArray from = QFile::encodeName(tempPath());
    const QByteArray to = QFile::encodeName(statePath());
    // The state file is replaced in one step, so readers see either the old file or the new one,
    // never a partial one.
    if (::rename(from.constData(), to.constData()) != 0) throw systemFailure();
    syncDirectory(directory_);
  } catch (const StateFileException& e) {
    // The temp file is dropped and the error rethrown, so update leaves current_ unchanged.
    QFile::remove(tempPath());
    log_.error(kTag, QStringLiteral("状态文件写盘失败：") + e.message());
    throw;
  }
}

}  // namespace movaro
