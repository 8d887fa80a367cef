#include "core/storage/shared_preferences_key_value_store.h"

#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QSettings>
#include <QVariant>

#include "core/diag/diagnostic_log.h"
#include "core/diag/exception_type_name.h"
#include "core/storage/typed_settings_format.h"
#include "core/storage/write_probe.h"

namespace movaro {
namespace {

const QString kTag = QStringLiteral("storage");

// True when the file exists and its content is not in the store's format. The bytes are read
// here rather than through QSettings, which keeps one parsed copy per file for the whole process
// and so may never read a file that another part of the program opened first.
bool unreadableFile(const QString& path) {
  QFile file(path);
  if (!file.exists() || !file.open(QIODevice::ReadOnly)) return false;
  QBuffer content;
  content.setData(file.readAll());
  if (!content.open(QIODevice::ReadOnly)) return false;
  QSettings::SettingsMap ignored;
  return !readTypedSettings(content, ignored);
}

}  // namespace

QCoro::Task<std::unique_ptr<SharedPreferencesKeyValueStore>> SharedPreferencesKeyValueStore::open(
    DiagnosticLog& log, QString filePath, Instant now) {
  std::optional<UnreadableStoreFile> unreadable;
  // Kept aside as the state file is: the first write would replace it with the defaults.
  const QString aside = filePath + QStringLiteral(".unreadable-") +
                        now.toDateTime().toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
  if (unreadableFile(filePath)) {
    if (const std::optional<QString> target = moveAside(filePath, aside)) {
      log.warn(kTag, QStringLiteral("偏好文件读不出，已改名留存为 ") + *target + QStringLiteral("，按默认值开始"));
      unreadable = UnreadableStoreFile{*target, true};
    } else {
      log.warn(kTag, QStringLiteral("偏好文件读不出，改名失败，按默认值开始：") + filePath);
      unreadable = UnreadableStoreFile{filePath, false};
    }
  } else if (QSettings settings(filePath, typedSettingsFormat()); settings.status() != QSettings::NoError) {
    log.warn(kTag, QStringLiteral("偏好文件读不出，按默认值开始：") + filePath);
    unreadable = UnreadableStoreFile{filePath, false};
  }
  auto* store = new SharedPreferencesKeyValueStore(log, filePath, std::move(unreadable));
  if (store->unreadable_ && !store->unreadable_->setAside) store->aside_ = aside;
  co_return std::unique_ptr<SharedPreferencesKeyValueStore>(store);
}

SharedPreferencesKeyValueStore::SharedPreferencesKeyValueStore(DiagnosticLog& log, QString filePath,
                                                               std::optional<UnreadableStoreFile> unreadable)
    : log_(log), path_(std::move(filePath)), unreadable_(std::move(unreadable)) {}

std::optional<QString> SharedPreferencesKeyValueStore::moveAside(const QString& filePath, const QString& base) {
  QString target = base;
  for (int n = 2; QFile::exists(target); ++n) target = base + u'-' + QString::number(n);
  if (!QFile::rename(filePath, target)) return std::nullopt;
  return target;
}

bool SharedPreferencesKeyValueStore::keptAside() {
  if (!aside_) return true;
  // Another store on the same file may have kept it aside and written a new one meanwhile.
  const bool stillUnread =
      QFile::exists(path_) &&
      (unreadableFile(path_) || QSettings(path_, typedSettingsFormat()).status() != QSettings::NoError);
  if (stillUnread) {
    const std::optional<QString> target = moveAside(path_, *aside_);
    if (!target) return false;
    log_.warn(kTag, QStringLiteral("读不出的偏好文件已改名留存为 ") + *target);
    unreadable_ = UnreadableStoreFile{*target, true};
  }
  aside_.reset();
  return true;
}

std::optional<StorageFailure> SharedPreferencesKeyValueStore::writeFailure(const QString& key) const {
  const auto it = failures_.constFind(key);
  if (it == failures_.constEnd()) return std::nullopt;
  return *it;
}

QVariant SharedPreferencesKeyValueStore::value(const QString& key) const {
  return QSettings(path_, typedSettingsFormat()).value(key);
}

SharedPreferencesKeyValueStore::~SharedPreferencesKeyValueStore() = default;

std::optional<bool> SharedPreferencesKeyValueStore::getBool(const QString& key) const {
  const QVariant v = value(key);
  if (v.typeId() != QMetaType::Bool) return std::nullopt;
  return v.toBool();
}

std::optional<qint64> SharedPreferencesKeyValueStore::getInt(const QString& key) const {
  const QVariant v = value(key);
  if (v.typeId() != QMetaType::LongLong && v.typeId() != QMetaType::Int) return std::nullopt;
  return v.toLongLong();
}

std::optional<QString> SharedPreferencesKeyValueStore::getString(const QString& key) const {
  const QVariant v = value(key);
  if (v.typeId() != QMetaType::QString) return std::nullopt;
  return v.toString();
}

QCoro::Task<> SharedPreferencesKeyValueStore::setBool(QString key, bool value) {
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
  std::optional<QVariant> previous;
  std::unique_ptr<QSettings> settings;
  if (!keptAside()) {
    log_.warn(kTag, QStringLiteral("读不出的偏好文件还没能改名留存，偏好未写入：") + key);
    failures_.insert(key, probeWriteFailure(path_, QStringLiteral("unreadable file not set aside")));
    return;
  }
  try {
    settings = std::make_unique<QSettings>(path_, typedSettingsFormat());
    if (settings->contains(key)) previous = settings->value(key);
    if (value) {
      settings->setValue(key, *value);
    } else {
      settings->remove(key);
    }
    settings->sync();
    if (settings->status() == QSettings::NoError) {
      failures_.remove(key);
      return;
    }
    log_.warn(kTag, QStringLiteral("偏好写入未成功：") + key);
    failures_.insert(key, probeWriteFailure(path_, QStringLiteral("QSettings status ") +
                                                       QString::number(static_cast<int>(settings->status()))));
  } catch (const std::exception& e) {
    log_.warn(kTag, QStringLiteral("偏好写入失败：") + key + QStringLiteral("（") + exceptionTypeName(e) +
                        QStringLiteral("）"));
    failures_.insert(key, StorageFailure{StorageFailureKind::other, exceptionTypeName(e)});
  } catch (...) {
    const QString type = exceptionTypeName(std::current_exception());
    log_.warn(kTag, QStringLiteral("偏好写入失败：") + key + QStringLiteral("（") + type + QStringLiteral("）"));
    failures_.insert(key, StorageFailure{StorageFailureKind::other, type});
  }
  try {
    if (!settings) return;
    if (previous) {
      settings->setValue(key, *previous);
    } else {
      settings->remove(key);
    }
  } catch (...) {
    // Nothing more can be done about a store that refuses even its own old value.
  }
}

}  // namespace movaro
