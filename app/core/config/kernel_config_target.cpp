/*
 * Adapts the platform-neutral builder to one purpose and platform. effectiveOptions rebuilds the
 * caller's options with fixed resolvers and per-target choices, the inner builder produces the
 * object, and addTargetKeys adds per-platform keys and hardens direct DNS. build prefers the
 * canonical-text route when the inner builder is a DefaultKernelConfigBuilder, and otherwise
 * encodes buildObject's result. Both routes use the same two steps, so they differ only in how the
 * outbounds are written.
 */
#include "core/config/kernel_config_target.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/config/kernel_config_builder.h"
#include "core/model/apple_text.h"
#include "core/storage/canonical_json.h"

namespace movaro {

namespace {

using nlohmann::json;

bool isNonBlankText(const json& value) {
  return value.is_string() && !AppleText::isBlank(QString::fromStdString(value.get<std::string>()));
}

// The server with every usable address collected and the two DoH fallbacks added.
json dohFallbackCopy(const json& server, const KernelConfigConstants& constants) {
  json copy = server;
  std::vector<std::string> collected;
  auto collect = [&collected](const json& value) {
    if (!isNonBlankText(value)) return;
    const std::string text = value.get<std::string>();
    if (std::find(collected.begin(), collected.end(), text) == collected.end()) collected.push_back(text);
  };
  if (const auto it = server.find("addresses"); it != server.end() && it->is_array()) {
    for (const json& address : *it) collect(address);
  }
  if (const auto it = server.find("address"); it != server.end()) collect(*it);
  if (collected.empty()) return copy;
  for (const QString& doh : {constants.mainlandDoh, constants.secondMainlandDoh})
    collect(json(doh.toStdString()));
  copy["address"] = collected.front();
  copy["addresses"] = collected;
  return copy;
}

// Raises standard exceptions, not KernelConfigException, for a missing controller, a port outside
// 1..65535 or an empty secret.
void checkController(const std::optional<ControlEndpoint>& controller) {
  if (!controller) throw std::invalid_argument("controller: Must not be null");
  if (controller->port < 1 || controller->port > 65535) {
    throw std::out_of_range("controller.port: " + std::to_string(controller->port) + " is not in 1..65535");
  }
  if (controller->secret.isEmpty()) throw std::invalid_argument("controller.secret: 控制面密钥不能为空");
}

}  // namespace

TargetKernelConfigBuilder::TargetKernelConfigBuilder(KernelConfigConstants constants)
    : TargetKernelConfigBuilder(std::make_shared<const DefaultKernelConfigBuilder>(constants), constants) {}

// plain_ is non-null only when inner is a DefaultKernelConfigBuilder. It borrows from inner_,
// which keeps it alive.
TargetKernelConfigBuilder::TargetKernelConfigBuilder(std::shared_ptr<const KernelConfigBuilder> inner,
                                                     KernelConfigConstants constants)
    : inner_(std::move(inner)),
      plain_(dynamic_cast<const DefaultKernelConfigBuilder*>(inner_.get())),
      constants_(std::move(constants)) {}

// Starts from default options, so a caller field is used only if copied. Outbounds, tags and
// local-network mode always are; resolvers and NTP servers come from constants; blockQuic and
// forceFakeIp are forced true.
KernelConfigOptions TargetKernelConfigBuilder::effectiveOptions(const KernelConfigOptions& options,
                                                                KernelConfigPurpose purpose,
                                                                KernelConfigTarget target,
                                                                const KernelConfigConstants& constants) {
  const bool connect = purpose == KernelConfigPurpose::connect;
  KernelConfigOptions effective;
  effective.outboundsJson = options.outboundsJson;
  effective.tags = options.tags;
  effective.allowLocalNetwork = options.allowLocalNetwork;
  effective.dnsUpstream = constants.overseasDoh;
  effective.directDnsServer = constants.mainlandDnsUdp;
  effective.ntpServers = constants.ntpServers;
  effective.blockQuic = true;
  effective.forceFakeIp = true;
  // Only a connect build gets a geo directory, the selected node, user rules and the clock offset.
  // A latency-test build has none of them.
  if (connect) {
    switch (target) {
      case KernelConfigTarget::macos:
        effective.geoDirectory = constants.macosGeoDirectory;
        break;
      case KernelConfigTarget::windowsTun:
        effective.geoDirectory = constants.windowsGeoDirectory;
        break;
      case KernelConfigTarget::android:
      case KernelConfigTarget::windowsQuick:
        effective.geoDirectory = options.geoDirectory;
        break;
    }
    effective.selectedTag = options.selectedTag;
    effective.userRules = options.userRules;
    // Android never passes a clock offset.
    if (target != KernelConfigTarget::android) effective.clockOffsetMs = options.clockOffsetMs;
  }
  // The push group is for macOS only, for either purpose.
  effective.apnsPolicy =
      target == KernelConfigTarget::macos ? ApnsPolicy::throughProxyThenDirect : ApnsPolicy::omit;
  return effective;
}

// Does nothing without a "dns" object. proxy_server_nameserver lists the three mainland resolvers,
// plus "system" only when the system fallback is allowed. The "cn" server gains the DoH fallbacks;
// other servers are copied unchanged.
void TargetKernelConfigBuilder::hardenDirectDns(json& object, bool disableSystemFallback,
                                                const KernelConfigConstants& constants) {
  const auto dnsIt = object.find("dns");
  if (dnsIt == object.end() || !dnsIt->is_object()) return;
  json& dns = *dnsIt;
  if (disableSystemFallback) dns["no_system_dns"] = true;
  json nameservers = json::array({constants.mainlandDnsUdp.toStdString(), constants.mainlandDoh.toStdString(),
                                  constants.secondMainlandDoh.toStdString()});
  if (!disableSystemFallback) nameservers.push_back("system");
  dns["proxy_server_nameserver"] = std::move(nameservers);
  if (const auto serversIt = dns.find("servers"); serversIt != dns.end() && serversIt->is_array()) {
    json servers = json::array();
    for (const json& server : *serversIt) {
      const bool isCn = server.is_object() && server.contains("tag") && server["tag"] == "cn";
      servers.push_back(isCn ? dohFallbackCopy(server, constants) : server);
    }
    *serversIt = std::move(servers);
  }
}

json TargetKernelConfigBuilder::buildObject(const KernelConfigOptions& options,
                                            const std::optional<ControlEndpoint>& controller,
                                            KernelConfigPurpose purpose, KernelConfigTarget target) const {
  json object = inner_->buildObject(effectiveOptions(options, purpose, target, constants_));
  addTargetKeys(object, controller, purpose, target);
  return object;
}

void TargetKernelConfigBuilder::addTargetKeys(json& object, const std::optional<ControlEndpoint>& controller,
                                              KernelConfigPurpose purpose, KernelConfigTarget target) const {
  // Latency-test builds get no target keys at all.
  if (purpose != KernelConfigPurpose::connect) return;
  switch (target) {
    case KernelConfigTarget::android:
      break;
    case KernelConfigTarget::windowsTun:
      // Tunnel Windows and macOS turn the system DNS fallback off; quick Windows keeps it.
      object["tun"] = {{"dns_guard", false}};
      hardenDirectDns(object, true, constants_);
      break;
    case KernelConfigTarget::windowsQuick:
      // Checked before controller is dereferenced below, so a missing controller raises here.
      checkController(controller);
      object["external_controller"] = controller->address().toStdString();
      object["secret"] = controller->secret.toStdString();
      hardenDirectDns(object, false, constants_);
      break;
    case KernelConfigTarget::macos:
      hardenDirectDns(object, true, constants_);
      break;
  }
}

QString TargetKernelConfigBuilder::build(const KernelConfigOptions& options,
                                         const std::optional<ControlEndpoint>& controller,
                                         KernelConfigPurpose purpose, KernelConfigTarget target) const {
  // When the canonical route returns none, the parsing route runs, and effectiveOptions is
  // computed again there.
  if (plain_) {
    json object;
    if (const std::optional<std::string> outbounds = plain_->buildObjectWithCanonicalOutbounds(
            effectiveOptions(options, purpose, target, constants_), object)) {
      addTargetKeys(object, controller, purpose, target);
      // Writes the object with the prepared outbounds text under "outbounds".
      return QString::fromStdString(canonicalJsonEncodeUtf8(object, "outbounds", *outbounds));
    }
  }
  return canonicalJsonEncode(buildObject(options, controller, purpose, target));
}

}  // namespace movaro
