/*
 * Turns the exception from a failed update into what the screens show. It rethrows the exception
 * and matches it by type, in order, with anything unknown falling through to kind other under its
 * type name.
 */
#include "core/contracts/secure_key_store.h"
#include "core/diag/exception_type_name.h"
#include "core/storage/state_store.h"
#include "core/storage/write_probe.h"

namespace movaro {

StorageFailure storageFailureOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const StateFileException& e) {
    // When writing is off, that is reported ahead of any system error the exception carries.
    if (e.writesOff()) return {StorageFailureKind::writesOff, {}};
    return storageFailureOfSystemError(e.systemError(), e.message());
  } catch (const SecureKeyStoreBusyException&) {
    // Busy is matched before SecureKeyStoreException, so it keeps its own kind, keyLocked.
    return {StorageFailureKind::keyLocked, {}};
  } catch (const SecureKeyStoreException&) {
    return {StorageFailureKind::keyUnavailable, {}};
  } catch (...) {
    return {StorageFailureKind::other, exceptionTypeName(std::current_exception())};
  }
}

}  // namespace movaro
