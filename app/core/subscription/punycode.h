#pragma once

#include <QString>

namespace movaro {

// The ASCII form of internationalised host names: plain RFC 3492 Punycode over the
// lower-cased label, without any other IDNA mapping.
class Punycode {
 public:
  static QString hostToAscii(const QString& host);
  // One label's Punycode form, without the "xn--" prefix.
  static QString encode(const QString& label);
};

}  // namespace movaro
