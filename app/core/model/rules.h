#pragma once

#include <cstddef>
#include <optional>

#include <QString>

namespace movaro {

enum class UserRuleAction { proxy, direct };

QString toName(UserRuleAction action);
std::optional<UserRuleAction> userRuleActionFromName(const QString& name);

// One site rule of the user; `domain` is normalized (lower case, may begin with "*.").
struct UserRule {
  QString id{};
  QString domain{};
  UserRuleAction action = UserRuleAction::proxy;

  // "UserRule(<domain>, <action>)"
  QString toString() const;

  friend bool operator==(const UserRule&, const UserRule&) = default;
};

std::size_t qHash(const UserRule& value, std::size_t seed = 0) noexcept;

}  // namespace movaro
