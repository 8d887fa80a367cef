#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace movaro {

enum class SubscriptionFormat { unknown, shareLinkList, fullConfig };

QString toName(SubscriptionFormat format);

// Cheap textual tests that tell a share-link list (possibly Base64-wrapped, or
// SIP008 JSON) from a complete engine configuration.
class SubscriptionTextFormat {
 public:
  // One level of Base64 decoding is allowed.
  static SubscriptionFormat detect(const QString& text);
  static bool isSingleHttpUrl(const QString& text);
  static bool containsShareLinkLine(const QString& text);
  static bool isSip008(const QString& text);
  static bool looksLikeConfig(const QString& text);
  static std::optional<QString> decodedBase64(const QString& text);
  static QStringList shareLinkLines(const QString& body);
};

}  // namespace movaro
