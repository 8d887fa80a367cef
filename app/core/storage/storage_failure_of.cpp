#include <cerrno>

#include "core/contracts/secure_key_store.h"
#include "core/diag/exception_type_name.h"
#include "core/storage/state_store.h"

namespace movaro {

StorageFailure storageFailureOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const StateFileException& e) {
    if (e.writesOff()) return {StorageFailureKind::writesOff, {}};
    switch (e.systemError()) {
      case ENOSPC:
      case EDQUOT:
        return {StorageFailureKind::diskFull, {}};
      case EROFS:
        return {StorageFailureKind::readOnly, {}};
      case EACCES:
      case EPERM:
        return {StorageFailureKind::denied, {}};
      default:
        return {StorageFailureKind::other, e.message()};
    }
  } catch (const SecureKeyStoreBusyException&) {
    return {StorageFailureKind::keyLocked, {}};
  } catch (const SecureKeyStoreException&) {
    return {StorageFailureKind::keyUnavailable, {}};
  } catch (...) {
    return {StorageFailureKind::other, exceptionTypeName(std::current_exception())};
  }
}

}  // namespace movaro
