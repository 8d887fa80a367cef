#include "core/subscription/punycode.h"

#include <QList>
#include <QRegularExpression>
#include <algorithm>
#include <cstdint>

namespace movaro {

namespace {

constexpr uint64_t kBase = 36;
constexpr uint64_t kTMin = 1;
constexpr uint64_t kTMax = 26;
constexpr uint64_t kSkew = 38;
constexpr uint64_t kDamp = 700;
constexpr uint64_t kInitialBias = 72;
constexpr uint64_t kInitialN = 128;

char encodeDigit(uint64_t d) { return d < 26 ? char('a' + d) : char('0' + (d - 26)); }

uint64_t adapt(uint64_t delta, uint64_t numPoints, bool firstTime) {
  delta = firstTime ? delta / kDamp : delta / 2;
  delta += delta / numPoints;
  uint64_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (((kBase - kTMin + 1) * delta) / (delta + kSkew));
}

bool isAscii(const QString& text) {
  return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

}  // namespace

QString Punycode::encode(const QString& label) {
  const QList<uint> input = label.toUcs4();
  QString output;
  for (uint c : input) {
    if (c < kInitialN) output += QChar(char16_t(c));
  }
  const uint64_t basicCount = uint64_t(output.size());
  uint64_t handled = basicCount;
  if (basicCount > 0) output += u'-';

  // Arithmetic wraps instead of overflowing: no overflow test is made, and
  // absurdly long labels must still not be undefined behaviour.
  uint64_t n = kInitialN;
  uint64_t delta = 0;
  uint64_t bias = kInitialBias;
  const uint64_t total = uint64_t(input.size());
  while (handled < total) {
    uint64_t m = UINT64_MAX;
    for (uint c : input) {
      if (c >= n && c < m) m = c;
    }
    delta += (m - n) * (handled + 1);
    n = m;
    for (uint c : input) {
      if (c < n) ++delta;
      if (c == n) {
        uint64_t q = delta;
        for (uint64_t k = kBase;; k += kBase) {
          const uint64_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
          if (q < t) break;
          output += QLatin1Char(encodeDigit(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        output += QLatin1Char(encodeDigit(q));
        bias = adapt(delta, handled + 1, handled == basicCount);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return output;
}

QString Punycode::hostToAscii(const QString& host) {
  if (isAscii(host)) return host;
  static const QRegularExpression separators(QStringLiteral("[.\u3002\uFF0E\uFF61]"));
  QStringList labels = host.split(separators);
  for (QString& label : labels) {
    // A longer label can be no host name (the encoded form is longer still than the 63 bytes a
    // label may have), and the encoder's work grows with the square of its length.
    if (!isAscii(label) && label.size() <= kMaxLabelLength) label = QStringLiteral("xn--") + encode(label.toLower());
  }
  return labels.join(u'.');
}

}  // namespace movaro
