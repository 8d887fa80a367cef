/*
 * Turns what libcurl reported about a failed transfer into a TransportError. curlTransportError
 * switches on the CURLcode and hands the socket, handshake and certificate cases to the helpers
 * above it. Every case takes its message text from curlText. The kind, exception name and
 * certificate flag chosen here are what TransportErrorMapper later works from, so moving a code to
 * another case changes how that failure is reported.
 */
#include "core/http/curl_failure.h"

#include <cstring>

#include <curl/curl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "core/http/transport_error.h"

namespace movaro {

namespace {

using Kind = TransportError::Kind;

// Prefers libcurl's own error-buffer text; when that is blank after trimming, it falls back to the
// generic text for the code, so an empty buffer still yields a message.
QString curlText(const CurlFailureFacts& facts) {
  const QString text = facts.errorBuffer.trimmed();
  return text.isEmpty() ? QString::fromUtf8(curl_easy_strerror(static_cast<CURLcode>(facts.code))) : text;
}

// The OS error number and its strerror text are kept only when libcurl recorded one; errno 0 gives
// an error with neither.
TransportError socketError(const CurlFailureFacts& facts) {
  if (facts.osErrno == 0) return TransportError(Kind::socket, QString(), curlText(facts));
  return TransportError(Kind::socket, QString(), curlText(facts), static_cast<int>(facts.osErrno),
                        QString::fromLocal8Bit(std::strerror(static_cast<int>(facts.osErrno))));
}

// Every handshake failure gets the same exception name and message, with libcurl's text as the
// detail. `certificate` marks whether the peer's certificate itself was at fault.
TransportError handshakeError(const CurlFailureFacts& facts, bool certificate) {
  return TransportError(Kind::tls, QStringLiteral("HandshakeException"), QStringLiteral("Handshake error in client"),
                        std::nullopt, curlText(facts), certificate);
}

TransportError certificateError(const CurlFailureFacts& facts) {
  // libcurl checks the name itself once the chain is verified, and says so in its message; an
  // address in the URL is checked as an IP address, and is still the host the user named.
  const bool hostMismatch = facts.verifyResult == X509_V_OK || facts.verifyResult == X509_V_ERR_HOSTNAME_MISMATCH ||
                            facts.verifyResult == X509_V_ERR_IP_ADDRESS_MISMATCH ||
                            facts.errorBuffer.contains(QLatin1String("target host name"), Qt::CaseInsensitive);
  // Example: verifyResult 0 with CURLE_PEER_FAILED_VERIFICATION means the chain passed and only
  // the name check failed, so the reason is "Hostname mismatch". Any other X509_V_ code is spelled
  // out by OpenSSL's own text for it.
  const QString reason = hostMismatch ? QStringLiteral("Hostname mismatch")
                                      : QString::fromUtf8(X509_verify_cert_error_string(facts.verifyResult));
  return TransportError(Kind::tls, QStringLiteral("HandshakeException"), QStringLiteral("Handshake error in client"),
                        std::nullopt, QStringLiteral("CERTIFICATE_VERIFY_FAILED: ") + reason, true);
}

}  // namespace

// Codes that are not listed fall to the default and become a generic CurlException carrying
// libcurl's text.
TransportError curlTransportError(const CurlFailureFacts& facts) {
  switch (static_cast<CURLcode>(facts.code)) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError(Kind::timeout, QStringLiteral("TimeoutException"), curlText(facts));
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      // Both lookup failures get the same prefix and never carry an OS error number, even when
      // libcurl set one.
      return TransportError(Kind::socket, QString(), QStringLiteral("Failed host lookup: ") + curlText(facts));
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
      return socketError(facts);
    case CURLE_RECV_ERROR:
      // A peer that drops the TLS stream without notice shows up as a receive error with no errno
      // and "unexpected eof" in the text. That case is reported like a body cut short, while any
      // receive error with an errno stays a socket failure.
      if (facts.osErrno == 0 && facts.errorBuffer.contains(QLatin1String("unexpected eof"), Qt::CaseInsensitive)) {
        return TransportError(Kind::http, QString(), QStringLiteral("Connection closed while receiving data"));
      }
      return socketError(facts);
    case CURLE_SSL_CONNECT_ERROR:
      // An OS error during TLS set-up means the socket itself failed, so it is reported as a
      // socket error, not a handshake error.
      if (facts.osErrno != 0) return socketError(facts);
      return handshakeError(facts, false);
    case CURLE_PEER_FAILED_VERIFICATION:
      return certificateError(facts);
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
      // Issuer and certificate-status failures are faults of the certificate, so they set the flag
      // that the TLS codes below leave clear.
      return handshakeError(facts, true);
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CLIENTCERT:
      return handshakeError(facts, false);
    case CURLE_GOT_NOTHING:
      return TransportError(Kind::http, QString(), QStringLiteral("Connection closed before full header was received"));
    case CURLE_PARTIAL_FILE:
      return TransportError(Kind::http, QString(), QStringLiteral("Connection closed while receiving data"));
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_PROXY:
    case CURLE_HTTP_RETURNED_ERROR:
      // These protocol-level failures keep libcurl's text as the message under the http kind.
      return TransportError(Kind::http, QString(), curlText(facts));
    case CURLE_BAD_CONTENT_ENCODING:
      // A body whose advertised encoding cannot be decoded is a format failure, not a connection
      // failure.
      return TransportError(Kind::format, QStringLiteral("FormatException"), curlText(facts));
    default:
      break;
  }
  return TransportError(Kind::other, QStringLiteral("CurlException"), curlText(facts));
}

}  // namespace movaro
