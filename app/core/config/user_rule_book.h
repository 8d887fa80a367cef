#pragma once

#include "core/config/config_contracts.h"

namespace movaro {

// The rule book: a constant object without state, safe on any thread.
class DefaultUserRuleBook final : public UserRuleBook {
 public:
  // Applied to lower-cased text; at least two labels, optionally after "*.".
  static constexpr char16_t kDomainPattern[] =
      u"^(\\*\\.)?([a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\\.)+[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$";
  static constexpr int kMaxDomainLength = 253;

  std::optional<QString> tryNormalize(const QString& text) const override;
  NormalizedRuleDomain normalize(const QString& text) const override;
  std::optional<QString> suffixOf(const QString& text) const override;
  QList<UserRule> sanitize(const QList<UserRule>& rules) const override;
  QList<UserRule> upsert(const QList<UserRule>& rules, const QString& domain, UserRuleAction action,
                         const std::optional<QString>& id,
                         const std::function<QString()>& newId) const override;
  QList<UserRule> remove(const QList<UserRule>& rules, const QString& id) const override;
  QList<SanitizedUserRule> sanitizedForConfig(const QList<UserRule>& rules) const override;
  QString signature(UserRuleSource source, const QList<UserRule>& rules) const override;

  // "rule-" and 16 lower-case hex digits of 8 secure random bytes; the engine's id factory.
  static QString newRuleId();
};

}  // namespace movaro
