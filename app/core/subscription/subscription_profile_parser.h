#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/model/subscription.h"

namespace movaro {

// Reads the profile headers "profile-title", "content-disposition" and
// "profile-update-interval" into a display name and a refresh interval.
class SubscriptionProfileParser {
 public:
  using HeaderPairs = QList<QPair<QString, QString>>;

  static std::optional<SubscriptionProfile> parse(const HeaderPairs& headers);
  // The header map of an HttpResult: lower-case name -> values in the order received.
  static std::optional<SubscriptionProfile> parseHeaderMap(const QHash<QString, QStringList>& headers);
  // The display form of a name, or none.
  static std::optional<QString> cleanedTitle(const QString& text);
  // A generic name (a panel's or client's default) must not be shown as a subscription's name.
  static bool isGenericTitle(const QString& text);

  struct DispositionParameter {
    QString name;
    QString value;
    bool operator==(const DispositionParameter&) const = default;
  };
  static QList<DispositionParameter> dispositionParameters(const QString& value);
  // The file name of a "content-disposition" value; a plain "filename" only when allowed.
  static std::optional<QString> filename(const QString& value, bool allowPlain);
  // RFC 5987: charset'language'percent-encoded text.
  static std::optional<QString> decodeExtendedFilename(const QString& value);
  static std::optional<QString> decodeProfileTitle(const QString& value);
};

}  // namespace movaro
