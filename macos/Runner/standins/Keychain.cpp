/*
 * Implements the keychain over a JSON file in the macsim state store. The file holds an "items"
 * array of objects with service, account and base64 "data", plus optional "locked" and "status"
 * switches that make an operation answer a chosen status instead of running. copyData reads a
 * snapshot of the file. updateData, add and remove go through changeItems, which runs the change
 * inside updateJsonState and reports success only when both the switches and the change allow it.
 * guarded maps a malformed file to invalidKeychain and other store errors to io. With no
 * MACSIM_ROOT, every operation answers notAvailable.
 */
#include "Keychain.h"

#include <cstdlib>
#include <functional>

#include <nlohmann/json.hpp>

#include "macsim/json_state.h"
#include "macsim/state_store.h"

namespace movaro::runner {
namespace {

using Json = nlohmann::ordered_json;

// A file whose shape is not the keychain's.
struct Malformed {};

// A missing "items" is created as an empty array, so an add on a fresh file works. Any non-array
// value makes the whole file malformed.
Json& itemsOf(Json& state) {
  auto it = state.find("items");
  if (it == state.end()) {
    state["items"] = Json::array();
    return state["items"];
  }
  if (!it->is_array()) throw Malformed{};
  return *it;
}

// Both fields must be strings equal to the request. A non-object item, or one lacking either
// field, never matches, so update leaves it alone and remove keeps it.
bool matches(const Json& item, const std::string& service, const std::string& account) {
  if (!item.is_object()) return false;
  const auto s = item.find("service");
  const auto a = item.find("account");
  return s != item.end() && s->is_string() && s->get<std::string>() == service && a != item.end() &&
         a->is_string() && a->get<std::string>() == account;
}

// The status the file's switches answer for `operation` instead of doing it; 0 for none.
int refusal(const Json& state, const char* operation) {
  // A true "locked" wins over every per-operation knob. Knobs are looked up by operation name, so
  // {"status": {"read": -36}} makes every read answer -36. A knob of 0 lets the operation run.
  if (const auto locked = state.find("locked");
      locked != state.end() && locked->is_boolean() && locked->get<bool>()) {
    return KeychainStatus::interactionNotAllowed;
  }
  if (const auto knobs = state.find("status"); knobs != state.end() && knobs->is_object()) {
    const auto knob = knobs->find(operation);
    if (knob != knobs->end() && knob->is_number_integer()) return knob->get<int>();
  }
  return KeychainStatus::success;
}

// A missing "data" reads as empty data with Kind::data. A non-string value, or text that fails
// strict base64 decoding, gives Kind::other with no bytes. The status stays success in both cases.
CopiedData dataOf(const Json& item) {
  const auto data = item.find("data");
  if (data == item.end()) return {CopiedData::Kind::data, {}};
  if (!data->is_string()) return {CopiedData::Kind::other, {}};
  const std::string text = data->get<std::string>();
  auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return {CopiedData::Kind::other, {}};
  return {CopiedData::Kind::data, *decoded};
}

std::string base64(const QByteArray& data) { return data.toBase64().toStdString(); }

// Runs `work` with the file's failures turned into the keychain's statuses.
int guarded(const std::function<int()>& work) {
  // Only these three kinds of error become statuses. Any other exception passes out of the
  // keychain call.
  try {
    return work();
  } catch (const Malformed&) {
    return KeychainStatus::invalidKeychain;
  } catch (const macsim::StateFormatError&) {
    return KeychainStatus::invalidKeychain;
  } catch (const macsim::StateError&) {
    return KeychainStatus::io;
  }
}

// One change of the items under the file's lock: a status knob may refuse `operation` first;
// `change` answers the operation's status, and the file is written only on success.
int changeItems(const std::filesystem::path& root, const char* operation, const std::function<int(Json& items)>& change) {
  // An empty root, which comes from an unset MACSIM_ROOT, answers before any file access.
  if (root.empty()) return KeychainStatus::notAvailable;
  return guarded([&] {
    int status = KeychainStatus::success;
    macsim::updateJsonState(
        macsim::StateStore(root), MacsimKeychain::kFile,
        [&](Json& state) {
          // The assignment inside the condition keeps a refusal as the operation's status.
          // Returning false then stops the change from being kept.
          if ((status = refusal(state, operation)) != KeychainStatus::success) return false;
          status = change(itemsOf(state));
          return status == KeychainStatus::success;
        },
        macsim::StateAccess::owner);
    return status;
  });
}

}  // namespace

MacsimKeychain::MacsimKeychain(std::filesystem::path macsimRoot) : root_(std::move(macsimRoot)) {}

std::unique_ptr<Keychain> MacsimKeychain::fromEnvironment() {
  const char* root = std::getenv("MACSIM_ROOT");
  return std::make_unique<MacsimKeychain>(root ? std::filesystem::path(root) : std::filesystem::path());
}

KeychainCopy MacsimKeychain::copyData(const QString& service, const QString& account) {
  if (root_.empty()) return {KeychainStatus::notAvailable, {}};
  KeychainCopy copy;
  copy.status = guarded([&] {
    Json state = macsim::readJsonState(macsim::StateStore(root_), kFile, macsim::StateAccess::owner);
    // Read refusals apply before any item is looked at.
    if (const int refused = refusal(state, "read")) return refused;
    for (const Json& item : itemsOf(state)) {
      if (!matches(item, service.toStdString(), account.toStdString())) continue;
      // The first matching item answers, so any later duplicate is never read.
      copy.item = dataOf(item);
      return KeychainStatus::success;
    }
    return KeychainStatus::itemNotFound;
  });
  // Every failure clears the item, so a caller never sees data beside an error status.
  if (copy.status != KeychainStatus::success) copy.item = {};
  return copy;
}

int MacsimKeychain::updateData(const QString& service, const QString& account, const QByteArray& data) {
  return changeItems(root_, "update", [&](Json& items) {
    int status = KeychainStatus::itemNotFound;
    // Every matching item is updated, not just the first. The bytes are stored as base64 text.
    for (Json& item : items) {
      if (!matches(item, service.toStdString(), account.toStdString())) continue;
      item["data"] = base64(data);
      status = KeychainStatus::success;
    }
    return status;
  });
}

int MacsimKeychain::add(const NewKeychainItem& item) {
  return changeItems(root_, "add", [&](Json& items) {
    // An existing item with the same service and account refuses the add before anything is
    // appended.
    for (const Json& existing : items) {
      if (matches(existing, item.service.toStdString(), item.account.toStdString())) return KeychainStatus::duplicateItem;
    }
    items.push_back(Json{{"service", item.service.toStdString()},
                         {"account", item.account.toStdString()},
                         {"data", base64(item.data)},
                         {"label", item.label.toStdString()},
                         {"description", item.description.toStdString()}});
    return KeychainStatus::success;
  });
}

int MacsimKeychain::remove(const QString& service, const QString& account) {
  return changeItems(root_, "delete", [&](Json& items) {
    // Rebuilds the array without the matching items, so all duplicates of the pair go at once.
    // Equal sizes mean nothing matched, and itemNotFound keeps the change from being kept.
    Json kept = Json::array();
    for (Json& item : items) {
      if (!matches(item, service.toStdString(), account.toStdString())) kept.push_back(std::move(item));
    }
    if (kept.size() == items.size()) return KeychainStatus::itemNotFound;
    items = std::move(kept);
    return KeychainStatus::success;
  });
}

std::optional<QString> MacsimKeychain::message(int status) const { return keychainStatusMessage(status); }

std::optional<QString> keychainStatusMessage(int status) {
  struct Text {
    int status;
    const char* text;
  };
  // A status missing from this table has no message, and callers get none rather than a generic
  // text.
  static constexpr Text kTexts[] = {
      {0, "No error."},
      {-128, "User canceled the operation."},
      {-36, "I/O error."},
      {-25291, "No keychain is available. You may need to restart your computer."},
      {-25292, "This keychain cannot be modified."},
      {-25293, "The user name or passphrase you entered is not correct."},
      {-25295, "The specified keychain is not a valid keychain file."},
      {-25299, "The specified item already exists in the keychain."},
      {-25300, "The specified item could not be found in the keychain."},
      {-25308, "User interaction is not allowed."},
      {-34018, "A required entitlement isn't present."},
  };
  for (const Text& t : kTexts) {
    if (t.status == status) return QString::fromUtf8(t.text);
  }
  return std::nullopt;
}

}  // namespace movaro::runner
