#pragma once

#include <variant>

#include <QHash>

#include "core/storage/key_value_store.h"

namespace movaro {

// Preferences that live only as long as this object: where the platform's store cannot be opened,
// the application still runs, forgetting its settings when it ends.
class MemoryKeyValueStore final : public KeyValueStore {
 public:
  std::optional<bool> getBool(const QString& key) const override { return get<bool>(key); }
  std::optional<qint64> getInt(const QString& key) const override { return get<qint64>(key); }
  std::optional<QString> getString(const QString& key) const override { return get<QString>(key); }
  QCoro::Task<> setBool(QString key, bool value) override {
    values_.insert(key, value);
    co_return;
  }
  QCoro::Task<> setInt(QString key, qint64 value) override {
    values_.insert(key, value);
    co_return;
  }
  QCoro::Task<> setString(QString key, QString value) override {
    values_.insert(key, value);
    co_return;
  }
  QCoro::Task<> remove(QString key) override {
    values_.remove(key);
    co_return;
  }

 private:
  using Value = std::variant<bool, qint64, QString>;

  template <typename T>
  std::optional<T> get(const QString& key) const {
    const auto it = values_.constFind(key);
    if (it == values_.constEnd() || !std::holds_alternative<T>(*it)) return std::nullopt;
    return std::get<T>(*it);
  }

  QHash<QString, Value> values_;
};

}  // namespace movaro
