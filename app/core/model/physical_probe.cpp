/*
 * Converts probe steps and failure kinds to and from their names, and extracts the redirect host
 * from a captive HTTP reply.
 */
#include "core/model/physical_probe.h"

#include <array>

#include "core/model/apple_text.h"
#include "core/model/enum_names.h"

namespace movaro {

namespace {
// Both tables follow their enum's declaration order. "timedOut" and "denied" appear in both, and
// which table is used tells them apart.
constexpr std::array<const char*, 4> kSteps = {"ok", "failed", "timedOut", "denied"};
constexpr std::array<const char*, 6> kFailures = {"timedOut", "cannotFindHost", "offline",
                                                  "refused",  "denied",         "other"};
}  // namespace

QString toName(ProbeStep value) { return enum_names::nameOf(kSteps, value); }
QString toName(ProbeFailure value) { return enum_names::nameOf(kFailures, value); }
std::optional<ProbeStep> probeStepFromName(const QString& name) { return enum_names::valueOf<ProbeStep>(kSteps, name); }
std::optional<ProbeFailure> probeFailureFromName(const QString& name) {
  return enum_names::valueOf<ProbeFailure>(kFailures, name);
}

std::optional<QString> CaptiveHttpReply::redirectHost() const {
  if (!location) return std::nullopt;
  // StrictMode plus a non-empty authority drops relative or malformed locations, so "/login" gives
  // none; for an absolute URL, only its host is returned, lower-cased.
  const QUrl url(AppleText::trimWhitespacesAndNewlines(*location), QUrl::StrictMode);
  if (!url.isValid() || url.authority().isEmpty()) return std::nullopt;
  const QString host = url.host();
  if (host.isEmpty()) return std::nullopt;
  return host.toLower();
}

}  // namespace movaro
