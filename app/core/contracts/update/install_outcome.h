#pragma once

#include <optional>
#include <variant>

#include <QString>

namespace movaro {

enum class InstallPermission { granted, needsUserApproval };

QString toName(InstallPermission value);
std::optional<InstallPermission> installPermissionFromName(const QString& name);

// The installer has taken over; the application is about to quit.
struct InstallHandedOff {
  friend bool operator==(const InstallHandedOff&, const InstallHandedOff&) = default;
};

// Nothing was installed. Codes the update centre tells apart: signatureMismatch, packageMismatch,
// notNewer, invalidPackage, launchFailed, unsupported, systemRejected.
struct InstallFailed {
  QString code{};
  QString detail{};  // for the log
  friend bool operator==(const InstallFailed&, const InstallFailed&) = default;
};

// The code of an install refused because one handed off earlier is still under way.
inline const QString kInstallUnderWay = QStringLiteral("underWay");

// The platform requires the user's install permission first.
struct InstallNeedsPermission {
  friend bool operator==(const InstallNeedsPermission&, const InstallNeedsPermission&) = default;
};

// The user cancelled the installation.
struct InstallCancelled {
  friend bool operator==(const InstallCancelled&, const InstallCancelled&) = default;
};

using InstallOutcome = std::variant<InstallHandedOff, InstallFailed, InstallNeedsPermission, InstallCancelled>;

}  // namespace movaro
