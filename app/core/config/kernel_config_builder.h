#pragma once

#include <optional>
#include <string>

#include <QSet>
#include <QStringList>

#include "core/config/config_contracts.h"
#include "core/config/kernel_config_constants.h"

namespace movaro {

// Builds the platform-neutral engine configuration: outbounds with display tags as names, the
// "proxy" selector, the optional push group, DNS and the rule lines. A constant object.
class DefaultKernelConfigBuilder final : public KernelConfigBuilder {
 public:
  explicit DefaultKernelConfigBuilder(KernelConfigConstants constants = KernelConfigConstants::standard());

  nlohmann::json buildObject(const KernelConfigOptions& options) const override;
  // The same object without "outbounds", and those outbounds as canonical text, when the options'
  // outbounds are canonical text themselves, as stored catalogues are: they are then rewritten
  // without being parsed. None for any other text. Raises as buildObject.
  std::optional<std::string> buildObjectWithCanonicalOutbounds(const KernelConfigOptions& options,
                                                               nlohmann::json& object) const;

  // "DOMAIN-SUFFIX,<suffix>,proxy" or "...,DIRECT", in rule order.
  static QStringList userRuleLines(const QList<SanitizedUserRule>& rules);
  // "DOMAIN-SUFFIX,<suffix>,proxy" for the overseas short-video service.
  static QStringList overseasProxyRules(
      const KernelConfigConstants& constants = KernelConfigConstants::standard());
  // The push-notification rule lines sending that traffic to `target`.
  static QStringList apnsRulesFor(const QString& target,
                                  const KernelConfigConstants& constants = KernelConfigConstants::standard());
  // "apns", or the first of "apns-2", "apns-3", ... that is not taken.
  static QString apnsGroupName(const QSet<QString>& takenNames);

 private:
  nlohmann::json assemble(const KernelConfigOptions& options, const QSet<QString>& taken) const;

  KernelConfigConstants constants_;
};

}  // namespace movaro
