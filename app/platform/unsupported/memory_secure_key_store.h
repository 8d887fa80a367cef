#pragma once

#include <QHash>

#include "core/contracts/secure_key_store.h"

namespace movaro {

// Keys in memory only, forgotten when App ends. No name rule, never busy.
class MemorySecureKeyStore final : public SecureKeyStore {
 public:
  QCoro::Task<std::optional<QByteArray>> read(QString name) override;
  QCoro::Task<> write(QString name, QByteArray value) override;

 private:
  QHash<QString, QByteArray> keys_;
};

}  // namespace movaro
