#pragma once

#include <QList>
#include <QString>
#include <optional>

namespace movaro {

struct UrlQueryItem {
  QString name;
  std::optional<QString> value;

  bool operator==(const UrlQueryItem&) const = default;
};

// A lenient URL splitter with the host checks of RFC 3986, so that subscription
// addresses and import links are judged the same way on every platform.
struct UrlComponents {
  std::optional<QString> scheme;
  std::optional<QString> user;
  std::optional<QString> password;
  // As written; an IP literal keeps its brackets.
  std::optional<QString> percentEncodedHost;
  std::optional<int> port;
  // The port had 10 or more significant digits; `port` is then none.
  bool portOverflow = false;
  QString path;
  std::optional<QString> query;

  bool operator==(const UrlComponents&) const = default;

  // None when the text is not a URL. The text is not trimmed first.
  static std::optional<UrlComponents> parse(const QString& text);

  // Percent escapes decoded; the host as written when they do not decode.
  std::optional<QString> host() const;
  std::optional<QList<UrlQueryItem>> queryItems() const;
};

}  // namespace movaro
