#pragma once

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

#include "core/config/kernel_config_options.h"

namespace movaro::config_fixture {

// Two nodes (one chained through the "direct" outbound) and a direct outbound, as a merged
// catalogue hands them over.
inline QString catalogueOutbounds() {
  return QStringLiteral(
      R"([{"type":"vmess","tag":"🇭🇰 Hong Kong 01","server":"hk.example.net","server_port":443,"uuid":"u-1"},)"
      R"({"type":"direct","tag":"direct"},)"
      R"({"type":"trojan","name":"Tokyo","server":"jp.example.net","server_port":443,"password":"p","detour":"direct"}])");
}

inline QStringList catalogueTags() {
  return {QStringLiteral("🇭🇰 Hong Kong 01"), QStringLiteral("Tokyo")};
}

// What the engine hands the builder for a connection: a selected node, two user rules, local
// networks allowed, a calibrated clock and an installed rule-set directory. The resolvers, NTP
// list and flags are ones the target builder must replace.
inline KernelConfigOptions connectOptions() {
  KernelConfigOptions options;
  options.outboundsJson = catalogueOutbounds();
  options.tags = catalogueTags();
  options.selectedTag = QStringLiteral("Tokyo");
  options.geoDirectory = QStringLiteral("/data/movaro/rulesets");
  options.dnsUpstream = QStringLiteral("https://caller.invalid/dns-query");
  options.directDnsServer = QStringLiteral("udp://192.0.2.53");
  options.allowLocalNetwork = true;
  options.blockQuic = false;
  options.forceFakeIp = false;
  options.apnsPolicy = ApnsPolicy::omit;
  options.userRules = {
      UserRule{QStringLiteral("rule-1"), QStringLiteral("*.Shop.EXAMPLE"), UserRuleAction::direct},
      UserRule{QStringLiteral("rule-2"), QStringLiteral("video.example"), UserRuleAction::proxy}};
  options.ntpServers = QStringLiteral("ntp.caller.invalid");
  options.clockOffsetMs = -1500;
  return options;
}

inline QStringList stringsOf(const nlohmann::json& array) {
  QStringList out;
  for (const auto& item : array) out.append(QString::fromStdString(item.get<std::string>()));
  return out;
}

}  // namespace movaro::config_fixture
