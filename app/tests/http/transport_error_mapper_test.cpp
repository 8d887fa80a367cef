/*
 * Checks how low-level network errors become HttpTransportException values with a kind, a user
 * message and a detail. Most cases build a TransportError of one kind (socket, tls, http, format,
 * timeout or other), map it with an empty host list, and compare the kind and message against
 * shared message constants. Other cases cover exception pointers, masking of raw details, and
 * curlTransportError, which turns libcurl facts into a TransportError before the same mapping.
 */
#include "core/http/transport_error_mapper.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <stdexcept>

#include "core/http/curl_failure.h"
#include "core/http/transport_error.h"

namespace movaro {
namespace {

using Kind = TransportError::Kind;

const QString kReset = QStringLiteral("连接被重置，请换个网络再试");
const QString kGeneric = QStringLiteral("网络连接出错，请稍后再试");
const QString kConnectTimeout = QStringLiteral("连接超时");

// Builds a socket error with no type name; code is the OS error number when known and osMessage is
// the OS text, and the rules look at both of these.
TransportError socketError(std::optional<int> code, const QString& message, const QString& osMessage = {}) {
  return TransportError(Kind::socket, QString(), message, code, osMessage);
}

// Rules apply in order: offline, timed out, reset, host not reached, then the generic reason. A
// matching code decides before any text is read, so code 110 with "connection refused" text is
// timedOut. Offline and host-not-reached cases carry an empty message, leaving the wording to the
// caller, and every case keeps a detail.
TEST(TransportErrorMapper, SocketRulesInOrder) {
  struct Case {
    const char* name;
    TransportError error;
    HttpFailureKind kind;
    QString message;
  };
  const Case cases[] = {
      {"unreachable code", socketError(101, QStringLiteral("x")), HttpFailureKind::offline, {}},
      {"network down text", socketError(std::nullopt, QStringLiteral("Network is down")), HttpFailureKind::offline, {}},
      {"timed out code 60", socketError(60, QStringLiteral("x")), HttpFailureKind::timedOut, kConnectTimeout},
      {"timed out text", socketError(std::nullopt, QStringLiteral("x"), QStringLiteral("Connection timed out")),
       HttpFailureKind::timedOut, kConnectTimeout},
      {"reset code", socketError(104, QStringLiteral("x")), HttpFailureKind::other, kReset},
      {"broken pipe code", socketError(32, QStringLiteral("x")), HttpFailureKind::other, kReset},
      {"abort text", socketError(std::nullopt, QStringLiteral("Software caused connection abort")),
       HttpFailureKind::other, kReset},
      {"refused code 61", socketError(61, QStringLiteral("x")), HttpFailureKind::cannotFindHost, {}},
      {"refused code 111", socketError(111, QStringLiteral("x")), HttpFailureKind::cannotFindHost, {}},
      {"lookup code", socketError(-2, QStringLiteral("x")), HttpFailureKind::cannotFindHost, {}},
      {"lookup text", socketError(std::nullopt, QStringLiteral("Failed host lookup: 'a.example'")),
       HttpFailureKind::cannotFindHost, {}},
      // A code decides before a text of a later rule.
      {"code before text", socketError(110, QStringLiteral("connection refused")), HttpFailureKind::timedOut,
       kConnectTimeout},
      {"anything else", socketError(9, QStringLiteral("Bad file descriptor")), HttpFailureKind::other, kGeneric},
  };
  for (const Case& c : cases) {
    const auto mapped = TransportErrorMapper::map(c.error, {});
    EXPECT_EQ(mapped.kind(), c.kind) << c.name;
    EXPECT_EQ(mapped.message(), c.message) << c.name;
    EXPECT_TRUE(mapped.detail()) << c.name;
  }
}

// For TLS errors, the OS text decides the message: "not yet valid" gives the date message even
// with the certificate flag false, and a hostname mismatch gets its own text. For http errors,
// reset, early close and unreadable answers each get their own message; format errors share the
// "unreadable answer" wording.
TEST(TransportErrorMapper, TlsAndHttpAndOtherReasons) {
  auto tls = [](const QString& osMessage, bool certificate) {
    return TransportError(Kind::tls, QStringLiteral("HandshakeException"), QStringLiteral("Handshake error in client"),
                          std::nullopt, osMessage, certificate);
  };
  auto http = [](const QString& message) { return TransportError(Kind::http, QString(), message); };
  struct Case {
    const char* name;
    TransportError error;
    QString message;
  };
  const Case cases[] = {
      {"handshake", tls(QStringLiteral("unexpected message"), false), QStringLiteral("安全连接没能建立，请换个网络再试")},
      {"expired", tls(QStringLiteral("CERTIFICATE_VERIFY_FAILED: certificate has expired"), true),
       HttpTransportException::certificateDateMessage()},
      {"not yet valid", tls(QStringLiteral("certificate is not yet valid"), false),
       HttpTransportException::certificateDateMessage()},
      {"host name", tls(QStringLiteral("CERTIFICATE_VERIFY_FAILED: Hostname mismatch"), true),
       QStringLiteral("服务器证书与订阅地址不符，请换个网络再试或联系服务商")},
      {"self-signed", tls(QStringLiteral("self-signed certificate"), true),
       QStringLiteral("服务器证书不受信任，请换个网络再试或联系服务商")},
      {"other certificate", tls(QStringLiteral("CERTIFICATE_VERIFY_FAILED: certificate revoked"), true),
       QStringLiteral("服务器证书校验没有通过，请确认设备日期和时间准确，或换个网络再试")},
      {"http reset", http(QStringLiteral("Connection reset by peer")), kReset},
      {"http closed", http(QStringLiteral("Connection closed while receiving data")),
       QStringLiteral("连接被中途断开，请稍后再试一次")},
      {"http garbage", http(QStringLiteral("Invalid response status code")),
       QStringLiteral("服务器的应答无法识别，请稍后再试或联系服务商")},
      {"format", TransportError(Kind::format, QStringLiteral("FormatException"), QStringLiteral("bad gzip")),
       QStringLiteral("服务器的应答无法识别，请稍后再试或联系服务商")},
      {"time-out", TransportError(Kind::timeout, QStringLiteral("TimeoutException"), QStringLiteral("late")),
       QStringLiteral("请求超时")},
      {"other", TransportError(Kind::other, QStringLiteral("CurlException"), QStringLiteral("out of memory")), kGeneric},
  };
  for (const Case& c : cases) {
    const auto mapped = TransportErrorMapper::map(c.error, {});
    EXPECT_EQ(mapped.message(), c.message) << c.name;
  }
  // The expired-certificate case is also flagged as a date problem, so callers can tell it apart
  // by more than its message.
  EXPECT_TRUE(TransportErrorMapper::map(cases[1].error, {}).isCertificateDate());
}

// An HttpTransportException is passed back unchanged even when hosts are given. Any other std
// exception becomes "other" with the generic message and a detail built from its type name and
// what().
TEST(TransportErrorMapper, OwnFailuresPassUnchangedAndForeignErrorsAreDescribed) {
  const HttpTransportException own(HttpFailureKind::insecureRedirect, QString());
  EXPECT_EQ(TransportErrorMapper::map(std::make_exception_ptr(own), {QStringLiteral("h")}), own);

  const auto foreign = TransportErrorMapper::map(std::make_exception_ptr(std::runtime_error("boom")), {});
  EXPECT_EQ(foreign.kind(), HttpFailureKind::other);
  EXPECT_EQ(foreign.message(), kGeneric);
  EXPECT_EQ(foreign.detail(), QStringLiteral("runtime_error: boom"));
}

// URLs of any scheme, in any case, and the listed hosts (matched regardless of case) are replaced
// by a mask. Newlines and tabs collapse into one space, and the OS text and errno are appended.
// masked keeps up to 400 characters and adds an ellipsis only beyond that: 400 stays intact, while
// 401 becomes the first 400 plus "…".
TEST(TransportErrorMapper, RawDetailMasksUrlsAndHostsAndIsCut) {
  const TransportError error(Kind::socket, QString(),
                             QStringLiteral("Failed to reach HTTPS://Sub.Example.com/path?token=1, then\n\t"
                                            "CDN.Other.net said no; see 'ftp://files.example.org/x'"),
                             111, QStringLiteral("Connection refused"));
  const QString detail = TransportErrorMapper::rawDetail(std::make_exception_ptr(error),
                                                          {QStringLiteral("sub.example.com"), QStringLiteral("cdn.other.net")});
  EXPECT_EQ(detail, QStringLiteral("SocketException: Failed to reach 〈已隐去〉, then 〈已隐去〉 said no; see '〈已隐去〉' "
                                   "(OS Error: Connection refused, errno = 111)"));

  const QString exact(400, u'a');
  EXPECT_EQ(TransportErrorMapper::masked(exact, {}), exact);
  const QString longer(401, u'a');
  EXPECT_EQ(TransportErrorMapper::masked(longer, {}), exact + QStringLiteral("…"));
}

// Fact fields appear to be the libcurl result, the OS errno, the X509 verify result and the error
// text. Reset errno 104 beats the curl code, even during a handshake. Host-name mismatch is found
// from the text when the X509 result is OK or unspecified.
TEST(CurlFailure, SortsLibcurlResultsIntoKinds) {
  struct Case {
    const char* name;
    CurlFailureFacts facts;
    HttpFailureKind kind;
    QString message;
  };
  const Case cases[] = {
      // The resolver's errno is not a socket error: the name failure must not read as another one.
      {"unresolvable", {CURLE_COULDNT_RESOLVE_HOST, 110, 0, QStringLiteral("Could not resolve host: a.example")},
       HttpFailureKind::cannotFindHost, {}},
      {"refused", {CURLE_COULDNT_CONNECT, 111, 0, QStringLiteral("Failed to connect")}, HttpFailureKind::cannotFindHost, {}},
      {"unreachable", {CURLE_COULDNT_CONNECT, 101, 0, {}}, HttpFailureKind::offline, {}},
      {"reset while reading", {CURLE_RECV_ERROR, 104, 0, {}}, HttpFailureKind::other, kReset},
      {"reset in handshake", {CURLE_SSL_CONNECT_ERROR, 104, 0, {}}, HttpFailureKind::other, kReset},
      {"handshake", {CURLE_SSL_CONNECT_ERROR, 0, 0, QStringLiteral("wrong version number")}, HttpFailureKind::other,
       QStringLiteral("安全连接没能建立，请换个网络再试")},
      {"expired", {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_CERT_HAS_EXPIRED, {}}, HttpFailureKind::other,
       HttpTransportException::certificateDateMessage()},
      {"unknown issuer", {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, {}},
       HttpFailureKind::other, QStringLiteral("服务器证书不受信任，请换个网络再试或联系服务商")},
      {"host name", {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_OK,
                     QStringLiteral("SSL: no alternative certificate subject name matches target host name")},
       HttpFailureKind::other, QStringLiteral("服务器证书与订阅地址不符，请换个网络再试或联系服务商")},
      {"name checked by libcurl", {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_UNSPECIFIED,
                                   QStringLiteral("SSL: certificate subject name 'a' does not match target host name 'b'")},
       HttpFailureKind::other, QStringLiteral("服务器证书与订阅地址不符，请换个网络再试或联系服务商")},
      {"address mismatch", {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_IP_ADDRESS_MISMATCH, {}},
       HttpFailureKind::other, QStringLiteral("服务器证书与订阅地址不符，请换个网络再试或联系服务商")},
      {"empty reply", {CURLE_GOT_NOTHING, 0, 0, {}}, HttpFailureKind::other, QStringLiteral("连接被中途断开，请稍后再试一次")},
      {"bad encoding", {CURLE_BAD_CONTENT_ENCODING, 0, 0, {}}, HttpFailureKind::other,
       QStringLiteral("服务器的应答无法识别，请稍后再试或联系服务商")},
      {"timeout", {CURLE_OPERATION_TIMEDOUT, 0, 0, {}}, HttpFailureKind::timedOut, QStringLiteral("请求超时")},
  };
  for (const Case& c : cases) {
    const TransportError error = curlTransportError(c.facts);
    const auto mapped = TransportErrorMapper::map(error, {});
    EXPECT_EQ(mapped.kind(), c.kind) << c.name;
    EXPECT_EQ(mapped.message(), c.message) << c.name;
    // Only the resolve case must drop the errno: 110 there would otherwise read as a connect
    // timeout.
    if (c.facts.code == CURLE_COULDNT_RESOLVE_HOST) {
      EXPECT_FALSE(error.osCode()) << c.name;
    }
  }
}

}  // namespace
}  // namespace movaro
