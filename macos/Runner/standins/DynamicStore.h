#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

namespace movaro::runner {

// The system configuration dynamic store (macOS SCDynamicStore): keys such as
// "State:/Network/Service/<id>/IPv4" with map values.
class DynamicStore {
 public:
  virtual ~DynamicStore() = default;
  // The values of every key that matches one of the regular expressions (whole-key match); none
  // when the request fails.
  virtual std::optional<std::map<QString, nlohmann::ordered_json>> copyMultiple(
      const QStringList& patterns) = 0;
  // The value of one key; null when there is none.
  virtual nlohmann::ordered_json value(const QString& key) = 0;
  // The current proxy settings (macOS SCDynamicStoreCopyProxies); none when they cannot be read.
  virtual std::optional<nlohmann::ordered_json> copyProxies() { return std::nullopt; }
};

// The stand-in: keys computed from the simulated machine's network services under `macsimRoot`.
// Each enabled service with a device has IPv4 and IPv6 state naming that device as
// "InterfaceName"; its "dns_servers" are the Setup DNS, its "dhcp_dns_servers" the State DNS.
// The global state names the device of the first default route without the I flag (IPv4, then
// IPv6) as "PrimaryInterface"; the proxies are the primary service's, each enabled service's
// under "__SCOPED__" by its device.
class MacsimDynamicStore final : public DynamicStore {
 public:
  explicit MacsimDynamicStore(std::filesystem::path macsimRoot);

  // None when no simulated machine is named (MACSIM_ROOT unset).
  static std::unique_ptr<DynamicStore> open(const QString& name);

  std::optional<std::map<QString, nlohmann::ordered_json>> copyMultiple(const QStringList& patterns) override;
  nlohmann::ordered_json value(const QString& key) override;
  std::optional<nlohmann::ordered_json> copyProxies() override;

 private:
  std::optional<std::map<QString, nlohmann::ordered_json>> keys() const;

  std::filesystem::path root_;
};

}  // namespace movaro::runner
