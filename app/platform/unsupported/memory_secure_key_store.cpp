#include "platform/unsupported/memory_secure_key_store.h"

namespace movaro {

QCoro::Task<std::optional<QByteArray>> MemorySecureKeyStore::read(QString name) {
  const auto found = keys_.constFind(name);
  if (found == keys_.constEnd()) co_return std::nullopt;
  // A deep copy, so that nothing the caller does reaches the stored key.
  co_return QByteArray(found->constData(), found->size());
}

QCoro::Task<> MemorySecureKeyStore::write(QString name, QByteArray value) {
  keys_.insert(name, QByteArray(value.constData(), value.size()));
  co_return;
}

}  // namespace movaro
