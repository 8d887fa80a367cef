#pragma once

#include <optional>

#include <QString>
#include <QStringList>

namespace movaro {

enum class UpdateInstallKind { macosApp, unsupported };

QString toName(UpdateInstallKind value);
std::optional<UpdateInstallKind> updateInstallKindFromName(const QString& name);

// What this installation can install, as its installer reports it.
struct UpdateTarget {
  UpdateInstallKind kind = UpdateInstallKind::unsupported;
  QStringList platformKeys{};  // manifest keys accepted here, preferred first
  QString downloadDirectory{};
  QString fileSuffix{};
  QString description{};  // for the log; the reason when unsupported

  static UpdateTarget unsupportedTarget() { return {}; }
  bool supported() const { return kind != UpdateInstallKind::unsupported && !platformKeys.isEmpty(); }

  friend bool operator==(const UpdateTarget&, const UpdateTarget&) = default;
};

}  // namespace movaro
