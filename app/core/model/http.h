#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace movaro {

enum class HttpMethod { get, head };
enum class HttpFailureKind { offline, timedOut, cannotFindHost, insecureRedirect, cancelled, other };

QString toName(HttpMethod value);
QString toName(HttpFailureKind value);
std::optional<HttpMethod> httpMethodFromName(const QString& name);
std::optional<HttpFailureKind> httpFailureKindFromName(const QString& name);
// "GET" or "HEAD".
QByteArray verbOf(HttpMethod method);

struct HttpRequestSpec {
  HttpMethod method = HttpMethod::get;
  QUrl uri{};
  QHash<QString, QString> headers{};
  std::chrono::microseconds connectTimeout{0};   // per hop
  std::chrono::microseconds responseTimeout{0};  // per hop: head, and each wait for body bytes
  std::optional<std::chrono::microseconds> totalTimeout{};
  std::optional<std::int64_t> maxBytes{};  // after content decoding

  friend bool operator==(const HttpRequestSpec&, const HttpRequestSpec&) = default;
};

// The final response; every status code is a result, never a failure.
struct HttpResult {
  int status = 0;
  QHash<QString, QStringList> headers{};  // lower-case name -> values in the order received
  QByteArray body{};
  bool truncated = false;  // the body holds maxBytes + 1 bytes

  // The last non-empty value of the header; the name is matched in any case.
  std::optional<QString> header(const QString& name) const;

  friend bool operator==(const HttpResult&, const HttpResult&) = default;
};

// The only failure of HttpTransport::send.
class HttpTransportException : public std::exception {
 public:
  static const QString& certificateDateMessage();
  static HttpTransportException cancelled();

  HttpTransportException(HttpFailureKind kind, QString message, std::optional<QString> detail = std::nullopt);

  HttpFailureKind kind() const { return kind_; }
  const QString& message() const { return message_; }
  const std::optional<QString>& detail() const { return detail_; }

  // The certificate failed on its validity dates, likely because of the device's clock.
  bool isCertificateDate() const;
  QString typeName() const { return QStringLiteral("HttpTransportException"); }
  // "HttpTransportException(<kind>, <message>[; <detail>])"
  QString toString() const;
  const char* what() const noexcept override { return what_.c_str(); }

  friend bool operator==(const HttpTransportException& a, const HttpTransportException& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_ && a.detail_ == b.detail_;
  }

 private:
  HttpFailureKind kind_;
  QString message_;
  std::optional<QString> detail_;
  std::string what_;
};

}  // namespace movaro
