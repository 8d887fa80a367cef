#pragma once

#include <exception>
#include <optional>
#include <string>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtGlobal>
#include <nlohmann/json_fwd.hpp>

#include "core/async/instant.h"
#include "core/update/update_endpoints.h"

namespace movaro {

// Release notes by language tag ("en", "zh-Hans"), texts trimmed and never empty.
using UpdateNotes = QMap<QString, QString>;

// One installable build for one platform key.
struct UpdateRelease {
  QString key{};
  QString version{};
  qint64 build = 0;
  qint64 minBuild = 0;
  int rollout = 100;
  qint64 size = 0;
  QString sha256{};  // 64 lower-case hexadecimal digits
  QList<QUrl> urls{};
  UpdateNotes notes{};

  nlohmann::ordered_json toJson() const;
  friend bool operator==(const UpdateRelease&, const UpdateRelease&) = default;
};

struct IosRelease {
  QString version{};
  qint64 build = 0;
  QUrl storeUrl{};
  int rollout = 100;
  UpdateNotes notes{};

  nlohmann::ordered_json toJson() const;
  friend bool operator==(const IosRelease&, const IosRelease&) = default;
};

struct UpdateManifest {
  int schema = 1;
  Instant publishedAt{};
  QList<UpdateRelease> platforms{};  // in payload order, each under its own `key`; never "ios"
  std::optional<IosRelease> ios{};
  QList<QUrl> manifestUrls{};
  QStringList skipped{};  // keys of entries that broke their rules, in payload order

  // The release stored under `key`, or none.
  const UpdateRelease* release(const QString& key) const;

  // Throws ManifestRejected; meant for payloads whose signature has been checked.
  static UpdateManifest parsePayload(const QByteArray& payload);
  nlohmann::ordered_json toJson() const;
  // "YYYY-MM-DDTHH:MM:SSZ" in UTC, fractions dropped.
  static QString formatPublishedAt(Instant time);
  // The written form and the other ISO 8601 forms with "Z"; none otherwise.
  static std::optional<Instant> parsePublishedAt(const QString& text);

  friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;
};

enum class ManifestRejection { tooLarge, badEnvelope, unknownKey, badSignature, badPayload, newerSchema };

QString toName(ManifestRejection value);

class ManifestRejected : public std::exception {
 public:
  explicit ManifestRejected(ManifestRejection reason);
  ManifestRejection reason() const { return reason_; }
  // "ManifestRejected(<reason>)"
  QString toString() const;
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  ManifestRejection reason_;
  std::string what_;
};

struct SignedManifest {
  static constexpr qsizetype kMaxEnvelopeBytes = 524288;
  static constexpr qsizetype kMaxPayloadBytes = 262144;

  // Checks the envelope's Ed25519 signature against `keys` before anything of the payload is
  // read, then parses the payload. Throws ManifestRejected.
  static UpdateManifest open(const QByteArray& envelope, const UpdateKeyTable& keys);
};

// Base64 (RFC 4648, standard alphabet, padded) read strictly: only the canonical encoding of
// some bytes is accepted.
std::optional<QByteArray> decodeStrictBase64(const QByteArray& text);

}  // namespace movaro
