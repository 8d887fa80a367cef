#pragma once

#include <optional>

#include <QString>

#include "core/model/subscription.h"

namespace movaro {

class NodeSelector;

// A new selection without any measurement, after the subscription that held it went away:
// the region rule's first node of the first complete subscription that has one.
class DefaultSelectionPolicy {
 public:
  explicit DefaultSelectionPolicy(const NodeSelector& selector);

  std::optional<QString> pick(const SubscriptionsSnapshot& snapshot) const;

 private:
  const NodeSelector& selector_;
};

}  // namespace movaro
