#pragma once

#include <QString>

namespace movaro {

// The Simplified Chinese source texts the update centre puts into its state; the screens
// translate them through the core text table.
struct UpdateTexts {
  static QString forInstallFailure(const QString& code);
  static QString systemRejected();
  static QString cancelled();
  static QString permissionMissing();
  static QString withdrawn();
  static QString downloadCorrupt();
  static QString diskFull();
  static QString downloadFailed();
};

}  // namespace movaro
