#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

#include "core/storage/key_value_store.h"
#include "core/update/update_endpoints.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace movaro::update_test {

// An Ed25519 key pair made for one test run.
class TestSigner {
 public:
  TestSigner();
  QString publicKeyBase64() const;
  QByteArray sign(const QByteArray& message) const;
  // {"payload": base64, "sig": base64, "kid": keyId}
  QByteArray envelope(const QByteArray& payload, const QString& keyId = QStringLiteral("movaro-update-1")) const;
  UpdateKeyTable keys(const QString& keyId = QStringLiteral("movaro-update-1")) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// A payload with one macos release; `release` entries override the release's fields.
nlohmann::ordered_json payloadJson(const std::string& publishedAt, nlohmann::ordered_json release = {});
QByteArray dump(const nlohmann::ordered_json& json);

// The key-value store in memory, typed as the platform's is.
class MemoryKeyValueStore final : public KeyValueStore {
 public:
  using Value = std::variant<bool, qint64, QString>;

  std::optional<bool> getBool(const QString& key) const override { return get<bool>(key); }
  std::optional<qint64> getInt(const QString& key) const override { return get<qint64>(key); }
  std::optional<QString> getString(const QString& key) const override { return get<QString>(key); }
  QCoro::Task<> setBool(QString key, bool value) override {
    if (beforeWrite) beforeWrite(key);
    values[key] = value;
    co_return;
  }
  QCoro::Task<> setInt(QString key, qint64 value) override {
    if (beforeWrite) beforeWrite(key);
    values[key] = value;
    co_return;
  }
  QCoro::Task<> setString(QString key, QString value) override {
    if (beforeWrite) beforeWrite(key);
    values[key] = value;
    co_return;
  }
  QCoro::Task<> remove(QString key) override {
    if (beforeWrite) beforeWrite(key);
    values.remove(key);
    co_return;
  }

  QHash<QString, Value> values;
  // Called before every write and removal; a test may throw from it.
  std::function<void(const QString& key)> beforeWrite;

 private:
  template <typename T>
  std::optional<T> get(const QString& key) const {
    const auto it = values.constFind(key);
    if (it == values.constEnd() || !std::holds_alternative<T>(*it)) return std::nullopt;
    return std::get<T>(*it);
  }
};

// SHA-256 as lower-case hexadecimal.
QString sha256Hex(const QByteArray& data);
// Deterministic bytes of the given length.
QByteArray patternBytes(qint64 length, int seed = 7);

}  // namespace movaro::update_test
