/*
 * Builds the manifest URL list and key table, either from compile-time macros or, in builds
 * without MOVARO_RELEASE_PATHS, from environment variables at run time.
 */
#include "core/update/update_endpoints.h"

#include <QtGlobal>

#ifndef MOVARO_UPDATE_HOST
#define MOVARO_UPDATE_HOST ""
#endif
#ifndef MOVARO_UPDATE_PUBLIC_KEY
#define MOVARO_UPDATE_PUBLIC_KEY ""
#endif

namespace movaro {

namespace {

// An invalid or empty URL and an empty key are dropped instead of stored, so the result can hold
// zero URLs and zero keys.
UpdateEndpoints make(const QUrl& url, const QString& key) {
  UpdateEndpoints endpoints;
  if (url.isValid() && !url.isEmpty()) endpoints.manifestUrls.append(url);
  if (!key.isEmpty()) endpoints.keys.insert(QString::fromLatin1(UpdateEndpoints::kPublisherKeyId), key);
  return endpoints;
}

}  // namespace

QUrl UpdateEndpoints::manifestUrlFor(const QString& host) {
  // Surrounding whitespace is trimmed before the host goes into the https URL.
  if (host.trimmed().isEmpty()) return {};
  return QUrl(QStringLiteral("https://") + host.trimmed() + QStringLiteral("/d/movaro-update"));
}

UpdateEndpoints UpdateEndpoints::fromBuild() {
#if defined(MOVARO_RELEASE_PATHS)
  return make(manifestUrlFor(QStringLiteral(MOVARO_UPDATE_HOST)), QStringLiteral(MOVARO_UPDATE_PUBLIC_KEY).trimmed());
#else
  const QString url = qEnvironmentVariable("MOVARO_UPDATE_MANIFEST_URL").trimmed();
  return make(url.isEmpty() ? QUrl() : QUrl(url), qEnvironmentVariable("MOVARO_UPDATE_PUBLIC_KEY").trimmed());
#endif
}

}  // namespace movaro
