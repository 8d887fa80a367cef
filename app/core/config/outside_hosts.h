#pragma once

#include <optional>

#include <QList>
#include <QString>
#include <QUrl>
#include <nlohmann/json_fwd.hpp>

#include "core/config/kernel_config_constants.h"

namespace movaro {

// Every outside host App addresses on its own, and the trust anchors it adds for them. Release
// builds use the standard hosts and the system's anchors only. Development builds let the sandbox
// point each host at its own stand-ins, as paths are relocated:
//   MOVARO_DEV_OUTSIDE_HOSTS  a JSON file whose keys replace hosts: overseas_doh, mainland_dns_udp,
//                             mainland_doh, second_mainland_doh, ntp_servers, push_domain_suffix,
//                             captive_portal_url, captive_portal_https_url, no_content_url,
//                             ipv6_resolver (strings) and http_date_urls (array of https URLs);
//   MOVARO_DEV_CA_FILE        a PEM file of anchors added to the system's for App's HTTPS.
struct OutsideHosts {
  KernelConfigConstants constants = KernelConfigConstants::standard();
  // The clock check's HTTP Date sources; empty: the calibrator's own.
  QList<QUrl> httpDateSources{};
  std::optional<QString> extraCaFile{};

  // Throws std::runtime_error when a development override cannot be used: falling back to the
  // real hosts would reach outside the sandbox.
  static OutsideHosts fromBuild();
  // `overrides` (an object of the keys above) over `base`; throws std::runtime_error naming the
  // first unknown key or value of the wrong kind.
  static OutsideHosts overridden(OutsideHosts base, const nlohmann::json& overrides);
};

}  // namespace movaro
