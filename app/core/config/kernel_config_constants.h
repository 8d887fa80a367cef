#pragma once

#include <QString>
#include <QStringList>

namespace movaro {

// Four public NTP servers: the engine configuration's "ntp_server" and the clock probe use this
// one list.
inline constexpr char16_t kPublicNtpServers[] =
    u"time.apple.com,time.cloudflare.com,ntp.aliyun.com,pool.ntp.org";

// Every outside host and fixed directory the engine configuration names, in one value so that
// tests can build with their own.
struct KernelConfigConstants {
  // DNS-over-HTTPS of a public overseas resolver, addressed by IP.
  QString overseasDoh{};
  // A public mainland resolver: plain UDP and DNS-over-HTTPS, both by IP.
  QString mainlandDnsUdp{};
  QString mainlandDoh{};
  // DNS-over-HTTPS of a second public mainland resolver.
  QString secondMainlandDoh{};
  QString ntpServers{};
  // The OS vendor's push-notification domain suffix and plain-HTTP captive-portal page.
  QString pushDomainSuffix{};
  QString captivePortalUrl{};
  // The connection check's other targets: the captive-portal page over HTTPS, an HTTP 204 page
  // over HTTPS, and a public IPv6 resolver's address.
  QString captivePortalHttpsUrl{};
  QString noContentUrl{};
  QString ipv6Resolver{};
  // Domain suffixes of one overseas short-video service, sent through the proxy; 29 of them.
  QStringList overseasVideoSuffixes{};
  // The geo directories the privileged side keeps on macOS and on Windows with the tunnel.
  QString macosGeoDirectory{};
  QString windowsGeoDirectory{};

  static const KernelConfigConstants& standard();

  friend bool operator==(const KernelConfigConstants&, const KernelConfigConstants&) = default;
};

}  // namespace movaro
