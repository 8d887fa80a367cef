#pragma once

#include <optional>

#include <QString>
#include <QtGlobal>
#include <QCoro/QCoroTask>

#include "core/model/storage_failure.h"

namespace movaro {


// Typed access to the platform's key-value preferences store. A read gives the stored value only
// when it has exactly the asked type; writes never raise: a failure is logged and the old value
// stays.
class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;

  virtual std::optional<bool> getBool(const QString& key) const = 0;
  virtual std::optional<qint64> getInt(const QString& key) const = 0;
  virtual std::optional<QString> getString(const QString& key) const = 0;

  virtual QCoro::Task<> setBool(QString key, bool value) = 0;
  virtual QCoro::Task<> setInt(QString key, qint64 value) = 0;
  virtual QCoro::Task<> setString(QString key, QString value) = 0;
  virtual QCoro::Task<> remove(QString key) = 0;

  // Why the latest write of `key` did not take; none once one did, or when none failed.
  virtual std::optional<StorageFailure> writeFailure(const QString& key) const {
    (void)key;
    return std::nullopt;
  }
  // The file found at open that could not be read; none when there was none or it was read.
  virtual std::optional<UnreadableStoreFile> unreadableAtOpen() const { return std::nullopt; }
};

}  // namespace movaro
