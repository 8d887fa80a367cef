#pragma once

#include <memory>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "core/config/control_endpoint.h"
#include "core/config/kernel_config_constants.h"
#include "core/config/kernel_config_options.h"

class QString;

namespace movaro {

class DefaultKernelConfigBuilder;
class KernelConfigBuilder;

// Fixes the options for a purpose and target, adds the per-target keys and encodes the result as
// canonical JSON. A constant object: copies share the wrapped builder, which holds no state.
class TargetKernelConfigBuilder {
 public:
  // Over DefaultKernelConfigBuilder with `constants`.
  explicit TargetKernelConfigBuilder(KernelConfigConstants constants = KernelConfigConstants::standard());
  TargetKernelConfigBuilder(std::shared_ptr<const KernelConfigBuilder> inner,
                            KernelConfigConstants constants);

  // Raises KernelConfigException, std::invalid_argument or std::out_of_range (the controller).
  QString build(const KernelConfigOptions& options, const std::optional<ControlEndpoint>& controller,
                KernelConfigPurpose purpose, KernelConfigTarget target) const;
  nlohmann::json buildObject(const KernelConfigOptions& options,
                             const std::optional<ControlEndpoint>& controller, KernelConfigPurpose purpose,
                             KernelConfigTarget target) const;

  // The caller's resolvers, NTP list and flags are replaced by fixed values; the rule-set
  // directory, selection, rules, clock offset and push policy follow the purpose and target.
  static KernelConfigOptions effectiveOptions(
      const KernelConfigOptions& options, KernelConfigPurpose purpose, KernelConfigTarget target,
      const KernelConfigConstants& constants = KernelConfigConstants::standard());

  // Pins the "cn" resolver to the mainland resolver with DNS-over-HTTPS fallbacks; a "dns" that
  // is not an object is left alone.
  static void hardenDirectDns(nlohmann::json& object, bool disableSystemFallback = true,
                              const KernelConfigConstants& constants = KernelConfigConstants::standard());

 private:
  void addTargetKeys(nlohmann::json& object, const std::optional<ControlEndpoint>& controller,
                     KernelConfigPurpose purpose, KernelConfigTarget target) const;

  std::shared_ptr<const KernelConfigBuilder> inner_;
  // The inner builder when it is the default one, whose text can be made without parsing the
  // stored outbounds.
  const DefaultKernelConfigBuilder* plain_;
  KernelConfigConstants constants_;
};

}  // namespace movaro
