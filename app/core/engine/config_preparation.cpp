/*
 * Builds the kernel configuration from merged nodes, preferences and rules. prepareConfig produces
 * either a connect config for one target tag or a latency-test config, optionally narrowed to a
 * subset of outbounds. For a connect it reads the control endpoint and installs rulesets on the
 * event loop, then runs the JSON build as heavy work on a copied ConfigJob. Build failures surface
 * as MovaroFailure, while a failed ruleset install is only logged.
 */
#include "core/engine/config_preparation.h"

#include <exception>
#include <utility>

#include "core/async/detach.h"
#include "core/async/settle.h"
#include "core/config/config_contracts.h"
#include "core/config/outbound_subset.h"
#include "core/config/user_rule_book.h"
#include "core/diag/diagnostic_log.h"
#include "core/model/failure.h"
#include "core/storage/key_value_store.h"
#include "core/subscription/heavy_work.h"

namespace movaro {
namespace {

QString u8(const char* text) { return QString::fromUtf8(text); }

const QString kTag = QStringLiteral("engine");

QCoro::Task<std::optional<QString>> installRulesets(ConfigPreparePorts ports) {
  auto task = ports.rulesets.ensureInstalled();
  // settle yields the value or the thrown exception, so a failed install becomes a warning and a
  // missing directory instead of ending the preparation.
  auto [directory, failure] = co_await settle(std::move(task));
  if (!failure) co_return std::move(*directory);
  ports.log.warn(kTag, u8("ruleset install threw: ") + describeException(failure));
  co_return std::nullopt;
}

}  // namespace

QString buildConfigJob(const ConfigJob& job) {
  return job.builder.build(job.options, job.controller, job.purpose, job.target);
}

KernelConfigTarget configTargetFor(const TunnelCapabilities& capabilities, TunnelMethod method) {
  switch (capabilities.kind) {
    case PlatformKind::android:
    case PlatformKind::fake:
      return KernelConfigTarget::android;
    case PlatformKind::macos:
      return KernelConfigTarget::macos;
    case PlatformKind::windows:
      // Windows uses the quick target only when quick is requested and the platform offers it;
      // otherwise it uses tun.
      return method == TunnelMethod::quick && capabilities.methods.contains(TunnelMethod::quick)
                 ? KernelConfigTarget::windowsQuick
                 : KernelConfigTarget::windowsTun;
  }
  // Fallback after the switch for a value outside the listed kinds.
  return KernelConfigTarget::android;
}

QCoro::Task<PreparedConfig> prepareConfig(ConfigPrepareInput input, std::optional<QString> targetTag,
                                          std::optional<QSet<QString>> onlyTags, ConfigPreparePorts ports) {
  if (!input.merged.outboundsJson) throw KernelConfigException::emptyOutbounds();
  const bool connect = targetTag.has_value();
  QString outboundsJson = *input.merged.outboundsJson;
  QStringList tags = input.merged.tags();

  bool subsetUsed = false;
  // The subset applies only to latency tests, so a connect config always carries every outbound;
  // if no subset comes back, the full list is used.
  if (onlyTags && !connect) {
    const qsizetype size = outboundsJson.size();
    auto task = runHeavy(size, &selectOutboundSubset, OutboundSubsetRequest{outboundsJson, tags, *onlyTags});
    std::optional<OutboundSubset> subset = co_await std::move(task);
    if (!subset) {
      ports.log.warn(kTag, u8("check probe: outbound subset unavailable, using the full config"));
    } else {
      outboundsJson = subset->outboundsJson;
      tags = subset->tags;
      subsetUsed = true;
    }
  }

  const QString rulesSignature = DefaultUserRuleBook().signature(input.preferences.ruleSource, input.rules);
  const KernelConfigTarget target = input.target;

  std::optional<ControlEndpoint> controller;
  // Only a quick-mode Windows connect needs a controller, and a missing endpoint function fails
  // here, before any ruleset work.
  if (connect && target == KernelConfigTarget::windowsQuick) {
    if (!ports.controlEndpoint) {
      throw MovaroFailure(FailureCode::platformCallFailed, u8("快速模式的控制端口还没有准备好"));
    }
    controller = ports.controlEndpoint();
  }

  std::optional<QString> geoDirectory;
  if (connect) {
    auto task = installRulesets(ports);
    geoDirectory = co_await std::move(task);
  }

  // A stored clock offset is passed on to the config; with none stored it stays nullopt.
  const std::optional<std::int64_t> clockOffsetMs = ports.store.getInt(QString::fromUtf16(kClockOffsetKey));

  ConfigJob job;
  job.options.outboundsJson = outboundsJson;
  job.options.tags = tags;
  job.options.selectedTag = targetTag;
  job.options.geoDirectory = geoDirectory;
  job.options.dnsUpstream = ports.constants.overseasDoh;
  job.options.directDnsServer = ports.constants.mainlandDnsUdp;
  job.options.allowLocalNetwork = input.preferences.allowLocalNetwork;
  job.options.blockQuic = true;
  job.options.forceFakeIp = true;
  job.options.apnsPolicy = ApnsPolicy::omit;
  // User rules go into the config only when the rule source is custom; any other source passes an
  // empty list.
  job.options.userRules = input.preferences.ruleSource == UserRuleSource::custom ? input.rules : QList<UserRule>{};
  job.options.ntpServers = ports.constants.ntpServers;
  job.options.clockOffsetMs = clockOffsetMs;
  job.target = target;
  job.purpose = connect ? KernelConfigPurpose::connect : KernelConfigPurpose::urlTest;
  job.controller = controller;
  job.builder = ports.builder;

  QString configJson;
  {
    const qsizetype size = outboundsJson.size();
    auto task = runHeavy(size, &buildConfigJob, std::move(job));
    // A MovaroFailure from the build passes through unchanged; any other exception is rethrown as
    // platformCallFailed with its description.
    auto [built, failure] = co_await settle(std::move(task));
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const MovaroFailure&) {
        throw;
      } catch (...) {
        throw MovaroFailure(FailureCode::platformCallFailed, u8("配置生成失败"), describeException(failure));
      }
    }
    configJson = std::move(*built);
  }

  // Rulesets count as not ready only for a connect whose install gave no directory and whose
  // target is neither windowsTun nor macos; a latency test always reports ready.
  const bool rulesetsReady = !(connect && !geoDirectory && target != KernelConfigTarget::windowsTun &&
                               target != KernelConfigTarget::macos);

  const QSet<QString> subsetTags(tags.cbegin(), tags.cend());
  QSet<QString> carried;
  // The carried tags are the connectable tags, narrowed to the subset's tags when a subset was
  // used.
  for (const NodeEntry& entry : input.merged.connectable()) {
    if (!subsetUsed || subsetTags.contains(entry.tag)) carried.insert(entry.tag);
  }

  PreparedConfig result;
  result.configJson = configJson;
  result.outboundsJson = outboundsJson;
  result.tags = carried;
  result.clockOffsetMs = clockOffsetMs;
  result.rulesSignature = rulesSignature;
  result.targetTag = targetTag.value_or(QString());
  result.rulesetsReady = rulesetsReady;
  PreparedConfig returned = result;
  co_return returned;
}

}  // namespace movaro
