#pragma once

#include <optional>

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "core/update/update_endpoints.h"
#include "core/update/update_manifest.h"

namespace movaro {

class DiagnosticLog;
class HttpTransport;
class KeyValueStore;

// The result of one check.
struct ManifestFetch {
  std::optional<UpdateManifest> manifest{};
  QStringList errors{};  // one line per failed URL and one for a refused rollback
};

// Finds the newest trusted release manifest.
class UpdateChecker {
 public:
  virtual ~UpdateChecker() = default;
  // Never fails because of a URL, a reply or a manifest.
  virtual QCoro::Task<ManifestFetch> fetch() = 0;

  // Scheme, host, port when given, and path: no query, fragment or user information.
  static QString redact(const QUrl& url);
};

// Fetches every known manifest URL at once over the HTTP transport, keeps the newest signed
// manifest and never goes back behind the newest publication time it has accepted.
class DefaultUpdateChecker final : public UpdateChecker {
 public:
  static constexpr const char* kMaxPublishedAtKey = "movaro.update.maxPublishedAt";
  static constexpr const char* kManifestUrlsKey = "movaro.update.manifestUrls";

  DefaultUpdateChecker(HttpTransport& transport, UpdateEndpoints endpoints, KeyValueStore& store, QString userAgent,
                       DiagnosticLog& log);

  QCoro::Task<ManifestFetch> fetch() override;
  // The URLs that the next check fetches, in order.
  QList<QUrl> manifestUrls() const;

 private:
  QCoro::Task<UpdateManifest> fetchOne(QUrl url);
  QCoro::Task<> fetchInto(void* round, qsizetype index);

  HttpTransport& transport_;
  UpdateEndpoints endpoints_;
  KeyValueStore& store_;
  QString userAgent_;
  DiagnosticLog& log_;
};

}  // namespace movaro
