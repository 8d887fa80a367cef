/*
 * Describes one probe of the physical network and its outcome. A request names a DNS host, an HTTP
 * page with text it must contain, TCP targets, a timeout for each step and a body size limit. A
 * result records the DNS step, the HTTP step as either a reply or a failure kind, optional TCP and
 * captive-portal verdicts, and diagnostic lines. Each enum has name conversions in both
 * directions.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace movaro {

enum class ProbeStep { ok, failed, timedOut, denied };
enum class ProbeFailure { timedOut, cannotFindHost, offline, refused, denied, other };

QString toName(ProbeStep value);
QString toName(ProbeFailure value);
std::optional<ProbeStep> probeStepFromName(const QString& name);
std::optional<ProbeFailure> probeFailureFromName(const QString& name);

struct ProbeTcpTarget {
  QString host{};
  int port = 0;
  friend bool operator==(const ProbeTcpTarget&, const ProbeTcpTarget&) = default;
};

// A probe of the physical network, outside the tunnel.
struct PhysicalProbeRequest {
  QString dnsHost{};
  QUrl httpUrl{};
  QString expectBody{};  // text the page must contain
  QList<ProbeTcpTarget> tcpTargets{};
  // All three timeouts and maxBodyBytes default to zero; the request carries no nonzero defaults.
  std::chrono::microseconds dnsTimeout{0};
  std::chrono::microseconds httpTimeout{0};
  std::chrono::microseconds tcpTimeout{0};
  std::int64_t maxBodyBytes = 0;

  friend bool operator==(const PhysicalProbeRequest&, const PhysicalProbeRequest&) = default;
};

struct CaptiveHttpReply {
  int status = 0;
  std::optional<QString> location{};
  bool bodyMatched = false;

  // The host of an absolute location, lower-cased; none otherwise.
  std::optional<QString> redirectHost() const;

  friend bool operator==(const CaptiveHttpReply&, const CaptiveHttpReply&) = default;
};

struct CaptiveHttpFailure {
  ProbeFailure failure = ProbeFailure::other;
  friend bool operator==(const CaptiveHttpFailure&, const CaptiveHttpFailure&) = default;
};

using CaptiveHttp = std::variant<CaptiveHttpReply, CaptiveHttpFailure>;

struct PhysicalProbeResult {
  ProbeStep dns = ProbeStep::failed;
  // A default-built result reads as DNS failed and HTTP failed with kind other; tcp and
  // captivePortal start out absent.
  CaptiveHttp http = CaptiveHttpFailure{};
  std::optional<ProbeStep> tcp{};
  std::optional<bool> captivePortal{};
  QStringList diag{};

  friend bool operator==(const PhysicalProbeResult&, const PhysicalProbeResult&) = default;
};

}  // namespace movaro
