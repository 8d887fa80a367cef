#pragma once

#include <QString>

#include "core/model/rules.h"

namespace movaro {

// A valid rule domain: `text` as the user typed it, normalized (may begin with "*."), and its
// `suffix` without the "*.".
struct NormalizedRuleDomain {
  QString text{};
  QString suffix{};

  friend bool operator==(const NormalizedRuleDomain&, const NormalizedRuleDomain&) = default;
};

// One user rule as the engine configuration uses it.
struct SanitizedUserRule {
  QString suffix{};
  UserRuleAction action = UserRuleAction::proxy;

  // "SanitizedUserRule(<suffix>, <action>)"
  QString toString() const {
    return QStringLiteral("SanitizedUserRule(") + suffix + QStringLiteral(", ") + toName(action) + u')';
  }

  friend bool operator==(const SanitizedUserRule&, const SanitizedUserRule&) = default;
};

}  // namespace movaro
