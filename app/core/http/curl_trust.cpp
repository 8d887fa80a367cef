/*
 * Installs an SSL-context callback. Each time libcurl sets up an OpenSSL context, the callback
 * loads the PEM file into that context's certificate store. A missing store or path, or an
 * unreadable file, returns CURLE_SSL_CACERT_BADFILE.
 */
#include "core/http/curl_trust.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace movaro {

namespace {

CURLcode addAnchors(CURL*, void* context, void* file) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
  const auto* path = static_cast<const QByteArray*>(file);
  if (!store || !path || X509_STORE_load_file(store, path->constData()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace

void addTrustAnchors(CURL* easy, const QByteArray* pemFile) {
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &addAnchors);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<QByteArray*>(pemFile));
}

}  // namespace movaro
