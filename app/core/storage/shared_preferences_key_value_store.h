#pragma once

#include <memory>

#include <QHash>

#include "core/async/instant.h"
#include "core/storage/key_value_store.h"
#include "core/storage/settings_file.h"

class QVariant;

namespace movaro {

class DiagnosticLog;

// The key-value store over the preferences file in the typed format, which the native shell's own
// keys share (settings_file.h). Every read takes the file as it is on disk.
class SharedPreferencesKeyValueStore final : public KeyValueStore {
 public:
  // Opens (or creates on first write) the store at `filePath`; the log must outlive the store.
  // A file that cannot be read is set aside as `<file>.unreadable-<now as stamp>`, and the store
  // starts from the defaults; when it cannot be moved now, every write first tries again, and none
  // replaces it before it was moved. So does a write that finds the file damaged later.
  static QCoro::Task<std::unique_ptr<SharedPreferencesKeyValueStore>> open(DiagnosticLog& log, QString filePath,
                                                                          Instant now);

  ~SharedPreferencesKeyValueStore() override;

  std::optional<bool> getBool(const QString& key) const override;
  std::optional<qint64> getInt(const QString& key) const override;
  std::optional<QString> getString(const QString& key) const override;

  QCoro::Task<> setBool(QString key, bool value) override;
  QCoro::Task<> setInt(QString key, qint64 value) override;
  QCoro::Task<> setString(QString key, QString value) override;
  QCoro::Task<> remove(QString key) override;

  std::optional<StorageFailure> writeFailure(const QString& key) const override;
  // Where the file that could not be read at open is now.
  std::optional<UnreadableStoreFile> unreadableAtOpen() const override { return unreadable_; }

 private:
  SharedPreferencesKeyValueStore(DiagnosticLog& log, QString filePath, QString aside,
                                 std::optional<UnreadableStoreFile> unreadable);
  QVariant value(const QString& key) const;
  // Applies one change (none removes) and logs a refusal or failure, whose reason is kept for
  // writeFailure; the file then holds what it held before.
  void guardedWrite(const QString& key, const std::optional<QVariant>& value) noexcept;

  DiagnosticLog& log_;
  SettingsFile file_;
  // The name a damaged file is kept under.
  QString aside_;
  std::optional<UnreadableStoreFile> unreadable_;
  QHash<QString, StorageFailure> failures_;
};

}  // namespace movaro
