#pragma once

#include <QString>
#include <QtGlobal>

namespace movaro {

// A downloaded package whose size and SHA-256 matched its release.
struct VerifiedPackage {
  QString path{};
  QString platformKey{};
  QString version{};
  qint64 build = 0;
  qint64 size = 0;

  friend bool operator==(const VerifiedPackage&, const VerifiedPackage&) = default;
};

}  // namespace movaro
