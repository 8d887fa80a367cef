#pragma once

#include <QMap>
#include <QStringList>
#include <QVariant>

#include "core/storage/key_value_store.h"

namespace movaro::test_support {

// Typed values in memory; every write is also recorded as a line ("key=value", "remove key").
// While `refuse` is set, writes change nothing and are answered by writeFailure with it, as the
// settings file's store does when the file cannot be written.
class MemoryKeyValueStore final : public KeyValueStore {
 public:
  std::optional<bool> getBool(const QString& key) const override { return typed<bool>(key, QMetaType::Bool); }
  std::optional<qint64> getInt(const QString& key) const override { return typed<qint64>(key, QMetaType::LongLong); }
  std::optional<QString> getString(const QString& key) const override {
    return typed<QString>(key, QMetaType::QString);
  }
  QCoro::Task<> setBool(QString key, bool value) override { co_return record(key, QVariant(value)); }
  QCoro::Task<> setInt(QString key, qint64 value) override { co_return record(key, QVariant(qlonglong(value))); }
  QCoro::Task<> setString(QString key, QString value) override { co_return record(key, QVariant(value)); }
  QCoro::Task<> remove(QString key) override {
    writes.append(QStringLiteral("remove ") + key);
    if (refused(key)) co_return;
    values.remove(key);
    co_return;
  }
  std::optional<StorageFailure> writeFailure(const QString& key) const override {
    const auto it = failures.find(key);
    if (it == failures.end()) return std::nullopt;
    return *it;
  }
  std::optional<UnreadableStoreFile> unreadableAtOpen() const override { return unreadable; }

  QMap<QString, QVariant> values;
  QStringList writes;
  std::optional<StorageFailure> refuse;
  QMap<QString, StorageFailure> failures;
  std::optional<UnreadableStoreFile> unreadable;

 private:
  template <typename T>
  std::optional<T> typed(const QString& key, QMetaType::Type type) const {
    auto it = values.find(key);
    if (it == values.end() || it->typeId() != type) return std::nullopt;
    return it->value<T>();
  }
  void record(const QString& key, const QVariant& value) {
    writes.append(key + u'=' + value.toString());
    if (refused(key)) return;
    values[key] = value;
  }
  bool refused(const QString& key) {
    if (refuse) {
      failures[key] = *refuse;
      return true;
    }
    failures.remove(key);
    return false;
  }
};

}  // namespace movaro::test_support
