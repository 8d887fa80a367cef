/*
 * Builds the set of outside hosts: the standard constants, optionally replaced key by key from a
 * development JSON file, plus a CA file named in the environment. overridden checks each key
 * against a fixed table and throws std::runtime_error on the first problem, so the caller never
 * receives a half-applied override. fromBuild reads the environment only when MOVARO_RELEASE_PATHS
 * is undefined.
 */
#include "core/config/outside_hosts.h"

#include <stdexcept>
#include <string>

#include <QFile>
#include <QtGlobal>
#include <nlohmann/json.hpp>

namespace movaro {

namespace {

// Maps a JSON key to the constants field it replaces. Any other key answers nullptr, which the
// caller refuses as unknown.
QString* fieldOf(KernelConfigConstants& c, const std::string& key) {
  if (key == "overseas_doh") return &c.overseasDoh;
  if (key == "mainland_dns_udp") return &c.mainlandDnsUdp;
  if (key == "mainland_doh") return &c.mainlandDoh;
  if (key == "second_mainland_doh") return &c.secondMainlandDoh;
  if (key == "ntp_servers") return &c.ntpServers;
  if (key == "push_domain_suffix") return &c.pushDomainSuffix;
  if (key == "captive_portal_url") return &c.captivePortalUrl;
  if (key == "captive_portal_https_url") return &c.captivePortalHttpsUrl;
  if (key == "no_content_url") return &c.noContentUrl;
  if (key == "ipv6_resolver") return &c.ipv6Resolver;
  return nullptr;
}

[[noreturn]] void refuse(const std::string& why) { throw std::runtime_error("outside hosts: " + why); }

}  // namespace

OutsideHosts OutsideHosts::overridden(OutsideHosts base, const nlohmann::json& overrides) {
  if (!overrides.is_object()) refuse("the overrides are not a JSON object");
  for (const auto& [key, value] : overrides.items()) {
    if (key == "http_date_urls") {
      if (!value.is_array()) refuse("http_date_urls is not an array");
      // A present http_date_urls replaces the whole list. An empty array leaves it empty, which
      // means the calibrator's own sources.
      base.httpDateSources.clear();
      for (const auto& entry : value) {
        // A non-string entry becomes an empty URL, which fails the validity check, so it is
        // refused like a bad URL.
        const QUrl url(entry.is_string() ? QString::fromStdString(entry.get<std::string>()) : QString());
        if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
          refuse("http_date_urls holds something other than an https URL");
        base.httpDateSources.append(url);
      }
      continue;
    }
    QString* field = fieldOf(base.constants, key);
    if (!field) refuse("unknown key " + key);
    if (!value.is_string() || value.get<std::string>().empty()) refuse(key + " is not a non-empty string");
    *field = QString::fromStdString(value.get<std::string>());
  }
  return base;
}

OutsideHosts OutsideHosts::fromBuild() {
  OutsideHosts hosts;
#if !defined(MOVARO_RELEASE_PATHS)
  if (const QString path = qEnvironmentVariable("MOVARO_DEV_OUTSIDE_HOSTS"); !path.isEmpty()) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) refuse("cannot read MOVARO_DEV_OUTSIDE_HOSTS " + path.toStdString());
    // Parsed without exceptions: a malformed file shows up as a discarded value and is refused
    // with a readable message.
    const auto overrides = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
    if (overrides.is_discarded()) refuse("MOVARO_DEV_OUTSIDE_HOSTS is not JSON");
    hosts = overridden(std::move(hosts), overrides);
  }
  if (const QString ca = qEnvironmentVariable("MOVARO_DEV_CA_FILE"); !ca.isEmpty()) {
    if (!QFile::exists(ca)) refuse("MOVARO_DEV_CA_FILE names no file: " + ca.toStdString());
    hosts.extraCaFile = ca;
  }
#endif
  return hosts;
}

}  // namespace movaro
