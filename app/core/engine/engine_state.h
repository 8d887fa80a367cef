#pragma once

#include <optional>
#include <variant>

#include <QList>
#include <QString>

#include "core/async/instant.h"
#include "core/engine/display_phase.h"
#include "core/model/app_preferences.h"
#include "core/model/rules.h"
#include "core/model/storage_failure.h"

namespace movaro {

// One connectable node of a subscription as the screens see it.
struct NodeView {
  QString tag{};
  QString name{};                  // the display name without its flag emoji
  std::optional<QString> flag{};   // region code
  std::optional<int> latencyMs{};  // 0 or less: the test failed; none: not tested

  friend bool operator==(const NodeView&, const NodeView&) = default;
};

struct SubscriptionView {
  QString id{};
  QString name{};
  QString url{};
  QList<NodeView> nodes{};
  std::optional<double> totalGb{};
  std::optional<double> usedGb{};
  std::optional<double> remainingGb{};
  std::optional<Instant> expiresAt{};
  bool expiresNever = false;
  bool autoUpdate = true;
  int frequencyHours = 24;
  std::optional<Instant> lastRefreshedAt{};
  bool updating = false;
  bool testing = false;
  std::optional<QString> error{};  // a user sentence (Chinese core text)

  friend bool operator==(const SubscriptionView&, const SubscriptionView&) = default;
};

// The saved subscriptions and rules, or the saved settings, or both could not be read at start:
// where their files lie now. Also what became of a file set aside when the key store refused,
// at start or later in the run.
struct StoredStateNotice {
  StateLoadStatus status = StateLoadStatus::unreadable;  // `ok` when only the settings were not read
  QString filePath{};     // the set-aside name, or the file's own path when it stayed
  bool setAside = false;  // renamed; false when renaming failed (writing is then off)
  bool keyLocked = false; // `unavailable` because the key store was locked
  std::optional<UnreadableStoreFile> settings{};  // the settings file, when it was not read
  bool keyRefused = false;  // set aside because the key store kept refusing; waits for its key
  bool readBack = false;    // a file set aside when the key store refused was read back
  std::optional<QString> earlierFile{};  // set aside when the key was refused; still waits, beside `filePath`
  std::optional<QString> earlierUnreadable{};  // set aside when the key was refused; its key does not open it

  friend bool operator==(const StoredStateNotice&, const StoredStateNotice&) = default;
};

// The application state the engine publishes after every change; never changed once made.
struct EngineState {
  QList<SubscriptionView> subscriptions{};
  std::optional<QString> selectedTag{};
  bool automaticSelection = true;
  DisplayPhase phase = DisplayPhase::disconnected;
  std::optional<QString> failureText{};   // only while failed
  std::optional<Instant> connectedSince{};  // only while the connection is up
  AppPreferences preferences{};           // routing mode as the tunnel really runs it
  QList<UserRule> rules{};
  bool notificationsBlocked = false;
  // Why the rules, subscriptions or selection shown are not saved; none once saved.
  std::optional<StorageFailure> unsaved{};
  // Why the settings shown are not saved; none once the settings file holds them.
  std::optional<StorageFailure> settingsUnsaved{};
  // Set from the start on when the stored state was not read.
  std::optional<StoredStateNotice> storedState{};

  friend bool operator==(const EngineState&, const EngineState&) = default;
};

// One-off events of the engine.
struct OpenPageEvent {
  QString page{};  // "home", "subscriptions" or "settings"
  friend bool operator==(const OpenPageEvent&, const OpenPageEvent&) = default;
};
struct ImportRequestEvent {
  QString url{};
  friend bool operator==(const ImportRequestEvent&, const ImportRequestEvent&) = default;
};
struct ImportErrorEvent {
  QString message{};  // a user sentence (Chinese core text)
  friend bool operator==(const ImportErrorEvent&, const ImportErrorEvent&) = default;
};
using EngineEvent = std::variant<OpenPageEvent, ImportRequestEvent, ImportErrorEvent>;

}  // namespace movaro
