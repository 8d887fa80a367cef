/*
 * Builds and owns the libcurl easy handle for each request. setUpCurlRequest applies the fixed
 * options that every request shares. CurlEasy wraps one handle together with the header list,
 * extra-anchor file name and error buffer that libcurl reads through pointers while its transfers
 * run. Callers open a handle, apply the proxy and headers, add the handle to a multi handle, read
 * its facts once it ends, and close it only after it has left the multi handle.
 */
#include "core/http/curl_request.h"

#include <QFile>
#include <QUrl>

#include "core/http/curl_proxy.h"
#include "core/http/curl_trust.h"
#include "core/http/io_http_transport.h"

namespace movaro {

void setUpCurlRequest(CURL* easy, const QUrl& url, char* errorBuffer, const IoHttpTransportOptions& options,
                      QByteArray& extraCaFile) {
  // Cleared because CurlEasy reuses one buffer across the handles it opens; otherwise a stale
  // message could reach curlText for a later failure.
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
  // Keeps a proxy's CONNECT reply out of the header callback, where its status line and blank line
  // would look like the response head.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options.caFile) {
    const QByteArray caFile = options.caFile->toLocal8Bit();
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.constData());
  }
  if (options.extraCaFile) {
    // Stored in the caller's member, because addTrustAnchors keeps only a pointer to it.
    extraCaFile = QFile::encodeName(*options.extraCaFile);
    addTrustAnchors(easy, &extraCaFile);
  }
}

bool CurlEasy::open(const QUrl& url, const IoHttpTransportOptions& options) {
  close();
  easy_ = curl_easy_init();
  if (!easy_) return false;
  setUpCurlRequest(easy_, url, errorBuffer_, options, extraCaFile_);
  return true;
}

void CurlEasy::close() {
  if (easy_) {
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  if (headerList_) {
    curl_slist_free_all(headerList_);
    headerList_ = nullptr;
  }
}

std::optional<QString> CurlEasy::applyProxy(const IoHttpTransportOptions& options, const QUrl& url) {
  if (!options.proxyFinder) return QString();
  const auto choice = curlProxyFor(*options.proxyFinder, url);
  if (!choice) return std::nullopt;
  // The finder's choice holds whatever the environment says: "" is libcurl's explicit "no proxy",
  // and an empty no-proxy list keeps NO_PROXY from sending a proxied request direct.
  curl_easy_setopt(easy_, CURLOPT_PROXY, choice->proxy.isEmpty() ? "" : choice->proxy.constData());
  curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
  return choice->host;
}

void CurlEasy::appendHeader(const QByteArray& line) {
  // curl_slist_append copies the line. The list stays attached to the handle until close frees it.
  headerList_ = curl_slist_append(headerList_, line.constData());
}

void CurlEasy::sendHeaders() {
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
}

CurlFailureFacts CurlEasy::facts(CURLcode code) const {
  CurlFailureFacts facts;
  facts.code = code;
  facts.errorBuffer = QString::fromUtf8(errorBuffer_);
  // Read before the handle is closed, since getinfo needs the live handle; the values stay 0 when
  // libcurl has none.
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &facts.osErrno);
  curl_easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &facts.verifyResult);
  return facts;
}

bool isValidHeaderText(const QString& text) {
  return !text.contains(u'\r') && !text.contains(u'\n') && !text.contains(QChar(0));
}

}  // namespace movaro
