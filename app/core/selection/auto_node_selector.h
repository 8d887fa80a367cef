#pragma once

#include <QStringList>

#include "core/contracts/node_selector.h"

namespace movaro {

// Region preference first, then latency: a measured node of an earlier preferred region beats
// any later one, an unmeasured preferred node beats any node outside the preferred regions.
// Stateless; may run anywhere.
class DefaultNodeSelector final : public NodeSelector {
 public:
  // In order of preference.
  static const QStringList& preferredRegions();

  std::optional<AutoSelection> decide(const QList<NodeEntry>& candidates,
                                      const NodeLatencies& latencies) const override;
  std::optional<QString> launchChoose(const QList<NodeEntry>& candidates,
                                      const NodeLatencies& latencies) const override;
};

}  // namespace movaro
