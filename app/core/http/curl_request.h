#pragma once

#include <optional>

#include <QByteArray>
#include <QString>
#include <curl/curl.h>

#include "core/http/curl_failure.h"

class QUrl;

namespace movaro {

struct IoHttpTransportOptions;

// One easy handle's set-up shared by every request of App: the URL, HTTP and HTTPS only, no
// redirects followed by libcurl (callers follow them themselves), HTTP/1.1 on a fresh connection
// that is not reused, certificates and host names always verified, and the trust anchors of
// `options`. `extraCaFile` keeps the extra anchors' file name while the handle's transfers live.
void setUpCurlRequest(CURL* easy, const QUrl& url, char* errorBuffer, const IoHttpTransportOptions& options,
                      QByteArray& extraCaFile);

// One easy handle and what libcurl reads from it while its transfers live: the request's header
// list, the extra anchors' file name and the error buffer. Closing it, or opening it anew, cleans
// up the handle that was; callers take it out of their multi handle first.
class CurlEasy {
 public:
  CurlEasy() = default;
  ~CurlEasy() { close(); }
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  // A fresh handle set up by setUpCurlRequest; false when libcurl gives none.
  bool open(const QUrl& url, const IoHttpTransportOptions& options);
  void close();
  CURL* get() const { return easy_; }
  bool isOpen() const { return easy_ != nullptr; }

  // Points the handle at the proxy that the options' finder picks for `url` (none: direct) and
  // hands back that proxy's host, empty for a direct connection; none when the finder's answer
  // is not one libcurl can use.
  std::optional<QString> applyProxy(const IoHttpTransportOptions& options, const QUrl& url);
  void appendHeader(const QByteArray& line);
  // Hands the headers appended so far to the handle.
  void sendHeaders();
  // What libcurl says about the transfer that ended with `code`.
  CurlFailureFacts facts(CURLcode code) const;

 private:
  CURL* easy_ = nullptr;
  curl_slist* headerList_ = nullptr;
  QByteArray extraCaFile_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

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
