#include "l10n/core_texts.h"

#include "l10n/core_text_entry.h"
#include "l10n/generated/app_localizations.h"

#include <QRegularExpression>

#include <algorithm>
#include <optional>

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
};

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

  Index() {
    for (const CoreTextEntry& row : coreTextEntries()) {
      const QStringList names = row.placeholders();
      if (names.isEmpty()) {
        if (!exact.contains(row.source)) exact.insert(row.source, &row);
        continue;
      }
      qsizetype marks = 0;
      for (const QString& n : names) marks += n.size() + 2;
      patterns.append(Pattern{&row, compile(row), names, row.source.size() - marks});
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

std::optional<Match> match(const QString& text) {
  const Index& idx = index();
  if (auto it = idx.exact.constFind(text); it != idx.exact.cend()) return Match{it.value(), {}};
  for (const Pattern& p : idx.patterns) {
    const auto m = p.expression.match(text);
    if (!m.hasMatch()) continue;
    Match found{p.row, {}};
    for (qsizetype i = 0; i < p.names.size(); ++i) found.values.insert(p.names[i], m.captured(i + 1));
    return found;
  }
  return std::nullopt;
}

std::optional<QString> localizePieces(const AppLocalizations& l10n, const QString& text);

std::optional<QString> full(const AppLocalizations& l10n, const QString& text) {
  auto found = match(text);
  if (!found) return std::nullopt;
  for (auto it = found->values.begin(); it != found->values.end(); ++it)
    if (isRecursive(it.key()))
      if (auto translated = localizePieces(l10n, it.value())) it.value() = *translated;
  return found->row->translate(l10n, found->values);
}

std::optional<QString> splitAndJoin(const AppLocalizations& l10n, const QString& text,
                                    const QString& separator) {
  const QStringList pieces = text.split(separator);
  QStringList out;
  out.reserve(pieces.size());
  bool changed = false;
  for (const QString& piece : pieces) {
    const QString translated = localizePieces(l10n, piece).value_or(piece);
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

std::optional<QString> localizePieces(const AppLocalizations& l10n, const QString& text) {
  if (auto whole = full(l10n, text)) return whole;
  if (text.contains(u'\n')) return splitAndJoin(l10n, text, QStringLiteral("\n"));
  if (text.contains(kPartSeparator)) return splitAndJoin(l10n, text, kPartSeparator);
  for (qsizetype pos = text.size() - 2; pos >= 1; --pos) {
    if (text[pos] != u'\u3002') continue;
    if (auto first = full(l10n, text.left(pos + 1))) {
      const QString rest = text.mid(pos + 1);
      return joinSentences(l10n, *first, localizePieces(l10n, rest).value_or(rest));
    }
  }
  return std::nullopt;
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
  const QString result = localizePieces(l10n, text).value_or(text);
  if (results.size() > kCacheBound) results.clear();
  results.insert(text, result);
  return result;
}

qsizetype CoreTexts::cachedCount(const QString& localeName) {
  return cache().value(localeName).size();
}

CoreTexts::IndexSize CoreTexts::indexSize() {
  return IndexSize{index().exact.size(), index().patterns.size()};
}

}  // namespace movaro::l10n
