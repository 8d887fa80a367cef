#include "l10n/core_texts.h"

#include "l10n/core_text_entry.h"
#include "l10n/generated/app_localizations.h"

#include <QRegularExpression>

#include <algorithm>
#include <optional>
#include <vector>

namespace movaro::l10n {

QStringList CoreTextEntry::placeholders() const {
  QStringList names;
  auto it = placeholder().globalMatch(source);
  while (it.hasNext()) names << it.next().captured(1);
  return names;
}

const QRegularExpression& CoreTextEntry::placeholder() {
  // No UseUnicodePropertiesOption: \w stays ASCII letters, digits and "_".
  static const QRegularExpression re(QStringLiteral("\\{(\\w+)\\}"));
  return re;
}

namespace {

const QString kPartSeparator = QStringLiteral(" \u00B7 ");

bool isRecursive(const QString& name) {
  return name.startsWith(u"reason") || name == u"duration" || name == u"span" || name == u"apps";
}

struct Pattern {
  const CoreTextEntry* row;
  QRegularExpression expression;
  QStringList names;
  qsizetype literalLength;
  // The literal stretches around the placeholders: before the first, between, after the last.
  QString head;
  QStringList middles;
  QString tail;
};

constexpr char16_t kFullStop = u'\u3002';

// Work handed to the matcher, for the introspection of tests and benchmarks.
qsizetype matchedCharacters = 0;

QRegularExpression compile(const CoreTextEntry& row) {
  QString re = QStringLiteral("\\A");
  qsizetype pos = 0;
  auto it = CoreTextEntry::placeholder().globalMatch(row.source);
  while (it.hasNext()) {
    const auto m = it.next();
    re += QRegularExpression::escape(row.source.mid(pos, m.capturedStart() - pos));
    re += isRecursive(m.captured(1)) ? QStringLiteral("((?:(?! \u00B7 ).)*?)")
                                     : QStringLiteral("((?:(?! \u00B7 )[^\\n])*?)");
    pos = m.capturedEnd();
  }
  re += QRegularExpression::escape(row.source.mid(pos));
  // \A and \z: "$" would also match before a final line feed.
  re += QStringLiteral("\\z");
  QRegularExpression expression(re, QRegularExpression::DotMatchesEverythingOption);
  expression.optimize();
  return expression;
}

struct Index {
  QHash<QString, const CoreTextEntry*> exact;
  QList<Pattern> patterns;
  qsizetype longestExact = 0;
  // Exact sources that end in "。", by their first character: the leading sentences they can be.
  QHash<QChar, QStringList> sentencesByFirst;

  Index() {
    for (const CoreTextEntry& row : coreTextEntries()) {
      const QStringList names = row.placeholders();
      if (names.isEmpty()) {
        if (!exact.contains(row.source)) {
          exact.insert(row.source, &row);
          longestExact = std::max(longestExact, row.source.size());
          if (row.source.size() >= 2 && row.source.endsWith(kFullStop)) sentencesByFirst[row.source[0]].append(row.source);
        }
        continue;
      }
      qsizetype marks = 0;
      for (const QString& n : names) marks += n.size() + 2;
      QStringList stretches;
      qsizetype pos = 0;
      auto it = CoreTextEntry::placeholder().globalMatch(row.source);
      while (it.hasNext()) {
        const auto m = it.next();
        stretches << row.source.mid(pos, m.capturedStart() - pos);
        pos = m.capturedEnd();
      }
      stretches << row.source.mid(pos);
      patterns.append(Pattern{&row, compile(row), names, row.source.size() - marks, stretches.first(),
                              stretches.mid(1, stretches.size() - 2), stretches.last()});
    }
    std::stable_sort(patterns.begin(), patterns.end(), [](const Pattern& a, const Pattern& b) {
      if (a.literalLength != b.literalLength) return a.literalLength > b.literalLength;
      return a.names.size() < b.names.size();
    });
  }
};

const Index& index() {
  static const Index instance;
  return instance;
}

struct Match {
  const CoreTextEntry* row;
  CoreTextValues values;
};

// Whether the row's literal stretches fit the text: it starts with the first, ends with the last and
// holds the others in order between. The expression can match only then, and most rows fail here
// far more cheaply than in the expression.
bool literalsFit(const Pattern& p, QStringView text) {
  if (text.size() < p.literalLength || !text.startsWith(p.head) || !text.endsWith(p.tail)) return false;
  const qsizetype limit = text.size() - p.tail.size();
  qsizetype from = p.head.size();
  for (const QString& middle : p.middles) {
    const qsizetype at = text.indexOf(middle, from);
    if (at < 0 || at + middle.size() > limit) return false;
    from = at + middle.size();
  }
  return true;
}

std::optional<Match> match(const QString& text) {
  const Index& idx = index();
  matchedCharacters += text.size();
  if (text.size() <= idx.longestExact) {
    if (auto it = idx.exact.constFind(text); it != idx.exact.cend()) return Match{it.value(), {}};
  }
  for (const Pattern& p : idx.patterns) {
    if (!literalsFit(p, text)) continue;
    const auto m = p.expression.match(text);
    if (!m.hasMatch()) continue;
    Match found{p.row, {}};
    for (qsizetype i = 0; i < p.names.size(); ++i) found.values.insert(p.names[i], m.captured(i + 1));
    return found;
  }
  return std::nullopt;
}

std::optional<QString> localizePieces(const AppLocalizations& l10n, const QString& text, int depth);

// `depth` counts the reasons this text is nested in. Each level costs a pass over the text, so
// a chain of reasons as long as the text would cost its square; past the bound they stay as written.
std::optional<QString> full(const AppLocalizations& l10n, const QString& text, int depth) {
  auto found = match(text);
  if (!found) return std::nullopt;
  if (depth < CoreTexts::kMaxReasonNesting) {
    for (auto it = found->values.begin(); it != found->values.end(); ++it)
      if (isRecursive(it.key()))
        if (auto translated = localizePieces(l10n, it.value(), depth + 1)) it.value() = *translated;
  }
  return found->row->translate(l10n, found->values);
}

std::optional<QString> splitAndJoin(const AppLocalizations& l10n, const QString& text,
                                    const QString& separator, int depth) {
  const QStringList pieces = text.split(separator);
  QStringList out;
  out.reserve(pieces.size());
  bool changed = false;
  for (const QString& piece : pieces) {
    const QString translated = localizePieces(l10n, piece, depth).value_or(piece);
    changed = changed || translated != piece;
    out << translated;
  }
  if (!changed) return std::nullopt;
  return out.join(separator);
}

QString joinSentences(const AppLocalizations& l10n, const QString& first, const QString& rest) {
  const QString& name = l10n.localeName();
  if (name.startsWith(u"zh") || name.startsWith(u"ja")) return first + rest;
  if (first.endsWith(u' ') || rest.startsWith(u' ')) return first + rest;
  return first + u' ' + rest;
}

// Where the rows can match the pieces of one line that has neither a line feed nor " · ": every
// placeholder then stands for any run of characters, so a row matches a piece exactly when the
// piece starts with the row's first literal stretch, ends with its last, and holds the stretches
// between in order. That is decided here without the expressions, so that the search for the
// leading sentence costs no more than one pass over the line, however many "。" it has.
class SentenceScan {
 public:
  explicit SentenceScan(const QString& text) : text_(text), idx_(index()) {
    const qsizetype n = text_.size();
    for (qsizetype i = 0; i < n; ++i) {
      if (text_[i] == kFullStop) stops_.append(i);
    }
    cursors_.resize(idx_.patterns.size());
    lastEnd_.resize(idx_.patterns.size(), -1);
    endsWithTail_.resize(idx_.patterns.size(), false);
    for (qsizetype p = 0; p < idx_.patterns.size(); ++p) {
      const Pattern& pattern = idx_.patterns[p];
      cursors_[p].resize(pattern.middles.size());
      endsWithTail_[p] = text_.endsWith(pattern.tail);
      // The last "。" before the final character at which the piece can end with the tail.
      if (!pattern.tail.isEmpty() && !pattern.tail.endsWith(kFullStop)) continue;
      for (qsizetype k = stops_.size() - 1; k >= 0; --k) {
        const qsizetype end = stops_[k];
        if (end > n - 2) continue;
        if (endsAt(pattern.tail, end)) {
          lastEnd_[p] = end;
          break;
        }
      }
    }
  }

  // Whether some row matches the rest of the line from `start` on. Starts only grow.
  bool restMayMatch(qsizetype start) {
    const qsizetype n = text_.size();
    if (n - start <= idx_.longestExact && idx_.exact.contains(QStringView(text_).mid(start).toString())) return true;
    for (qsizetype p = 0; p < idx_.patterns.size(); ++p) {
      if (!endsWithTail_[p]) continue;
      const qsizetype from = stretchesEnd(p, start);
      if (from >= 0 && from <= n - idx_.patterns[p].tail.size()) return true;
    }
    return false;
  }

  // The last "。" (not the rest's first or last character) up to which a row matches the rest from
  // `start`, or -1. Starts only grow.
  qsizetype lastSentenceEnd(qsizetype start) {
    const qsizetype n = text_.size();
    qsizetype best = -1;
    if (start < n) {
      for (const QString& source : idx_.sentencesByFirst.value(text_[start])) {
        const qsizetype end = start + source.size() - 1;
        if (end <= n - 2 && end > best && QStringView(text_).mid(start, source.size()) == source) best = end;
      }
    }
    for (qsizetype p = 0; p < idx_.patterns.size(); ++p) {
      const qsizetype end = lastEnd_[p];
      if (end <= best || end < start + 1) continue;
      const qsizetype from = stretchesEnd(p, start);
      if (from >= 0 && from <= end + 1 - idx_.patterns[p].tail.size()) best = end;
    }
    return best;
  }

 private:
  struct Cursor {
    qsizetype from = -1;
    qsizetype found = -1;
  };

  bool endsAt(const QString& literal, qsizetype end) const {
    const qsizetype begin = end + 1 - literal.size();
    return begin >= 0 && QStringView(text_).mid(begin, literal.size()) == literal;
  }

  // Where the row's head and middle stretches end when the piece starts at `start` and each
  // middle stretch is taken at its first place; -1 when they do not all fit.
  qsizetype stretchesEnd(qsizetype p, qsizetype start) {
    const Pattern& pattern = idx_.patterns[p];
    if (!QStringView(text_).mid(start).startsWith(pattern.head)) return -1;
    qsizetype from = start + pattern.head.size();
    for (qsizetype m = 0; m < pattern.middles.size(); ++m) {
      const qsizetype at = nextAt(p, m, from);
      if (at < 0) return -1;
      from = at + pattern.middles[m].size();
    }
    return from;
  }

  // The first place of a middle stretch at or after `from`. The places asked for only grow, so a
  // found place is kept until the search passes it: each stretch is searched for once per line.
  qsizetype nextAt(qsizetype p, qsizetype m, qsizetype from) {
    Cursor& cursor = cursors_[p][m];
    if (cursor.from >= 0 && from >= cursor.from && (cursor.found < 0 || from <= cursor.found)) return cursor.found;
    cursor.from = from;
    cursor.found = text_.indexOf(idx_.patterns[p].middles[m], from);
    return cursor.found;
  }

  const QString& text_;
  const Index& idx_;
  QList<qsizetype> stops_;
  std::vector<std::vector<Cursor>> cursors_;
  std::vector<qsizetype> lastEnd_;
  std::vector<bool> endsWithTail_;
};

// Step by step the same as splitting off the rightmost leading sentence that a row explains and
// translating the rest again, for a line with neither a line feed nor " · ".
std::optional<QString> leadingSentences(const AppLocalizations& l10n, const QString& text, int depth) {
  // A leading sentence ends at a "。" that is neither the line's first character nor its last.
  if (const qsizetype stop = text.indexOf(kFullStop, 1); stop < 0 || stop > text.size() - 2) return std::nullopt;
  SentenceScan scan(text);
  QStringList firsts;
  QString rest;
  qsizetype start = 0;
  for (;;) {
    if (start > 0 && scan.restMayMatch(start)) {
      if (auto whole = full(l10n, text.mid(start), depth)) {
        rest = *whole;
        break;
      }
    }
    std::optional<QString> first;
    qsizetype end = scan.lastSentenceEnd(start);
    if (end >= 0) first = full(l10n, text.mid(start, end - start + 1), depth);
    // The expressions may still refuse a piece (their matching has limits): go on as the plain scan would.
    for (qsizetype pos = end - 1; !first && end >= 0 && pos >= start + 1; --pos) {
      if (text[pos] != kFullStop) continue;
      end = pos;
      first = full(l10n, text.mid(start, end - start + 1), depth);
    }
    if (!first) {
      rest = text.mid(start);
      break;
    }
    firsts << *first;
    start = end + 1;
  }
  if (firsts.isEmpty()) return std::nullopt;
  for (qsizetype i = firsts.size() - 1; i >= 0; --i) rest = joinSentences(l10n, firsts[i], rest);
  return rest;
}

std::optional<QString> localizePieces(const AppLocalizations& l10n, const QString& text, int depth) {
  if (auto whole = full(l10n, text, depth)) return whole;
  if (text.contains(u'\n')) return splitAndJoin(l10n, text, QStringLiteral("\n"), depth);
  if (text.contains(kPartSeparator)) return splitAndJoin(l10n, text, kPartSeparator, depth);
  return leadingSentences(l10n, text, depth);
}

// Per language: input text -> result. Used on the interface thread only.
QHash<QString, QHash<QString, QString>>& cache() {
  static QHash<QString, QHash<QString, QString>> instance;
  return instance;
}

}  // namespace

QString CoreTexts::localize(const AppLocalizations& l10n, const QString& text) {
  if (text.isEmpty()) return text;
  if (l10n.localeName() == u"zh") return text;
  QHash<QString, QString>& results = cache()[l10n.localeName()];
  if (auto it = results.constFind(text); it != results.cend()) return it.value();
  const QString result = localizePieces(l10n, text, 0).value_or(text);
  if (results.size() > kCacheBound) results.clear();
  results.insert(text, result);
  return result;
}

qsizetype CoreTexts::cachedCount(const QString& localeName) {
  return cache().value(localeName).size();
}

qsizetype CoreTexts::matchedLength() { return matchedCharacters; }

CoreTexts::IndexSize CoreTexts::indexSize() {
  return IndexSize{index().exact.size(), index().patterns.size()};
}

}  // namespace movaro::l10n
