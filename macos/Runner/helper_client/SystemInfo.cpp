/*
 * Reports the OS version from macsim's system.json, with a fixed fallback, and the machine type
 * from uname.
 */
#include "SystemInfo.h"

#include <sys/utsname.h>

#include <QFile>
#include <QStringList>
#include <nlohmann/json.hpp>

namespace movaro::runner {

namespace {
const char* const kDefaultVersion = "14.4.1";
}

MacsimOsVersion::MacsimOsVersion(QString macsimRoot) : root_(std::move(macsimRoot)) {}

QString MacsimOsVersion::productVersion() const {
  QFile file(root_ + QStringLiteral("/system.json"));
  // An empty root or an unreadable file gives the default. Only the first 64 KiB of the file are
  // parsed.
  if (root_.isEmpty() || !file.open(QIODevice::ReadOnly)) return QLatin1String(kDefaultVersion);
  const auto j = nlohmann::json::parse(file.read(1 << 16).toStdString(), nullptr, false);
  if (!j.is_object() || !j.contains("product_version") || !j["product_version"].is_string())
    return QLatin1String(kDefaultVersion);
  // Always three parts, as the system reports major, minor and patch.
  auto parts = QString::fromStdString(j["product_version"].get<std::string>()).split(u'.');
  while (parts.size() < 3) parts << QStringLiteral("0");
  return parts.mid(0, 3).join(u'.');
}

QString machineName() {
  utsname u{};
  // If uname fails, the machine is reported as "?".
  if (::uname(&u) != 0) return QStringLiteral("?");
  return QString::fromLocal8Bit(u.machine);
}

}  // namespace movaro::runner
