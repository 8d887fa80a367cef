/*
 * Strict text decoders for subscription and URL parsing. They cover UTF-8 that rejects malformed
 * input, Base64 that checks its alphabet and exact length, and percent-decoding that refuses bad
 * escapes. removingPercentEncoding collects raw bytes and finishes with utf8Strict, so escapes
 * that spell one multibyte character must together form valid UTF-8.
 */
#include "core/subscription/text_codecs.h"

#include <QStringDecoder>

namespace movaro {

namespace {

// Returns -1 for anything that is not a hex digit; callers test for a negative result.
int hexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Standard alphabet only; URL-safe letters must be mapped before base64Decode.
bool isBase64Letter(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'+' ||
         c == u'/';
}

}  // namespace

std::optional<QString> TextCodecs::utf8Strict(QByteArrayView bytes) {
  // Stateless: a sequence cut off at the end is an error, not a pending state.
  QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  // The decoder already drops a byte-order mark at the start; a second one is content.
  return text;
}

QString TextCodecs::utf8OrLatin1(QByteArrayView bytes) {
  if (auto text = utf8Strict(bytes)) return *text;
  // The Latin-1 fallback cannot fail; each byte becomes the code point with the same value.
  return QString::fromLatin1(bytes.data(), bytes.size());
}

std::optional<QByteArray> TextCodecs::base64Decode(QStringView text) {
  const qsizetype n = text.size();
  if (n % 4 != 0) return std::nullopt;
  if (n == 0) return QByteArray();
  qsizetype padding = 0;
  // Padding is counted only at the end; an '=' anywhere earlier fails the letter check. Indexing n
  // - 2 is in bounds because n is at least 4 here.
  if (text[n - 1] == u'=') padding = (text[n - 2] == u'=') ? 2 : 1;
  for (qsizetype i = 0; i < n - padding; ++i) {
    if (!isBase64Letter(text[i].unicode())) return std::nullopt;
  }
  QByteArray decoded = QByteArray::fromBase64(text.toLatin1(), QByteArray::Base64Encoding);
  // Comparing with the exact expected size refuses input whose decoded length disagrees with its
  // padding. For example, 8 characters ending in one '=' must give 5 bytes.
  const qsizetype expected = (n / 4) * 3 - padding;
  if (decoded.size() != expected) return std::nullopt;
  return decoded;
}

std::optional<QString> TextCodecs::removingPercentEncoding(const QString& text) {
  if (!text.contains(u'%')) return text;
  QByteArray bytes;
  bytes.reserve(text.size());
  qsizetype runStart = 0;
  const qsizetype n = text.size();
  qsizetype i = 0;
  while (i < n) {
    if (text[i] != u'%') {
      ++i;
      continue;
    }
    // The i + 2 >= n test means fewer than two characters follow the '%'.
    if (i + 2 >= n || hexValue(text[i + 1].unicode()) < 0 || hexValue(text[i + 2].unicode()) < 0) {
      return std::nullopt;
    }
    // Unescaped runs are copied as UTF-8, then each escape adds one raw byte. For example,
    // "a%C3%A9" gives the bytes 61 C3 A9, which utf8Strict reads as "aé".
    bytes += QStringView(text).mid(runStart, i - runStart).toUtf8();
    bytes += char(hexValue(text[i + 1].unicode()) * 16 + hexValue(text[i + 2].unicode()));
    i += 3;
    runStart = i;
  }
  bytes += QStringView(text).mid(runStart).toUtf8();
  return utf8Strict(bytes);
}

// Only the escapes are checked; the rest of the text may hold anything.
bool TextCodecs::hasOnlyValidPercentEscapes(QStringView text) {
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    if (text[i] != u'%') continue;
    if (i + 2 >= n || hexValue(text[i + 1].unicode()) < 0 || hexValue(text[i + 2].unicode()) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace movaro
