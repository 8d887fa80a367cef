#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <nlohmann/json_fwd.hpp>

// Pure rules of the native probes: reading the probe request, the one HTTP request and its reply,
// DNS messages, and the address and word rules. Nothing here raises: bad input gives none or false.
namespace movaro::runner::ConnectionCheckRules {

struct HTTPRequest {
  QString host;  // without square brackets
  std::uint16_t port = 0;
  bool tls = false;
  QByteArray bytes;  // the complete request
  bool operator==(const HTTPRequest&) const = default;
};

struct TCPTarget {
  QString host;
  std::uint16_t port = 0;
  bool operator==(const TCPTarget&) const = default;
};

struct ProbeRequest {
  QString dnsHost;
  HTTPRequest http;
  QString expectBody;
  QList<TCPTarget> tcpTargets;
  double dnsTimeout = 3;  // seconds
  double httpTimeout = 5;
  double tcpTimeout = 3;
  std::int64_t maxBodyBytes = 4096;
  bool operator==(const ProbeRequest&) const = default;
};

struct HTTPHead {
  int status = 0;
  QMap<QString, QString> headers;  // names lower-cased, first occurrence wins
  qsizetype bodyStart = 0;
  bool operator==(const HTTPHead&) const = default;
};

// A null or non-object value counts as no map.
std::optional<ProbeRequest> parseProbeRequest(const nlohmann::ordered_json& map);
std::optional<HTTPRequest> buildHTTPRequest(const QString& url);
std::optional<int> parseStatusLine(const QString& line);
std::optional<qsizetype> headerEnd(const QByteArray& bytes);
std::optional<HTTPHead> parseHead(const QByteArray& bytes);
QByteArray dechunk(const QByteArray& body);
bool bodyContains(const QByteArray& body, const QString& text);
nlohmann::ordered_json httpReply(const QByteArray& bytes, std::int64_t maxBodyBytes,
                                 const QString& expectBody);
bool replyDecided(const QByteArray& bytes, bool closed, std::int64_t maxBodyBytes, const QString& expectBody);
bool readEnough(const QByteArray& bytes, std::int64_t maxBodyBytes);

struct DNSReply {
  enum class Kind { addresses, rcode, noAnswer, nxdomain, malformed };
  Kind kind = Kind::malformed;
  QStringList addresses;  // for `addresses`
  int rcode = 0;          // for `rcode`
  bool operator==(const DNSReply&) const = default;
};

std::optional<QByteArray> buildDNSQuery(std::uint16_t id, const QString& host, std::uint16_t type);
DNSReply parseDNSReply(const QByteArray& datagram, std::uint16_t id);
std::optional<QString> ipv6String(const QByteArray& bytes);

bool isFakeIP(const QString& address);
bool isLoopbackHost(const QString& host);
bool isUsablePhysicalDNS(const QString& server, const QSet<QString>& tunnelAddresses);
bool isTunnelInterfaceName(const QString& name);
// `posix` is an error number of this system (errno); none for an error of another domain.
QString failureWord(std::optional<int> posix);
QString aggregateSteps(const QStringList& words);

// The shared readings: blanks (Unicode space separators and tab) off both ends, line breaks kept;
// an optional sign and decimal digits within the signed 64-bit range.
QString trimBlanks(const QString& text);
std::optional<std::int64_t> readInteger(QStringView text);
// Brackets around the whole text removed, the zone from the first "%" cut, lower-cased.
QString normalizeAddress(const QString& text);

// The helper probe's verdict.
struct VersionReply {
  enum class Kind { answered, unreachable, noAnswer };
  Kind kind = Kind::noAnswer;
  std::optional<QString> text;  // the "data" text of an answer, when it was a text
  bool operator==(const VersionReply&) const = default;
};

struct HelperFacts {
  QStringList quarantinedInstalled;
  std::optional<QString> recentInstallFailure;
  VersionReply version;
  bool operator==(const HelperFacts&) const = default;
};

enum class HelperVerdictWord { ready, notInstalled, helperTooOld, quarantined, installFailed, noAnswer };

QString verdictName(HelperVerdictWord word);
// The first rule that applies decides: quarantine, a recent failed installation, then the version.
std::pair<HelperVerdictWord, std::optional<QString>> helperVerdict(const HelperFacts& facts,
                                                                  const QString& expectedVersion);

// Other proxy and VPN products, and a system proxy that points at this machine.
struct ProxyApp {
  QString product;
  QStringList bundleIDs;  // lower case; one ending in "." matches every identifier beginning with it
  QStringList names;
};

struct RunningApp {
  std::optional<QString> bundleID;
  QStringList names;  // localized name, bundle file name without extension, executable name
};

const QList<ProxyApp>& proxyApps();
QString normalizedName(const QString& name);
QStringList conflicts(const QList<RunningApp>& running, const std::optional<QString>& ownBundleID);
// `settings`: one proxy settings map ("HTTPEnable", "HTTPProxy", ...).
bool pointsAtLocalProxy(const nlohmann::ordered_json& settings);
std::optional<bool> foreignSystemProxy(const std::optional<nlohmann::ordered_json>& settings);
QString proxySummary(const std::optional<nlohmann::ordered_json>& settings);

}  // namespace movaro::runner::ConnectionCheckRules
