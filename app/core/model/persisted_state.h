#pragma once

#include <optional>

#include <QList>
#include <QString>

#include "core/model/rules.h"
#include "core/model/subscription.h"

namespace movaro {

// Everything App keeps between runs apart from the preferences. The default value is the empty
// initial state.
struct PersistedState {
  static constexpr int kSchemaVersion = 1;
  static constexpr int kCurrentFetchRevision = 2;

  int schemaVersion = kSchemaVersion;
  QList<SubscriptionSource> subscriptions{};
  std::optional<QString> selectedTag{};
  QList<UserRule> userRules{};
  int subscriptionFetchRevision = kCurrentFetchRevision;
  // The app filled the selection in for lack of one; false for a pick of the user's own (and for
  // states saved before this was kept).
  bool selectionFilledIn = false;

  friend bool operator==(const PersistedState&, const PersistedState&) = default;
};

}  // namespace movaro
