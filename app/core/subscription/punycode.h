#pragma once

#include <QString>

namespace movaro {

// The ASCII form of internationalised host names: plain RFC 3492 Punycode over the
// lower-cased label, without any other IDNA mapping.
class Punycode {
 public:
  // A label longer than kMaxLabelLength stays as written, so the host stays unusable.
  static QString hostToAscii(const QString& host);
  // One label's Punycode form, without the "xn--" prefix. The work grows with the length of the
  // label times the number of its distinct code points.
  static QString encode(const QString& label);

  // The longest label (in UTF-16 code units) that hostToAscii encodes: a DNS label holds 63 bytes.
  static constexpr qsizetype kMaxLabelLength = 63;
};

}  // namespace movaro
