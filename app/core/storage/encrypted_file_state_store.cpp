#include "core/storage/encrypted_file_state_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <variant>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <nlohmann/json.hpp>

#include "core/async/scheduler.h"
#include "core/async/settle.h"
#include "core/contracts/secure_key_store.h"
#include "core/diag/diagnostic_log.h"
#include "core/diag/exception_type_name.h"
#include "core/model/json_nesting.h"
#include "core/storage/persisted_state_codec.h"
#include "core/storage/state_file_format.h"

namespace movaro {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const QString kTag = QStringLiteral("storage");
const QString kDefaultKeyName = QStringLiteral("state-key-v1");
constexpr std::chrono::milliseconds kBusyDelays[] = {300ms, 700ms, 1500ms};

// What the decryption worker hands back.
enum class Plain { ok, unauthentic, notJson, notObject };
struct Decrypted {
  Plain outcome = Plain::ok;
  Json object;
};

Decrypted decryptAndParse(const QByteArray& file, qsizetype headerLength, const QByteArray& key) {
  const auto plain = state_file::decrypt(file, headerLength, key);
  if (!plain) return {Plain::unauthentic, {}};
  if (jsonNestsTooDeep(std::string_view(plain->constData(), static_cast<std::size_t>(plain->size())))) {
    return {Plain::notJson, {}};
  }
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
  const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw systemFailure();
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const StateFileException failure = systemFailure();
      ::close(fd);
      throw failure;
    }
    done += n;
  }
  if (::fsync(fd) != 0) {
    const StateFileException failure = systemFailure();
    ::close(fd);
    throw failure;
  }
  if (::close(fd) != 0) throw systemFailure();
}

qsizetype outboundsLength(const PersistedState& state) {
  qsizetype total = 0;
  for (const auto& s : state.subscriptions) total += s.outboundsJson ? s.outboundsJson->size() : 0;
  return total;
}

}  // namespace

EncryptedFileStateStore::EncryptedFileStateStore(QString supportDirectory, SecureKeyStore& keys, DiagnosticLog& log,
                                                 Scheduler& scheduler, qsizetype backgroundThreshold)
    : directory_(std::move(supportDirectory)),
      keys_(keys),
      log_(log),
      scheduler_(scheduler),
      backgroundThreshold_(backgroundThreshold),
      keyName_(kDefaultKeyName) {}

EncryptedFileStateStore::~EncryptedFileStateStore() = default;

QString EncryptedFileStateStore::statePath() const { return QDir(directory_).filePath(QStringLiteral("state.json.enc")); }
QString EncryptedFileStateStore::tempPath() const { return statePath() + QStringLiteral(".tmp"); }
QString EncryptedFileStateStore::keyFailureMarkerPath() const { return statePath() + QStringLiteral(".keyfail"); }

QCoro::Task<StateLoadResult> EncryptedFileStateStore::load() {
  if (!loadFuture_) {
    auto job = [this]() -> QCoro::Task<StateLoadResult> {
      if (!loaded_) co_await readFile();
      co_return StateLoadResult{loaded_->status, current_, loaded_->message, loaded_->filePath, loaded_->setAside,
                                loaded_->keyLocked};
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
    PersistedState next = transform(current_);
    co_await writeState(next);
    current_ = next;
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

QCoro::Task<> EncryptedFileStateStore::readFile() {
  QFile::remove(tempPath());
  QFile file(statePath());
  if (!file.exists()) {
    clearKeyFailureMarker();
    loaded_ = LoadOutcome{};
    co_return;
  }
  if (!file.open(QIODevice::ReadOnly)) {
    setAside(QStringLiteral("读文件失败：") + file.errorString());
    co_return;
  }
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    setAside(QStringLiteral("读文件失败：") + file.errorString());
    co_return;
  }
  file.close();

  const auto header = state_file::parseHeader(bytes);
  if (!header) {
    setAside(QStringLiteral("文件头不对"));
    co_return;
  }
  keyName_ = QString::fromUtf8(header->keyName);
  if (header->version > state_file::kFormatVersion) {
    setAside(QStringLiteral("格式版本 ") + QString::number(header->version) + QStringLiteral(" 比 App 新"));
    co_return;
  }
  co_await readWithKey(bytes, header->length);
}

QCoro::Task<> EncryptedFileStateStore::readWithKey(QByteArray file, qsizetype headerLength) {
  std::optional<QByteArray> stored;
  for (int attempt = 1;; ++attempt) {
    std::optional<QString> busy;
    auto [read, failure] = co_await settle(keys_.read(keyName_));
    if (read) stored = std::move(*read);
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const SecureKeyStoreBusyException& e) {
        busy = e.message();
        failure = nullptr;
      } catch (...) {
      }
    }
    if (failure) {
      // A store that refuses (rather than is busy) may still hold the key: an intact file is
      // kept as it is until the same refusal has met several launches in a row.
      const QString type = exceptionTypeName(failure);
      const QString reason = QStringLiteral("读密钥失败：") + type;
      if (countKeyFailureLaunch(type) < kSameKeyFailureLaunches) {
        leaveUntouched(reason);
      } else {
        clearKeyFailureMarker();
        setAside(reason);
      }
      co_return;
    }
    if (!busy) break;
    if (attempt > static_cast<int>(std::size(kBusyDelays))) {
      leaveUntouched(QStringLiteral("系统密钥库暂时取不出钥匙：") + *busy, true);
      co_return;
    }
    log_.warn(kTag, QStringLiteral("系统密钥库暂时取不出钥匙（第 ") + QString::number(attempt) + QStringLiteral(" 次）：") +
                        *busy + QStringLiteral("，稍后重试"));
    co_await scheduler_.delay(kBusyDelays[attempt - 1]);
  }
  clearKeyFailureMarker();
  if (!stored) {
    setAside(QStringLiteral("密钥丢失"));
    co_return;
  }
  if (stored->size() != state_file::kKeyLength) {
    setAside(QStringLiteral("密钥长度不对"));
    co_return;
  }
  key_ = *stored;

  Decrypted decrypted;
  if (file.size() > backgroundThreshold_) {
    // Built outside the co_await expression: GCC 12 mishandles lambda temporaries there.
    auto work = [file, headerLength, key = *key_] { return decryptAndParse(file, headerLength, key); };
    QFuture<Decrypted> done = QtConcurrent::run(std::move(work));
    decrypted = co_await done;
  } else {
    decrypted = decryptAndParse(file, headerLength, *key_);
  }
  switch (decrypted.outcome) {
    case Plain::unauthentic:
      setAside(QStringLiteral("密文校验失败（损坏或钥匙不对）"));
      co_return;
    case Plain::notJson:
      setAside(QStringLiteral("明文不是合法 JSON"));
      co_return;
    case Plain::notObject:
      setAside(QStringLiteral("明文不是 JSON 对象"));
      co_return;
    case Plain::ok:
      break;
  }

  const long long version = PersistedStateCodec::schemaVersionOf(decrypted.object);
  if (version > PersistedState::kSchemaVersion) {
    setAside(QStringLiteral("数据版本 ") + QString::number(version) + QStringLiteral(" 比 App 新"));
    co_return;
  }
  std::optional<PersistedState> state;
  try {
    if (version <= 0) throw StateError("data version " + std::to_string(version) + " cannot be migrated");
    state = PersistedStateCodec::decode(decrypted.object);
  } catch (...) {
    setAside(QStringLiteral("迁移失败：") + exceptionTypeName(std::current_exception()));
    co_return;
  }
  current_ = std::move(*state);
  log_.info(kTag, QStringLiteral("状态文件读出：") + QString::number(current_.subscriptions.size()) +
                      QStringLiteral(" 份订阅、") + QString::number(current_.userRules.size()) + QStringLiteral(" 条规则"));
  loaded_ = LoadOutcome{};
}

void EncryptedFileStateStore::setAside(const QString& reason) {
  current_ = PersistedState{};
  const QString stamp = scheduler_.now().toDateTime().toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
  const QString base = statePath() + QStringLiteral(".unreadable-") + stamp;
  QString target = base;
  for (int n = 2; QFile::exists(target); ++n) target = base + u'-' + QString::number(n);
  const bool moved = QFile::rename(statePath(), target);
  if (!moved) writesDisabled_ = true;
  log_.error(kTag, QStringLiteral("状态文件解不开（") + reason + QStringLiteral("），") +
                       (moved ? QStringLiteral("已改名留存") : QStringLiteral("改名失败，原文件未动")) +
                       QStringLiteral("，从空状态开始"));
  loaded_ = LoadOutcome{StateLoadStatus::unreadable, reason, moved ? target : statePath(), moved, false};
}

void EncryptedFileStateStore::leaveUntouched(const QString& reason, bool keyLocked) {
  current_ = PersistedState{};
  writesDisabled_ = true;
  log_.error(kTag, QStringLiteral("状态文件这次没能读出（") + reason +
                       QStringLiteral("），原文件未动、本次不写盘，下次启动再试"));
  loaded_ = LoadOutcome{StateLoadStatus::unavailable, reason, statePath(), false, keyLocked};
}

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
      if (replaced) std::rethrow_exception(failure);
      log_.warn(kTag, QStringLiteral("读状态密钥失败：") + exceptionTypeName(failure) + QStringLiteral("，改用新钥匙"));
      unusable = true;
    } else if (stored && stored->size() == state_file::kKeyLength) {
      key_ = *stored;
      co_return QByteArray(*key_);
    } else if (!stored) {
      const QByteArray fresh = state_file::randomBytes(state_file::kKeyLength);
      co_await keys_.write(keyName_, fresh);
      log_.info(kTag, QStringLiteral("生成新的状态密钥"));
      key_ = fresh;
      co_return QByteArray(*key_);
    } else {
      unusable = true;
    }
    if (unusable && replaced) throw SecureKeyStoreException(QStringLiteral("没有可用的钥匙名"));
    replaced = true;
    keyName_ = kDefaultKeyName + QStringLiteral("-r") + QString::number(scheduler_.now().toMillisSinceEpoch());
  }
}

QCoro::Task<> EncryptedFileStateStore::writeState(const PersistedState& state) {
  if (writesDisabled_) {
    throw StateFileException(QStringLiteral("状态文件这次没能读出（或解不开又没能改名留存），本次不写盘"), 0, true);
  }
  const QByteArray key = co_await ensureKey();
  const QByteArray name = keyName_.toUtf8();
  if (name.size() > 255) throw std::invalid_argument("密钥名太长");
  const QByteArray header = state_file::buildHeader(name);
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
    errno = 0;
    if (!QDir().mkpath(directory_)) throw StateFileException(QStringLiteral("无法创建目录 ") + directory_, errno);
    writeSynced(tempPath(), bytes);
    const QByteArray from = QFile::encodeName(tempPath());
    const QByteArray to = QFile::encodeName(statePath());
    if (::rename(from.constData(), to.constData()) != 0) throw systemFailure();
  } catch (const StateFileException& e) {
    QFile::remove(tempPath());
    log_.error(kTag, QStringLiteral("状态文件写盘失败：") + e.message());
    throw;
  }
}

}  // namespace movaro
