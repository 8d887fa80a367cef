#pragma once

#include <optional>

#include <QString>
#include <QtGlobal>
#include <QCoro/QCoroTask>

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
};

}  // namespace movaro
