/*
 * Builds both key store exceptions, each keeping its message and a std::string copy that what()
 * returns.
 */
#include "core/contracts/secure_key_store.h"

namespace movaro {

SecureKeyStoreException::SecureKeyStoreException(QString message)
    : message_(std::move(message)), what_(message_.toStdString()) {}

SecureKeyStoreBusyException::SecureKeyStoreBusyException(QString message)
    : message_(std::move(message)), what_(message_.toStdString()) {}

}  // namespace movaro
