#pragma once

#include <functional>
#include <optional>

#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QString>

#include "core/config/control_endpoint.h"
#include "core/config/kernel_config_constants.h"
#include "core/config/kernel_config_options.h"
#include "core/config/kernel_config_target.h"
#include "core/model/prepared_config.h"
#include "core/model/app_preferences.h"
#include "core/model/rules.h"
#include "core/model/subscription.h"
#include "core/model/tunnel.h"

namespace movaro {

class DiagnosticLog;
class KeyValueStore;
class RulesetInstaller;

// The single input of the background configuration build: copies only, so the worker shares
// nothing with the event loop.
struct ConfigJob {
  KernelConfigOptions options{};
  KernelConfigTarget target = KernelConfigTarget::macos;
  KernelConfigPurpose purpose = KernelConfigPurpose::connect;
  std::optional<ControlEndpoint> controller{};
  TargetKernelConfigBuilder builder{};
};

// Pure; safe on a worker.
QString buildConfigJob(const ConfigJob& job);

// The configuration target of a platform; the tunnel method matters only on Windows.
KernelConfigTarget configTargetFor(const TunnelCapabilities& capabilities, TunnelMethod method);

// Everything one preparation reads of the engine, taken once before its first await.
struct ConfigPrepareInput {
  MergedNodes merged{};
  AppPreferences preferences{};
  QList<UserRule> rules{};
  KernelConfigTarget target = KernelConfigTarget::macos;
};

// The collaborators of a preparation; they stay on the event loop.
struct ConfigPreparePorts {
  DiagnosticLog& log;
  RulesetInstaller& rulesets;
  const KeyValueStore& store;
  // Absent where the platform has no local controller (macOS).
  std::function<ControlEndpoint()> controlEndpoint{};
  KernelConfigConstants constants = KernelConfigConstants::standard();
  TargetKernelConfigBuilder builder{};
};

inline constexpr char16_t kClockOffsetKey[] = u"movaro.clock.offsetMs";

// A complete configuration for `targetTag`, or a latency-test one (limited to `onlyTags` when
// given) when it is none. Raises KernelConfigException or MovaroFailure.
QCoro::Task<PreparedConfig> prepareConfig(ConfigPrepareInput input, std::optional<QString> targetTag,
                                          std::optional<QSet<QString>> onlyTags, ConfigPreparePorts ports);

}  // namespace movaro
