#pragma once

#include <memory>
#include <optional>

#include "channels/method_channel.h"

namespace movaro::runner {

class Keychain;

// The native end of bridge/secure: "readKey", "writeKey" and "deleteKey" on App's named keys
// (KeychainItems). Names and values are checked on the main thread; every keychain access runs on
// the serial queue <bundle id>.keychain in the order of the calls, and each call
// is answered once, on the main thread.
class KeychainStore {
 public:
  static constexpr char kChannel[] = "bridge/secure";

  // Over the system's keychain (the simulated machine's on Linux).
  KeychainStore();
  explicit KeychainStore(std::unique_ptr<Keychain> keychain);
  // Accesses already queued still run; their answers are dropped (the caller then hears
  // "no_answer"). Calls that arrive later are answered not-implemented, as from a channel that is
  // not there.
  ~KeychainStore();
  KeychainStore(const KeychainStore&) = delete;
  KeychainStore& operator=(const KeychainStore&) = delete;

  // Serves the channel on `messenger`, which must outlive every call to it.
  void install(channels::BinaryMessenger& messenger);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  std::optional<channels::MethodChannel> channel_;
};

}  // namespace movaro::runner
