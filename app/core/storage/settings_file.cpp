/*
 * Reads and rewrites the typed-format preferences file on each call, with no copy kept between
 * calls. A write takes the `.lock` file and rereads the file on disk. It moves an unreadable file
 * aside first, applies the one change, and replaces the file through QSaveFile, so a failed write
 * leaves the old file in place. The name a damaged file was moved to is kept in a process-wide
 * record, keyed by absolute path, until takeSetAside hands it out once.
 */
#include "core/storage/settings_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLockFile>
#include <QMutex>
#include <QSaveFile>

#include "core/storage/typed_settings_format.h"

namespace movaro {
namespace {

// Set-aside names by the file's absolute path, until the store takes them. The shell writes on
// the main thread and reads on others, so the record is locked.
struct SetAsideRecord {
  QMutex lock;
  QHash<QString, QString> names;
};

// A function-local static, built on first use and shared by every SettingsFile in the process.
SetAsideRecord& setAsideRecord() {
  static SetAsideRecord record;
  return record;
}

}  // namespace

SettingsFile::Content SettingsFile::read() const {
  QFile file(path_);
  // A file that is not there reads as missing, with no values.
  if (!file.exists()) return {};
  if (!file.open(QIODevice::ReadOnly)) return {State::unreadable, {}};
  Content content{State::readable, {}};
  // A parse failure and a device error both count as unreadable, and any values read so far are
  // dropped.
  if (!readTypedSettings(file, content.values) || file.error() != QFileDevice::NoError) {
    return {State::unreadable, {}};
  }
  return content;
}

QVariant SettingsFile::value(const QString& key) const {
  return read().values.value(key);
}

SettingsFile::Written SettingsFile::write(const QString& key, const std::optional<QVariant>& value,
                                          const QString& aside) const {
  using Outcome = Written::Outcome;
  // The first write may find no folder yet.
  if (!QDir().mkpath(QFileInfo(path_).absolutePath())) return {Outcome::notSaved, QStringLiteral("no folder")};
  QLockFile lock(path_ + QStringLiteral(".lock"));
  if (!lock.lock()) {
    // A folder that takes no lock file takes no new file either: a damaged file stays as it is.
    return {read().state == State::unreadable ? Outcome::notSetAside : Outcome::notSaved,
            QStringLiteral("lock file not made")};
  }
  // The file is read again only after the lock is held, so the change is merged into what is on
  // disk now, and no other holder of the same lock can change it before the commit.
  Content content = read();
  if (content.state == State::unreadable) {
    // The rename must succeed before anything is written. Otherwise the new file would replace the
    // damaged one.
    const std::optional<QString> target = moveAside(path_, aside);
    if (!target) return {Outcome::notSetAside, QStringLiteral("unreadable file not set aside")};
    SetAsideRecord& record = setAsideRecord();
    const QMutexLocker locked(&record.lock);
    // The key is the absolute path, so takeSetAside finds the entry whether the caller passes a
    // relative or an absolute path.
    record.names.insert(QFileInfo(path_).absoluteFilePath(), *target);
  }
  if (value) {
    content.values.insert(key, *value);
  } else {
    content.values.remove(key);
  }
  QSaveFile file(path_);
  if (!file.open(QIODevice::WriteOnly)) return {Outcome::notSaved, file.errorString()};
  if (!writeTypedSettings(file, content.values)) {
    const QString why = file.error() != QFileDevice::NoError ? file.errorString() : QStringLiteral("value not storable");
    // Discards the temporary file, so the file on disk stays as it was.
    file.cancelWriting();
    return {Outcome::notSaved, why};
  }
  // Only the commit puts the new content in place of the old file.
  if (!file.commit()) return {Outcome::notSaved, file.errorString()};
  return {};
}

QString SettingsFile::asideName(const QString& filePath, const QDateTime& at) {
  // Seconds precision in UTC. Two set-asides in the same second get the same base name, and
  // moveAside then numbers the second one.
  return filePath + QStringLiteral(".unreadable-") + at.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
}

std::optional<QString> SettingsFile::moveAside(const QString& filePath, const QString& base) {
  QString target = base;
  // Example: if `base` and `base-2` both exist, the file is renamed to `base-3`.
  for (int n = 2; QFile::exists(target); ++n) target = base + u'-' + QString::number(n);
  if (!QFile::rename(filePath, target)) return std::nullopt;
  return target;
}

std::optional<QString> SettingsFile::takeSetAside(const QString& filePath) {
  SetAsideRecord& record = setAsideRecord();
  const QMutexLocker locked(&record.lock);
  const auto it = record.names.find(QFileInfo(filePath).absoluteFilePath());
  if (it == record.names.end()) return std::nullopt;
  QString name = *it;
  // The entry is removed as it is handed out, so each set-aside is reported only once.
  record.names.erase(it);
  return name;
}

}  // namespace movaro
