#pragma once

#include <functional>
#include <optional>

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <nlohmann/json_fwd.hpp>

#include "core/config/rule_domain.h"
#include "core/model/app_preferences.h"
#include "core/model/rules.h"

namespace movaro {

struct KernelConfigOptions;

// Builds the platform-neutral engine configuration object; pure, no input or output.
class KernelConfigBuilder {
 public:
  virtual ~KernelConfigBuilder() = default;
  // Raises KernelConfigException.
  virtual nlohmann::json buildObject(const KernelConfigOptions& options) const = 0;
};

// Checks, normalizes and edits lists of user rules. Every operation returns a new list.
class UserRuleBook {
 public:
  virtual ~UserRuleBook() = default;

  virtual std::optional<QString> tryNormalize(const QString& text) const = 0;
  // Raises MovaroFailure(invalidRuleDomain).
  virtual NormalizedRuleDomain normalize(const QString& text) const = 0;
  virtual std::optional<QString> suffixOf(const QString& text) const = 0;
  virtual QList<UserRule> sanitize(const QList<UserRule>& rules) const = 0;
  // Raises MovaroFailure(invalidRuleDomain, duplicateRule or ruleRemoved).
  virtual QList<UserRule> upsert(const QList<UserRule>& rules, const QString& domain, UserRuleAction action,
                                 const std::optional<QString>& id,
                                 const std::function<QString()>& newId) const = 0;
  virtual QList<UserRule> remove(const QList<UserRule>& rules, const QString& id) const = 0;
  virtual QList<SanitizedUserRule> sanitizedForConfig(const QList<UserRule>& rules) const = 0;
  virtual QString signature(UserRuleSource source, const QList<UserRule>& rules) const = 0;
};

// Installs the bundled rule-set lists into a directory the engine can read.
class RulesetInstaller {
 public:
  virtual ~RulesetInstaller() = default;
  // The directory, or none when the lists cannot be installed.
  virtual QCoro::Task<std::optional<QString>> ensureInstalled() = 0;
};

}  // namespace movaro
