/*
 * Turns a TransportError, or any other exception caught below the transport, into an
 * HttpTransportException that pairs a failure kind and a user sentence with a technical detail.
 * describe formats the error with its OS part, and masked then hides URLs and contacted hosts and
 * bounds the length. For socket, TLS and HTTP failures the sentence comes from ordered rules over
 * OS codes and lower-cased text, and the first rule that matches wins.
 */
#include "core/http/transport_error_mapper.h"

#include <algorithm>
#include <initializer_list>

#include <QRegularExpression>

#include "core/async/detach.h"
#include "core/diag/exception_type_name.h"
#include "core/http/transport_error.h"

namespace movaro {

namespace {

// Counted in UTF-16 code units; a cut text gets a trailing ellipsis, so masked returns at most 401
// units.
constexpr qsizetype kDetailLimit = 400;

const QString& timeoutMessage() {
  static const QString text = QStringLiteral("请求超时");
  return text;
}
const QString& connectTimeoutMessage() {
  static const QString text = QStringLiteral("连接超时");
  return text;
}
const QString& resetMessage() {
  static const QString text = QStringLiteral("连接被重置，请换个网络再试");
  return text;
}
const QString& genericMessage() {
  static const QString text = QStringLiteral("网络连接出错，请稍后再试");
  return text;
}
const QString& unreadableReplyMessage() {
  static const QString text = QStringLiteral("服务器的应答无法识别，请稍后再试或联系服务商");
  return text;
}

// Uses a case-sensitive match, so callers pass lower-cased text and lower-case needles.
bool containsAny(const QString& text, std::initializer_list<const char*> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](const char* needle) { return text.contains(QLatin1String(needle)); });
}

// False when there is no code, so a missing OS code never matches and only the text rules can
// apply.
bool codeIn(const std::optional<int>& code, std::initializer_list<int> codes) {
  return code && std::find(codes.begin(), codes.end(), *code) != codes.end();
}

// The message and the OS error's message, lower-cased, as the rules read them.
QString ruleText(const TransportError& error) {
  return (error.message() + u' ' + error.osMessage()).toLower();
}

// Each rule matches on either the OS code or the text. Rules run in this order: unreachable
// network, timeout, reset or abort, then refused or unresolved host, else the generic sentence. A
// text with both "timed out" and "connection refused" therefore maps to timedOut. Offline and
// cannotFindHost are given an empty message.
HttpTransportException mapSocket(const TransportError& error, const QString& detail) {
  const auto& code = error.osCode();
  const QString text = ruleText(error);
  // Codes of macOS, Linux and Windows alike, since the text alone is not reliable.
  if (codeIn(code, {51, 101, 10051, 50, 100, 10050}) ||
      containsAny(text, {"network is unreachable", "network is down"})) {
    return HttpTransportException(HttpFailureKind::offline, QString(), detail);
  }
  if (codeIn(code, {60, 110, 10060}) || text.contains(QLatin1String("timed out"))) {
    return HttpTransportException(HttpFailureKind::timedOut, connectTimeoutMessage(), detail);
  }
  if (codeIn(code, {54, 104, 10054, 53, 103, 10053, 32}) ||
      containsAny(text, {"connection reset", "broken pipe", "connection abort"})) {
    return HttpTransportException(HttpFailureKind::other, resetMessage(), detail);
  }
  if (codeIn(code, {61, 111, 10061, 65, 113, 10065, 64, 112, 10064}) ||
      codeIn(code, {8, -2, -3, -5, 7, 11001, 11002, 11004}) ||
      containsAny(text, {"failed host lookup", "nodename nor servname", "name or service not known",
                         "no address associated", "connection refused", "no route to host",
                         "host is unreachable"})) {
    return HttpTransportException(HttpFailureKind::cannotFindHost, QString(), detail);
  }
  return HttpTransportException(HttpFailureKind::other, genericMessage(), detail);
}

// A TLS failure neither flagged as a certificate failure nor mentioning "certificate" gets the
// handshake sentence. Otherwise date, hostname and trust-chain words are checked in that order, so
// a text with both "expired" and "untrusted" gets the date sentence.
QString tlsReason(const TransportError& error) {
  const QString text = ruleText(error);
  if (!error.isCertificate() && !text.contains(QLatin1String("certificate"))) {
    return QStringLiteral("安全连接没能建立，请换个网络再试");
  }
  if (containsAny(text, {"expired", "not yet valid"})) return HttpTransportException::certificateDateMessage();
  if (text.contains(QLatin1String("hostname"))) {
    return QStringLiteral("服务器证书与订阅地址不符，请换个网络再试或联系服务商");
  }
  if (containsAny(text, {"self signed", "self-signed", "local issuer", "issuer certificate", "unknown ca",
                         "untrusted", "not trusted"})) {
    return QStringLiteral("服务器证书不受信任，请换个网络再试或联系服务商");
  }
  return QStringLiteral("服务器证书校验没有通过，请确认设备日期和时间准确，或换个网络再试");
}

// Reads only the message, not the OS message. A reset or abort shares the socket sentence, an
// early close has its own, and anything else counts as an unreadable reply.
QString httpReason(const TransportError& error) {
  const QString text = error.message().toLower();
  if (containsAny(text, {"reset", "broken pipe", "abort"})) return resetMessage();
  if (containsAny(text, {"connection closed", "connection terminated"})) {
    return QStringLiteral("连接被中途断开，请稍后再试一次");
  }
  return unreadableReplyMessage();
}

// Empty when there is neither an OS message nor a code. With message "Connection refused" and code
// 61 it yields " (OS Error: Connection refused, errno = 61)"; without a code the errno part is
// left out.
QString osPart(const TransportError& error) {
  if (error.osMessage().isEmpty() && !error.osCode()) return QString();
  QString part = QStringLiteral(" (OS Error: ") + error.osMessage();
  if (error.osCode()) part += QStringLiteral(", errno = ") + QString::number(*error.osCode());
  return part + u')';
}

// Socket and HTTP failures get a fixed type prefix and TLS failures their own type name. Other
// kinds get the type name only when the message does not already start with it, so the name is
// never doubled.
QString describe(const TransportError& error) {
  switch (error.kind()) {
    case TransportError::Kind::socket:
      return QStringLiteral("SocketException: ") + error.message() + osPart(error);
    case TransportError::Kind::tls:
      return error.typeName() + QStringLiteral(": ") + error.message() + osPart(error);
    case TransportError::Kind::http:
      return QStringLiteral("HttpException: ") + error.message();
    default:
      break;
  }
  if (error.message().startsWith(error.typeName())) return error.message();
  return error.typeName() + QStringLiteral(": ") + error.message();
}

// Rethrows only to recognise a TransportError. Any other exception falls through the empty catch
// and is described by its type name and text, with the name prefixed unless the text already
// begins with it.
QString describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TransportError& e) {
    return describe(e);
  } catch (...) {
  }
  const QString type = exceptionTypeName(error);
  const QString text = describeException(error);
  return text.startsWith(type) ? text : type + QStringLiteral(": ") + text;
}

}  // namespace

const QString& TransportErrorMapper::maskText() {
  static const QString text = QStringLiteral("〈已隐去〉");
  return text;
}

QString TransportErrorMapper::masked(const QString& text, const QStringList& contactedHosts) {
  static const QRegularExpression url(QStringLiteral("[a-z][a-z0-9+.\\-]*://[^\\s'\"<>,)]+"),
                                      QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression space(QStringLiteral("\\s+"));
  QString out = text;
  out.replace(url, maskText());
  for (const QString& host : contactedHosts) {
    if (!host.isEmpty()) out.replace(host, maskText(), Qt::CaseInsensitive);
  }
  out.replace(space, QStringLiteral(" "));
  out = out.trimmed();
  if (out.size() > kDetailLimit) out = out.left(kDetailLimit) + QStringLiteral("…");
  return out;
}

QString TransportErrorMapper::rawDetail(const std::exception_ptr& error, const QStringList& contactedHosts) {
  return masked(describe(error), contactedHosts);
}

// A timeout of the whole exchange uses the general timeout sentence, while a socket-level timeout
// in mapSocket uses the connect one. Kind::other leaves the switch for the generic sentence.
HttpTransportException TransportErrorMapper::map(const TransportError& error, const QStringList& contactedHosts) {
  const QString detail = masked(describe(error), contactedHosts);
  switch (error.kind()) {
    case TransportError::Kind::timeout:
      return HttpTransportException(HttpFailureKind::timedOut, timeoutMessage(), detail);
    case TransportError::Kind::socket:
      return mapSocket(error, detail);
    case TransportError::Kind::tls:
      return HttpTransportException(HttpFailureKind::other, tlsReason(error), detail);
    case TransportError::Kind::http:
      return HttpTransportException(HttpFailureKind::other, httpReason(error), detail);
    case TransportError::Kind::format:
      return HttpTransportException(HttpFailureKind::other, unreadableReplyMessage(), detail);
    case TransportError::Kind::other:
      break;
  }
  return HttpTransportException(HttpFailureKind::other, genericMessage(), detail);
}

// An already mapped HttpTransportException passes through unchanged. An exception of any other
// type gets the generic sentence, with its masked description as the detail.
HttpTransportException TransportErrorMapper::map(const std::exception_ptr& error,
                                                 const QStringList& contactedHosts) {
  try {
    std::rethrow_exception(error);
  } catch (const HttpTransportException& e) {
    return e;
  } catch (const TransportError& e) {
    return map(e, contactedHosts);
  } catch (...) {
  }
  return HttpTransportException(HttpFailureKind::other, genericMessage(), rawDetail(error, contactedHosts));
}

}  // namespace movaro
