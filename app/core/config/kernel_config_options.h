#pragma once

#include <cstdint>
#include <optional>

#include <QList>
#include <QString>
#include <QStringList>

#include "core/model/rules.h"

namespace movaro {

// What a configuration is for: a real connection, or latency tests only.
enum class KernelConfigPurpose { connect, urlTest };

// The platform a configuration is built for.
enum class KernelConfigTarget { android, windowsTun, windowsQuick, macos };

// How push-notification traffic is routed.
enum class ApnsPolicy { throughProxyThenDirect, omit };

QString toName(KernelConfigPurpose value);
QString toName(KernelConfigTarget value);
QString toName(ApnsPolicy value);
std::optional<KernelConfigPurpose> kernelConfigPurposeFromName(const QString& name);
std::optional<KernelConfigTarget> kernelConfigTargetFromName(const QString& name);
std::optional<ApnsPolicy> apnsPolicyFromName(const QString& name);

// The inputs of one configuration build.
struct KernelConfigOptions {
  QString outboundsJson{};
  std::optional<QString> selectedTag{};
  // Holds "geoip-cn.txt" and "geosite-cn.txt"; none or blank means no rule sets.
  std::optional<QString> geoDirectory{};
  QStringList tags{};
  QString dnsUpstream{};
  QString directDnsServer{};
  bool allowLocalNetwork = false;
  bool blockQuic = true;
  bool forceFakeIp = true;
  ApnsPolicy apnsPolicy = ApnsPolicy::omit;
  QList<UserRule> userRules{};
  QString ntpServers{};
  std::optional<std::int64_t> clockOffsetMs{};

  friend bool operator==(const KernelConfigOptions&, const KernelConfigOptions&) = default;
};

}  // namespace movaro
