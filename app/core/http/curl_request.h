#pragma once

#include <optional>

#include <QByteArray>
#include <QString>
#include <curl/curl.h>

class QUrl;

namespace movaro {

struct IoHttpTransportOptions;

// One easy handle's set-up shared by every request of App: the URL, HTTP and HTTPS only, no
// redirects followed by libcurl (callers follow them themselves), HTTP/1.1 on a fresh connection
// that is not reused, certificates and host names always verified, and the trust anchors of
// `options`. `extraCaFile` keeps the extra anchors' file name while the handle's transfers live.
void setUpCurlRequest(CURL* easy, const QUrl& url, char* errorBuffer, const IoHttpTransportOptions& options,
                      QByteArray& extraCaFile);

// Whether a header name or value can be sent as it is: no line break, no NUL.
bool isValidHeaderText(const QString& text);

// Points libcurl's header, body and request-start callbacks at `exchange`'s static onHeader,
// onWrite and onPrereq.
template <typename Exchange>
void setCurlCallbacks(CURL* easy, Exchange* exchange) {
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, exchange);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, exchange);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Exchange::onPrereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, exchange);
}

}  // namespace movaro
