#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "channels/method_channel.h"
#include "channels/method_response.h"
#include "macsim/json_state.h"
#include "macsim/state_store.h"
#include "bundle_id.h"

namespace movaro::runner::testing {

// A simulated machine of its own whose keychain.json the test seeds, switches and reads back
// through macsim's locked state file, as a developer would.
class KeychainMachine {
 public:
  KeychainMachine() : root_(std::filesystem::path(dir_.path().toStdString()) / "machine") {}

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path file() const { return root_ / "keychain.json"; }

  nlohmann::ordered_json state() const {
    return macsim::readJsonState(macsim::StateStore(root_), "keychain.json", macsim::StateAccess::owner);
  }
  void change(const std::function<void(nlohmann::ordered_json&)>& edit) const {
    macsim::updateJsonState(
        macsim::StateStore(root_), "keychain.json",
        [&](nlohmann::ordered_json& state) {
          edit(state);
          return true;
        },
        macsim::StateAccess::owner);
  }
  void setLocked(bool locked) const {
    change([&](nlohmann::ordered_json& s) { s["locked"] = locked; });
  }
  void setStatus(const std::string& operation, int status) const {
    change([&](nlohmann::ordered_json& s) { s["status"][operation] = status; });
  }
  // An item of the keys' service whose data is given as the file holds it.
  void seed(const std::string& account, const nlohmann::ordered_json& data) const {
    change([&](nlohmann::ordered_json& s) {
      s["items"].push_back({{"service", MOVARO_BUNDLE_ID ".keys"},
                            {"account", account},
                            {"data", data},
                            {"label", "seeded"},
                            {"description", "seeded"}});
    });
  }
  // The items of the keys' service under `account`.
  std::vector<nlohmann::ordered_json> items(const std::string& account) const {
    std::vector<nlohmann::ordered_json> found;
    if (!std::filesystem::exists(file())) return found;
    for (const auto& item : state().value("items", nlohmann::ordered_json::array())) {
      if (item.value("service", "") == "com.movaro.mobileclient.mac.keys" && item.value("account", "") == account)
        found.push_back(item);
    }
    return found;
  }

 private:
  QTemporaryDir dir_;
  std::filesystem::path root_;
};

// Runs the event loop until `done` holds; throws after a generous real-time guard, which only
// keeps a broken build from hanging (answers come from the store's own thread).
inline void pumpUntil(const std::function<bool()>& done, std::chrono::seconds guard = std::chrono::seconds(30)) {
  QDeadlineTimer deadline(guard);
  while (!done()) {
    if (deadline.hasExpired()) throw std::runtime_error("no answer within the guard time");
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
}

// Sends one call on bridge/secure from App's side; the answer lands in the returned slot.
inline std::shared_ptr<std::optional<channels::MethodResponse>> send(channels::BinaryMessenger& app,
                                                                     const std::string& method,
                                                                     channels::Value arguments) {
  auto slot = std::make_shared<std::optional<channels::MethodResponse>>();
  channels::MethodChannel(app, "bridge/secure")
      .invoke(method, std::move(arguments), [slot](channels::MethodResponse response) { *slot = std::move(response); });
  return slot;
}

inline channels::MethodResponse call(channels::BinaryMessenger& app, const std::string& method,
                                     channels::Value arguments) {
  auto slot = send(app, method, std::move(arguments));
  pumpUntil([&] { return slot->has_value(); });
  return **slot;
}

}  // namespace movaro::runner::testing
