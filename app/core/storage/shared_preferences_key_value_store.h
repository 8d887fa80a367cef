#pragma once

#include <memory>

#include <QHash>

#include "core/async/instant.h"
#include "core/storage/key_value_store.h"

class QVariant;

namespace movaro {

class DiagnosticLog;

// The key-value store over QSettings in the typed format (typed_settings_format.h). Every read
// and write goes through a fresh QSettings on the file: QSettings shares the parsed file between
// them and re-reads it when it changed on disk (the native shell keeps keys in the same file),
// and its status() never clears once an error was seen, so a long-lived object would report
// every later write as failed.
class SharedPreferencesKeyValueStore final : public KeyValueStore {
 public:
  // Opens (or creates on first write) the store at `filePath`; the log must outlive the store.
  // A file that cannot be read is set aside as `<file>.unreadable-<now as stamp>`, and the store
  // starts from the defaults; when it cannot be moved now, every write first tries again, and none
  // replaces it before it was moved.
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
  SharedPreferencesKeyValueStore(DiagnosticLog& log, QString filePath, std::optional<UnreadableStoreFile> unreadable);
  // Renames the file to `base`, or `base-2`, `base-3`… when taken; the name it got.
  static std::optional<QString> moveAside(const QString& filePath, const QString& base);
  // False while the file that could not be read at open is still in the way of a write.
  bool keptAside();
  QVariant value(const QString& key) const;
  // Applies one change (none removes), syncs and logs a refusal or failure; on either the
  // previous value is put back, so the next read shows the old value, and the reason is kept
  // for writeFailure.
  void guardedWrite(const QString& key, const std::optional<QVariant>& value) noexcept;

  DiagnosticLog& log_;
  QString path_;
  std::optional<UnreadableStoreFile> unreadable_;
  // The name to keep that file under, while it still waits to be moved.
  std::optional<QString> aside_;
  QHash<QString, StorageFailure> failures_;
};

}  // namespace movaro
