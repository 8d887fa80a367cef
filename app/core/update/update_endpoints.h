#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>

namespace movaro {

// Key id to the base64 text of a raw 32-byte Ed25519 public key.
using UpdateKeyTable = QMap<QString, QString>;

// Where release manifests come from and which keys may sign them. Public keys only.
struct UpdateEndpoints {
  static constexpr const char* kPublisherKeyId = "movaro-update-1";

  QList<QUrl> manifestUrls{};
  UpdateKeyTable keys{};

  // The build's settings: the update host gives the one manifest URL, the publisher's public key
  // the one table entry; either is empty when the build leaves it unset. Development builds take
  // both from the environment instead (MOVARO_UPDATE_MANIFEST_URL, MOVARO_UPDATE_PUBLIC_KEY), so
  // that the sandbox points at its own stand-ins; release builds ignore the environment.
  static UpdateEndpoints fromBuild();
  // The URL under which `host` serves the manifest; empty for an empty host.
  static QUrl manifestUrlFor(const QString& host);

  friend bool operator==(const UpdateEndpoints&, const UpdateEndpoints&) = default;
};

}  // namespace movaro
