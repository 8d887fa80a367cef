#pragma once

#include <cstddef>

#include <QString>

namespace movaro {

// The application's identity and the two HTTP user agents derived from it.
struct AppInfo {
  QString version{};
  QString build{};
  QString kernel{};
  QString platform{};

  // "Movaro/" + the trimmed version, or "Movaro/0.1.0" when it is blank.
  QString legacyUserAgent() const;
  QString userAgent() const;

  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

std::size_t qHash(const AppInfo& value, std::size_t seed = 0) noexcept;

}  // namespace movaro
