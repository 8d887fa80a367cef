/*
 * Serves the secure-storage method channel. Each call's method and name, and a write's value, are
 * checked on the thread the handler runs on. The keychain access is then posted to Core's serial
 * work queue, and its outcome comes back through Core's `main` object, where the call is answered.
 * Core sits behind a shared_ptr and the channel handler holds only a weak_ptr, so a handler that
 * outlives the store answers not-implemented. Reads answer bytes or null; writes and deletes
 * answer true or the item's error.
 */
#include "KeychainStore.h"

#include <QObject>

#include "Keychain.h"
#include "KeychainItems.h"
#include "WorkQueue.h"
#include "bundle_id.h"

namespace movaro::runner {

struct KeychainStore::Core {
  explicit Core(std::unique_ptr<Keychain> k) : keychain(std::move(k)) {}

  // The queued connection runs `job` later on the thread that owns `main`, which is the thread
  // that built Core, even when it is called from the work queue.
  void onMain(std::function<void()> job) { QMetaObject::invokeMethod(&main, std::move(job), Qt::QueuedConnection); }

  // Destroyed in reverse: the queue finishes its jobs before the keychain and the main-thread
  // context go.
  std::unique_ptr<Keychain> keychain;
  // Serves only as the context for onMain's queued jobs; Qt drops jobs whose context object is
  // destroyed, so answers still in flight when Core goes are never delivered.
  QObject main;
  // Serial queue named after the bundle id; as the last member it is destroyed first.
  WorkQueue queue{MOVARO_BUNDLE_ID ".keychain"};
};

namespace {

using channels::MethodCall;
using channels::MethodResult;
using channels::Value;

// Any other shape gives an empty string: arguments that are not an object, a missing key, or a
// value that is not a string. validName then judges that empty string.
std::string textArgument(const Value& arguments, const char* key) {
  if (!arguments.is_object()) return {};
  const auto it = arguments.find(key);
  return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Copies the binary value's bytes into a QByteArray of the same length.
QByteArray bytesOf(const Value::binary_t& binary) {
  return QByteArray(reinterpret_cast<const char*>(binary.data()), static_cast<qsizetype>(binary.size()));
}

// Copies the bytes back into a channel binary value.
Value binaryOf(const QByteArray& bytes) {
  return Value::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// The item's error code and message become the channel error's code and message, with no details.
void answerError(const MethodResult& result, const KeychainItems::KeyError& error) {
  result.error(error.code.toStdString(), error.message.toStdString(), nullptr);
}

// Shared by write and delete: no error answers true.
void answerDone(const MethodResult& result, const std::optional<KeychainItems::KeyError>& error) {
  if (error) {
    answerError(result, *error);
  } else {
    result.success(true);
  }
}

}  // namespace

KeychainStore::KeychainStore() : KeychainStore(MacsimKeychain::fromEnvironment()) {}

KeychainStore::KeychainStore(std::unique_ptr<Keychain> keychain)
    : core_(std::make_shared<Core>(std::move(keychain))) {}

KeychainStore::~KeychainStore() = default;

void KeychainStore::install(channels::BinaryMessenger& messenger) {
  channel_.emplace(messenger, kChannel);
  std::weak_ptr<Core> weak = core_;
  channel_->setMethodCallHandler([weak](const MethodCall& call, MethodResult result) {
    const std::shared_ptr<Core> core = weak.lock();
    // A null answer would read as "no key" and have App replace its key; a missing channel is
    // retried instead.
    if (!core) return result.notImplemented();
    // Only these three methods go on; any other is answered not-implemented before its name is
    // checked.
    const bool read = call.method == "readKey";
    const bool write = call.method == "writeKey";
    if (!read && !write && call.method != "deleteKey") return result.notImplemented();

    const std::string name = textArgument(call.arguments, "name");
    // A bad name is answered here, before any job is posted, so it never reaches the queue.
    if (!KeychainItems::validName(name)) return result.error("bad_name", "密钥名不合法", nullptr);
    const QString key = QString::fromStdString(name);
    // The raw pointer is what queued jobs capture; they depend on Core's queue being destroyed
    // before the keychain and `main`.
    Core* const c = core.get();

    if (read) {
      // `key` and `result` are copied into the job. Only the keychain read runs on the queue; the
      // answer hops back through onMain.
      c->queue.post([c, key, result] {
        KeychainItems::ReadResult outcome = KeychainItems::read(*c->keychain, key);
        c->onMain([result, outcome = std::move(outcome)] {
          if (outcome.error) return answerError(result, *outcome.error);
          // An error wins; otherwise found data answers binary and a missing item answers null.
          result.success(outcome.data ? binaryOf(*outcome.data) : Value(nullptr));
        });
      });
      return;
    }
    if (write) {
      const Value* value = nullptr;
      if (call.arguments.is_object()) {
        const auto it = call.arguments.find("value");
        if (it != call.arguments.end()) value = &*it;
      }
      // An empty byte string is refused like a missing or non-binary value, so nothing empty is
      // ever written.
      if (!value || !value->is_binary() || value->get_binary().empty()) {
        return result.error("bad_value", "密钥不能为空", nullptr);
      }
      // The bytes are copied before posting because `value` points into the call's arguments,
      // which the queued job can outlive.
      c->queue.post([c, key, data = bytesOf(value->get_binary()), result] {
        const auto error = KeychainItems::write(*c->keychain, key, data);
        c->onMain([result, error] { answerDone(result, error); });
      });
      return;
    }
    // Only deleteKey remains after the method check above.
    c->queue.post([c, key, result] {
      const auto error = KeychainItems::remove(*c->keychain, key);
      c->onMain([result, error] { answerDone(result, error); });
    });
  });
}

}  // namespace movaro::runner
