/*
 * Supplies the one shared set of resolvers, probe URLs, the push domain, the captive-portal pages,
 * the overseas video suffixes and the per-platform geo directories that the configuration builders
 * take by default.
 */
#include "core/config/kernel_config_constants.h"

namespace movaro {

// A function-local static, built once on first use under the language's thread-safe
// initialization, and returned by reference so every default argument shares it.
const KernelConfigConstants& KernelConfigConstants::standard() {
  static const KernelConfigConstants constants{
      .overseasDoh = QStringLiteral("https://1.1.1.1/dns-query"),
      .mainlandDnsUdp = QStringLiteral("udp://223.5.5.5"),
      .mainlandDoh = QStringLiteral("https://223.5.5.5/dns-query"),
      .secondMainlandDoh = QStringLiteral("https://1.12.12.12/dns-query"),
      .ntpServers = QString::fromUtf16(kPublicNtpServers),
      .pushDomainSuffix = QStringLiteral("push.apple.com"),
      .captivePortalUrl = QStringLiteral("http://captive.apple.com/hotspot-detect.html"),
      .captivePortalHttpsUrl = QStringLiteral("https://captive.apple.com/hotspot-detect.html"),
      .noContentUrl = QStringLiteral("https://www.gstatic.com/generate_204"),
      .ipv6Resolver = QStringLiteral("2606:4700:4700::1111"),
      .overseasVideoSuffixes =
          {
              QStringLiteral("tiktok.com"),       QStringLiteral("tiktokv.com"),
              QStringLiteral("tiktokcdn.com"),    QStringLiteral("tiktokcdn-us.com"),
              QStringLiteral("tiktokcdn-eu.com"), QStringLiteral("tiktokv.us"),
              QStringLiteral("tiktokv.eu"),       QStringLiteral("tiktokw.us"),
              QStringLiteral("tiktokw.eu"),       QStringLiteral("tiktokd.net"),
              QStringLiteral("tiktokd.org"),      QStringLiteral("tik-tokapi.com"),
              QStringLiteral("tiktokeu-cdn.com"), QStringLiteral("tiktokrow-cdn.com"),
              QStringLiteral("tiktokshop.com"),   QStringLiteral("tiktokglobalshop.com"),
              QStringLiteral("ttlivecdn.com"),    QStringLiteral("ttwstatic.com"),
              QStringLiteral("ttoverseaus.net"),  QStringLiteral("musical.ly"),
              QStringLiteral("muscdn.com"),       QStringLiteral("byteoversea.com"),
              QStringLiteral("byteoversea.net"),  QStringLiteral("ibytedtos.com"),
              QStringLiteral("ibyteimg.com"),     QStringLiteral("ipstatp.com"),
              QStringLiteral("isnssdk.com"),      QStringLiteral("sgsnssdk.com"),
              QStringLiteral("tlivecdn.com"),
          },
      .macosGeoDirectory = QStringLiteral("/Library/Application Support/Movaro/geo"),
      .windowsGeoDirectory = QStringLiteral("C:\\ProgramData\\Movaro\\geo"),
  };
  return constants;
}

}  // namespace movaro
