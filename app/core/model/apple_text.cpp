/*
 * Implements AppleText's character classes as explicit code point lists, trimming and line
 * splitting over UTF-16 code units, and grapheme work through an ICU character break iterator. The
 * grapheme functions share one iterator per thread and reset it onto each text before use. When
 * ICU cannot open the iterator, they count code units instead.
 */
#include "core/model/apple_text.h"

#include <memory>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>

namespace movaro {

namespace {

struct BreakIteratorCloser {
  void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

// Moves begin forward and end back past members, so an all-member text yields an empty string; an
// untouched text is returned as is.
template <typename Predicate>
QString trimBy(const QString& text, Predicate member) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && member(text.at(begin).unicode())) ++begin;
  while (end > begin && member(text.at(end - 1).unicode())) --end;
  if (begin == 0 && end == text.size()) return text;
  return text.mid(begin, end - begin);
}

// Opening an iterator loads ICU's rules each time; one per thread is handed each text in turn.
// Null when ICU's data is missing.
UBreakIterator* characterIteratorOver(const QString& text) {
  // Opened once per thread with the default locale. If opening fails it stays null for that
  // thread's lifetime, and later calls return null without retrying.
  thread_local const std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBreakIterator, BreakIteratorCloser> opened(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    if (U_FAILURE(status)) opened.reset();
    return opened;
  }();
  if (!iterator) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  // ICU keeps a pointer to the text's buffer, so the iterator is usable only while that text is
  // alive and unchanged.
  ubrk_setText(iterator.get(), reinterpret_cast<const UChar*>(text.utf16()), static_cast<int32_t>(text.size()), &status);
  return U_FAILURE(status) ? nullptr : iterator.get();
}

}  // namespace

bool AppleText::isWhitespaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200B) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool AppleText::isWhitespace(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200B) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

bool AppleText::isCharacterWhitespace(char32_t c) { return c != 0x200B && isWhitespaceOrNewline(c); }

bool AppleText::isLineBreak(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

QString AppleText::trimWhitespacesAndNewlines(const QString& text) {
  return trimBy(text, [](char16_t c) { return isWhitespaceOrNewline(c); });
}

QString AppleText::trimWhitespaces(const QString& text) {
  return trimBy(text, [](char16_t c) { return isWhitespace(c); });
}

// Example: "ab" gives 0, 1, 2, and an empty text gives just 0, so the last entry is always the
// length.
QList<int> AppleText::graphemeBoundaries(const QString& text) {
  QList<int> starts;
  if (text.isEmpty()) {
    starts.append(0);
    return starts;
  }
  UBreakIterator* it = characterIteratorOver(text);
  if (!it) {
    // Without ICU's data every code unit counts as one cluster rather than failing.
    for (int i = 0; i <= text.size(); ++i) starts.append(i);
    return starts;
  }
  for (int32_t pos = ubrk_first(it); pos != UBRK_DONE; pos = ubrk_next(it)) starts.append(pos);
  return starts;
}

int AppleText::graphemeLength(const QString& text) {
  if (text.isEmpty()) return 0;
  UBreakIterator* it = characterIteratorOver(text);
  if (!it) return static_cast<int>(text.size());
  int clusters = 0;
  ubrk_first(it);
  while (ubrk_next(it) != UBRK_DONE) ++clusters;
  return clusters;
}

QString AppleText::graphemePrefix(const QString& text, int count) {
  if (count <= 0) return QString();
  if (text.isEmpty()) return text;
  UBreakIterator* it = characterIteratorOver(text);
  if (!it) return text.left(count);
  // Only the clusters wanted are walked: a title is cut from texts of any length.
  int32_t pos = ubrk_first(it);
  for (int i = 0; i < count && pos != UBRK_DONE; ++i) pos = ubrk_next(it);
  // With fewer than count clusters the walk reaches the end and the whole text is returned.
  // Otherwise it cuts at the boundary after the count-th cluster, so count 2 on "abc" gives "ab".
  if (pos == UBRK_DONE || pos >= text.size()) return text;
  return text.left(pos);
}

QStringList AppleText::splitLines(const QString& text) {
  QStringList pieces;
  qsizetype start = 0;
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    const char16_t c = text.at(i).unicode();
    if (!isLineBreak(c)) continue;
    pieces.append(text.mid(start, i - start));
    // A CR directly followed by LF is consumed as one break, so "a\r\nb" gives two pieces, while
    // "a\n\nb" gives three with an empty middle.
    if (c == u'\r' && i + 1 < n && text.at(i + 1) == u'\n') ++i;
    start = i + 1;
  }
  // The tail is always appended, so a text ending in a break yields a trailing empty piece and an
  // empty text yields one empty piece.
  pieces.append(text.mid(start));
  return pieces;
}

bool AppleText::containsWhere(const QString& text, const std::function<bool(char32_t)>& predicate) {
  for (char32_t c : text.toUcs4()) {
    if (predicate(c)) return true;
  }
  return false;
}

bool AppleText::hasControlOrFormatCharacter(const QString& text) {
  return containsWhere(text, [](char32_t c) {
    // Only general categories Cc and Cf count, so line and paragraph separators and ordinary
    // spaces do not.
    const int8_t type = u_charType(static_cast<UChar32>(c));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
  });
}

}  // namespace movaro
