#pragma once

#include "channels/method_channel.h"
#include "core/contracts/secure_key_store.h"

namespace movaro {

// Named keys in the keychain, through bridge/secure. A busy keychain, and a channel that is not
// there yet, read as SecureKeyStoreBusyException so that the caller retries; every other failure
// is lasting. Names are checked here before anything is sent.
class MacSecureKeyStore final : public SecureKeyStore {
 public:
  explicit MacSecureKeyStore(channels::BinaryMessenger& messenger);

  // Throws ArgumentError, SecureKeyStoreException or SecureKeyStoreBusyException.
  QCoro::Task<std::optional<QByteArray>> read(QString name) override;
  // Throws ArgumentError or SecureKeyStoreException.
  QCoro::Task<> write(QString name, QByteArray value) override;

  // Throws ArgumentError for a name that is not 1 to 64 of A-Z a-z 0-9 . _ -
  static void checkName(const QString& name);

 private:
  channels::MethodChannel channel_;
};

}  // namespace movaro
