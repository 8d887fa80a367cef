/*
 * Names user rule actions in both directions, and prints and hashes a UserRule over its id, domain
 * and action.
 */
#include "core/model/rules.h"

#include <array>

#include "core/model/enum_names.h"
#include "core/model/hashing.h"

namespace movaro {

namespace {
// Same order as UserRuleAction: proxy first, then direct.
constexpr std::array<const char*, 2> kActions = {"proxy", "direct"};
}

QString toName(UserRuleAction action) { return enum_names::nameOf(kActions, action); }

std::optional<UserRuleAction> userRuleActionFromName(const QString& name) {
  return enum_names::valueOf<UserRuleAction>(kActions, name);
}

QString UserRule::toString() const {
  return QStringLiteral("UserRule(") + domain + QStringLiteral(", ") + toName(action) + u')';
}

std::size_t qHash(const UserRule& value, std::size_t seed) noexcept {
  return hashing::combine(seed, value.id, value.domain, value.action);
}

}  // namespace movaro
