/*
 * Decides which subscription addresses are acceptable and turns them into request URLs and display
 * hosts, all through the shared UrlComponents parser. tryValidate is the strict gate for user
 * input and ends by calling requestUri, so any address it accepts can also be requested.
 * isFetchable and displayHost apply only the scheme and host checks to the text as given.
 */
#include "core/subscription/subscription_url.h"

#include <QUrl>

#include "core/model/apple_text.h"
#include "core/model/failure.h"
#include "core/subscription/punycode.h"
#include "core/subscription/url_components.h"

namespace movaro {

namespace {

// Compares case-insensitively, so "HTTPS" passes; a URL with no scheme fails.
bool isHttpScheme(const std::optional<QString>& scheme) {
  if (!scheme) return false;
  const QString lower = scheme->toLower();
  return lower == u"http" || lower == u"https";
}

}  // namespace

std::optional<QString> SubscriptionUrl::tryValidate(const QString& text) {
  const QString trimmed = AppleText::trimWhitespacesAndNewlines(text);
  if (trimmed.isEmpty()) return std::nullopt;
  // Inner whitespace, control or format characters, and credentials in the authority are refused
  // even when the parser would accept them.
  if (AppleText::containsWhere(trimmed, AppleText::isWhitespaceOrNewline)) return std::nullopt;
  if (AppleText::hasControlOrFormatCharacter(trimmed)) return std::nullopt;
  const auto url = UrlComponents::parse(trimmed);
  if (!url || !isHttpScheme(url->scheme)) return std::nullopt;
  const auto host = url->host();
  if (!host || host->isEmpty()) return std::nullopt;
  // portOverflow means 10 or more significant digits. The range check below catches shorter
  // out-of-range values such as 0 or 70000.
  if (url->user || url->password || url->portOverflow) return std::nullopt;
  if (url->port && (*url->port < 1 || *url->port > 65535)) return std::nullopt;
  // An address that passes here must also be one the fetcher can request.
  if (!requestUri(trimmed)) return std::nullopt;
  return trimmed;
}

QString SubscriptionUrl::validate(const QString& text) {
  if (auto valid = tryValidate(text)) return *valid;
  throw MovaroFailure(FailureCode::invalidSubscriptionUrl, QStringLiteral("请输入有效的 HTTP 或 HTTPS 订阅链接"));
}

bool SubscriptionUrl::isFetchable(const QString& text) {
  // Unlike tryValidate, this does not trim and does not refuse user info, ports or characters that
  // the parser lets through.
  const auto url = UrlComponents::parse(text);
  if (!url || !isHttpScheme(url->scheme)) return false;
  const auto host = url->host();
  return host && !host->isEmpty();
}

std::optional<QUrl> SubscriptionUrl::requestUri(const QString& text) {
  const auto components = UrlComponents::parse(text);
  if (!components) return std::nullopt;
  const auto host = components->host();
  if (!host) return std::nullopt;
  QUrl url(text);
  if (!url.isValid()) return std::nullopt;
  // A bracketed IP literal goes to QUrl unchanged; only a named host is converted to its ASCII
  // form.
  if (host->startsWith(u'[')) return url;
  const QString ascii = Punycode::hostToAscii(*host);
  // setHost is called only when the ASCII form differs from QUrl's encoded host. The URL is
  // validated again afterwards because strict mode can reject the new host.
  if (ascii != url.host(QUrl::FullyEncoded)) url.setHost(ascii, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  return url;
}

std::optional<QString> SubscriptionUrl::displayHost(const QString& text) {
  const auto url = UrlComponents::parse(text);
  if (!url) return std::nullopt;
  const auto host = url->host();
  if (!host || host->isEmpty()) return std::nullopt;
  return host;
}

}  // namespace movaro
