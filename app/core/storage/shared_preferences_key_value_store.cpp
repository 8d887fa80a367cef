/*
 * Checks the preferences file once at open. An unreadable file is renamed aside there, or, if the
 * rename fails, noted under its own path. A set-aside already done by the shell's write is picked
 * up from SettingsFile's record. Reads go to the file on each call and accept only the QVariant
 * types the setters store. Every setter goes through guardedWrite, which writes the file, reports
 * any set-aside, and keeps a failure per key that writeFailure returns until that key saves.
 */
#include "core/storage/shared_preferences_key_value_store.h"

#include <QDateTime>
#include <QVariant>

#include "core/diag/diagnostic_log.h"
#include "core/diag/exception_type_name.h"
#include "core/storage/write_probe.h"

namespace movaro {
namespace {

const QString kTag = QStringLiteral("storage");

}  // namespace

QCoro::Task<std::unique_ptr<SharedPreferencesKeyValueStore>> SharedPreferencesKeyValueStore::open(
    DiagnosticLog& log, QString filePath, Instant now) {
  std::optional<UnreadableStoreFile> unreadable;
  // Kept aside as the state file is: the first write would replace it with the defaults.
  const QString aside = SettingsFile::asideName(filePath, now.toDateTime());
  if (SettingsFile(filePath).read().state == SettingsFile::State::unreadable) {
    if (const std::optional<QString> target = SettingsFile::moveAside(filePath, aside)) {
      log.warn(kTag, QStringLiteral("偏好文件读不出，已改名留存为 ") + *target + QStringLiteral("，按默认值开始"));
      unreadable = UnreadableStoreFile{*target, true};
    } else {
      log.warn(kTag, QStringLiteral("偏好文件读不出，改名失败，按默认值开始：") + filePath);
      // setAside false keeps the original path. guardedWrite swaps in the new name once a later
      // write manages the rename.
      unreadable = UnreadableStoreFile{filePath, false};
    }
  } else if (const std::optional<QString> target = SettingsFile::takeSetAside(filePath)) {
    // The shell's write found it damaged first.
    log.warn(kTag, QStringLiteral("偏好文件读不出，已改名留存为 ") + *target + QStringLiteral("，按默认值开始"));
    unreadable = UnreadableStoreFile{*target, true};
  }
  // The constructor is private, so make_unique cannot reach it; open uses new.
  co_return std::unique_ptr<SharedPreferencesKeyValueStore>(
      new SharedPreferencesKeyValueStore(log, filePath, aside, std::move(unreadable)));
}

SharedPreferencesKeyValueStore::SharedPreferencesKeyValueStore(DiagnosticLog& log, QString filePath, QString aside,
                                                               std::optional<UnreadableStoreFile> unreadable)
    : log_(log), file_(std::move(filePath)), aside_(std::move(aside)), unreadable_(std::move(unreadable)) {}

std::optional<StorageFailure> SharedPreferencesKeyValueStore::writeFailure(const QString& key) const {
  const auto it = failures_.constFind(key);
  if (it == failures_.constEnd()) return std::nullopt;
  return *it;
}

QVariant SharedPreferencesKeyValueStore::value(const QString& key) const {
  return file_.value(key);
}

SharedPreferencesKeyValueStore::~SharedPreferencesKeyValueStore() = default;

std::optional<bool> SharedPreferencesKeyValueStore::getBool(const QString& key) const {
  const QVariant v = value(key);
  // Only a stored bool counts. A string such as "true" reads as none.
  if (v.typeId() != QMetaType::Bool) return std::nullopt;
  return v.toBool();
}

std::optional<qint64> SharedPreferencesKeyValueStore::getInt(const QString& key) const {
  const QVariant v = value(key);
  // Int and LongLong are both accepted. Any other type, a double included, reads as none.
  if (v.typeId() != QMetaType::LongLong && v.typeId() != QMetaType::Int) return std::nullopt;
  return v.toLongLong();
}

std::optional<QString> SharedPreferencesKeyValueStore::getString(const QString& key) const {
  const QVariant v = value(key);
  if (v.typeId() != QMetaType::QString) return std::nullopt;
  return v.toString();
}

QCoro::Task<> SharedPreferencesKeyValueStore::setBool(QString key, bool value) {
  // guardedWrite is noexcept and records failures itself, so this task never fails; a caller
  // learns of a failure only through writeFailure.
  guardedWrite(key, QVariant(value));
  co_return;
}

QCoro::Task<> SharedPreferencesKeyValueStore::setInt(QString key, qint64 value) {
  guardedWrite(key, QVariant(static_cast<qlonglong>(value)));
  co_return;
}

QCoro::Task<> SharedPreferencesKeyValueStore::setString(QString key, QString value) {
  guardedWrite(key, QVariant(value));
  co_return;
}

QCoro::Task<> SharedPreferencesKeyValueStore::remove(QString key) {
  guardedWrite(key, std::nullopt);
  co_return;
}

void SharedPreferencesKeyValueStore::guardedWrite(const QString& key, const std::optional<QVariant>& value) noexcept {
  try {
    const SettingsFile::Written written = file_.write(key, value, aside_);
    // This write, or the shell's before it, set a damaged file aside.
    if (const std::optional<QString> target = SettingsFile::takeSetAside(file_.filePath())) {
      log_.warn(kTag, QStringLiteral("读不出的偏好文件已改名留存为 ") + *target);
      // Only a note that the file could not be moved is replaced. A note that already names a
      // set-aside file stays as it is.
      if (unreadable_ && !unreadable_->setAside) unreadable_ = UnreadableStoreFile{*target, true};
    }
    switch (written.outcome) {
      case SettingsFile::Written::Outcome::saved:
        // A success clears any failure recorded earlier for this key.
        failures_.remove(key);
        return;
      case SettingsFile::Written::Outcome::notSetAside:
        log_.warn(kTag, QStringLiteral("读不出的偏好文件还没能改名留存，偏好未写入：") + key);
        break;
      case SettingsFile::Written::Outcome::notSaved:
        log_.warn(kTag, QStringLiteral("偏好写入未成功：") + key);
        break;
    }
    // The failure is kept for this key until a later write of the same key is saved.
    failures_.insert(key, probeWriteFailure(file_.filePath(), written.detail));
  } catch (const std::exception& e) {
    log_.warn(kTag, QStringLiteral("偏好写入失败：") + key + QStringLiteral("（") + exceptionTypeName(e) +
                        QStringLiteral("）"));
    // Any exception is recorded as kind other, under its type name.
    failures_.insert(key, StorageFailure{StorageFailureKind::other, exceptionTypeName(e)});
  } catch (...) {
    const QString type = exceptionTypeName(std::current_exception());
    log_.warn(kTag, QStringLiteral("偏好写入失败：") + key + QStringLiteral("（") + type + QStringLiteral("）"));
    failures_.insert(key, StorageFailure{StorageFailureKind::other, type});
  }
}

}  // namespace movaro
