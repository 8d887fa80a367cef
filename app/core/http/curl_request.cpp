#include "core/http/curl_request.h"

#include <QFile>
#include <QUrl>

#include "core/http/curl_trust.h"
#include "core/http/io_http_transport.h"

namespace movaro {

void setUpCurlRequest(CURL* easy, const QUrl& url, char* errorBuffer, const IoHttpTransportOptions& options,
                      QByteArray& extraCaFile) {
  errorBuffer[0] = '\0';
  const QByteArray encoded = url.toEncoded(QUrl::RemoveFragment);
  curl_easy_setopt(easy, CURLOPT_URL, encoded.constData());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options.caFile) {
    const QByteArray caFile = options.caFile->toLocal8Bit();
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.constData());
  }
  if (options.extraCaFile) {
    extraCaFile = QFile::encodeName(*options.extraCaFile);
    addTrustAnchors(easy, &extraCaFile);
  }
}

bool isValidHeaderText(const QString& text) {
  return !text.contains(u'\r') && !text.contains(u'\n') && !text.contains(QChar(0));
}

}  // namespace movaro
