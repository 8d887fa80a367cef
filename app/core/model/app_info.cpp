/*
 * Derives both user agents from the trimmed version, with userAgent appending a fixed suffix to
 * legacyUserAgent, and hashes all four fields, which the defaulted equality also compares.
 */
#include "core/model/app_info.h"

#include "core/model/apple_text.h"
#include "core/model/hashing.h"

namespace movaro {

QString AppInfo::legacyUserAgent() const {
  const QString trimmed = AppleText::trimWhitespacesAndNewlines(version);
  return QStringLiteral("Movaro/") + (trimmed.isEmpty() ? QStringLiteral("0.1.0") : trimmed);
}

QString AppInfo::userAgent() const { return legacyUserAgent() + QStringLiteral(" (clash.meta)"); }

std::size_t qHash(const AppInfo& v, std::size_t seed) noexcept {
  return hashing::combine(seed, v.version, v.build, v.kernel, v.platform);
}

}  // namespace movaro
