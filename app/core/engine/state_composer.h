#pragma once

#include <optional>

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include "core/async/instant.h"
#include "core/contracts/runtime/latency_service.h"
#include "core/engine/engine_state.h"
#include "core/engine/presentation_rules.h"
#include "core/model/connection.h"
#include "core/model/node_text.h"
#include "core/model/subscription.h"
#include "core/model/tray.h"
#include "core/model/user_messages.h"
#include "core/selection/node_region.h"

namespace movaro {

class LocalCalendar;

// What one composition reads; all of it belongs to the caller.
struct ComposeInput {
  const SubscriptionsSnapshot& repository;
  const ConnectionSnapshot& connection;
  const LatencySnapshot& latency;
  const AppPreferences& preferences;
  const QList<UserRule>& rules;
  const QSet<QString>& removing;
  const std::optional<QString>& localFailure;
  bool notificationsBlocked = false;
  Instant now;
};

// Turns the engine's inputs into an EngineState and the menu-bar model. Every emit recomposes
// all views, so flags are cached by display name and node texts by node list.
class EngineStateComposer {
 public:
  explicit EngineStateComposer(const LocalCalendar& calendar);

  EngineState compose(const ComposeInput& input);
  TrayModel trayModel(const EngineState& state, const SubscriptionsSnapshot& repository,
                      ConnectionLayerPhase phase);

  NodeFlag flagOf(const QString& displayName);
  std::optional<QString> displayNameOf(const SubscriptionsSnapshot& repository, const QString& tag);
  std::optional<QString> failureText(const SubscriptionsSnapshot& repository, const ConnectionSnapshot& connection,
                                     const std::optional<QString>& localFailure, Instant now) const;
  std::optional<QString> planMessage(const SubscriptionsSnapshot& repository, Instant now) const;

 private:
  struct NodeTextMemo {
    // Held so that its storage cannot be freed and reused by another list while remembered.
    QList<NodeEntry> nodes;
    std::optional<NodeTextInfo> info;
    QList<NodeView> views;  // the connectable nodes, without latencies
  };

  SubscriptionView viewOf(const SubscriptionSource& source, const ComposeInput& input);
  const NodeTextMemo& nodeTextOf(const QList<NodeEntry>& nodes);

  const LocalCalendar& calendar_;
  DefaultRegionResolver regions_;
  DefaultPresentationRules presentation_;
  DefaultUserFacingMessages messages_;
  QHash<QString, NodeFlag> flags_;
  QSet<QString> codes_;
  QHash<const void*, NodeTextMemo> nodeText_;
  QHash<const void*, NodeTextMemo> nodeTextInUse_;
};

}  // namespace movaro
