#pragma once

#include <functional>

#include <QString>
#include <QStringList>

namespace movaro {

// One fixed notion of white space, line breaks and user-perceived characters, shared by every
// layer so that all agree on what a blank name or a too-long title is. Texts are UTF-16.
class AppleText {
 public:
  // U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200B, U+2028, U+2029, U+202F,
  // U+205F, U+3000
  static bool isWhitespaceOrNewline(char32_t c);
  // U+0009, U+0020, U+00A0, U+1680, U+2000..U+200B, U+202F, U+205F, U+3000
  static bool isWhitespace(char32_t c);
  // The first class without U+200B.
  static bool isCharacterWhitespace(char32_t c);
  // U+000A..U+000D, U+0085, U+2028, U+2029
  static bool isLineBreak(char32_t c);

  static QString trimWhitespacesAndNewlines(const QString& text);
  static QString trimWhitespaces(const QString& text);
  static bool isBlank(const QString& text) { return trimWhitespacesAndNewlines(text).isEmpty(); }

  // Extended grapheme clusters (UAX #29).
  static int graphemeLength(const QString& text);
  static QString graphemePrefix(const QString& text, int count);
  // Offsets (in UTF-16 units) where each cluster starts, followed by the text's length.
  static QList<int> graphemeBoundaries(const QString& text);

  // Pieces between line breaks; CR LF is one break; the piece after the last break is kept.
  static QStringList splitLines(const QString& text);

  // Some code point (surrogate pairs joined) satisfies the predicate.
  static bool containsWhere(const QString& text, const std::function<bool(char32_t)>& predicate);
  // Unicode general category Cc or Cf.
  static bool hasControlOrFormatCharacter(const QString& text);
};

}  // namespace movaro
