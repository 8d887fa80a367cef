#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace movaro {

// Our own strict readings of text encodings, independent of how forgiving the
// platform's decoders are.
class TextCodecs {
 public:
  // Malformed or truncated UTF-8 gives none; one leading U+FEFF is dropped.
  static std::optional<QString> utf8Strict(QByteArrayView bytes);
  // Strict UTF-8, else one character per byte.
  static QString utf8OrLatin1(QByteArrayView bytes);
  // Standard alphabet, padded to a multiple of 4; anything else gives none.
  static std::optional<QByteArray> base64Decode(QStringView text);
  // A "%" without two hex digits, or bytes that are not UTF-8, give none.
  static std::optional<QString> removingPercentEncoding(const QString& text);
  static bool hasOnlyValidPercentEscapes(QStringView text);
};

}  // namespace movaro
