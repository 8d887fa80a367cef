/*
 * Names the HTTP enums and backs HttpResult and HttpTransportException with case-insensitive
 * header lookup and a recognisable certificate-date failure. Each exception renders its text once
 * at construction, so what() can return stable text.
 */
#include "core/model/http.h"

#include <array>

#include "core/model/enum_names.h"

namespace movaro {

namespace {
constexpr std::array<const char*, 2> kMethods = {"get", "head"};
constexpr std::array<const char*, 6> kKinds = {"offline",   "timedOut", "cannotFindHost",
                                               "insecureRedirect", "cancelled", "other"};
}  // namespace

QString toName(HttpMethod value) { return enum_names::nameOf(kMethods, value); }
QString toName(HttpFailureKind value) { return enum_names::nameOf(kKinds, value); }
std::optional<HttpMethod> httpMethodFromName(const QString& name) {
  return enum_names::valueOf<HttpMethod>(kMethods, name);
}
std::optional<HttpFailureKind> httpFailureKindFromName(const QString& name) {
  return enum_names::valueOf<HttpFailureKind>(kKinds, name);
}

QByteArray verbOf(HttpMethod method) { return method == HttpMethod::head ? "HEAD" : "GET"; }

std::optional<QString> HttpResult::header(const QString& name) const {
  // Stored names are lower-case, so lowering the query makes the match case-insensitive.
  const auto it = headers.constFind(name.toLower());
  if (it == headers.constEnd()) return std::nullopt;
  // Walks the values from the last one received back to the first, skipping empty ones. ["a", ""]
  // gives "a"; all-empty values give nullopt.
  for (auto value = it->crbegin(); value != it->crend(); ++value) {
    if (!value->isEmpty()) return *value;
  }
  return std::nullopt;
}

const QString& HttpTransportException::certificateDateMessage() {
  static const QString text =
      QStringLiteral("服务器证书已过期或尚未生效，请确认设备日期和时间准确，或联系服务商");
  return text;
}

HttpTransportException HttpTransportException::cancelled() {
  return HttpTransportException(HttpFailureKind::cancelled, QString());
}

HttpTransportException::HttpTransportException(HttpFailureKind kind, QString message, std::optional<QString> detail)
    : kind_(kind), message_(std::move(message)), detail_(std::move(detail)), what_(toString().toStdString()) {}

bool HttpTransportException::isCertificateDate() const {
  // A certificate-date failure is recognised only by kind other plus this exact sentence, so it
  // must be raised with certificateDateMessage().
  return kind_ == HttpFailureKind::other && message_ == certificateDateMessage();
}

QString HttpTransportException::toString() const {
  QString text = QStringLiteral("HttpTransportException(") + toName(kind_) + QStringLiteral(", ") + message_;
  if (detail_ && !detail_->isEmpty()) text += QStringLiteral("; ") + *detail_;
  return text + u')';
}

}  // namespace movaro
