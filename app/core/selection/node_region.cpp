/*
 * Finds a node's region from its name, by a flag emoji or by the region table, and splits a name
 * into a flag code and display text. regionCode matches the upper-cased name against the table in
 * table order, first by substring against each entry's names and then by whole tokens.
 * countryCodeOf prefers the letters of the first flag emoji over that match. Text is walked by
 * grapheme clusters, so a flag or a combined character is never split.
 */
#include "core/selection/node_region.h"

#include <QSet>
#include <QStringList>
#include <unicode/uchar.h>

#include "core/model/apple_text.h"
#include "core/model/hashing.h"
#include "core/model/subscription.h"
#include "core/selection/flag_assets.h"
#include "core/selection/region_table.h"

namespace movaro {

namespace {

constexpr char32_t kRegionalIndicatorA = 0x1F1E6;
constexpr char32_t kRegionalIndicatorZ = 0x1F1FF;

bool isRegionalIndicator(char32_t c) { return c >= kRegionalIndicatorA && c <= kRegionalIndicatorZ; }

QStringList clustersOf(const QString& text) {
  const QList<int> bounds = AppleText::graphemeBoundaries(text);
  QStringList clusters;
  for (qsizetype i = 0; i + 1 < bounds.size(); ++i) clusters.append(text.mid(bounds[i], bounds[i + 1] - bounds[i]));
  return clusters;
}

// The flag letters of a cluster made of exactly two regional indicators.
std::optional<QString> flagLetters(const QString& cluster) {
  const QList<uint> points = cluster.toUcs4();
  if (points.size() != 2 || !isRegionalIndicator(points[0]) || !isRegionalIndicator(points[1])) {
    return std::nullopt;
  }
  // Each regional indicator maps to a letter by its offset from A: U+1F1EF and U+1F1F5 give
  // offsets 9 and 15, which is "jp".
  return QString(QChar(u'a' + (points[0] - kRegionalIndicatorA))) + QChar(u'a' + (points[1] - kRegionalIndicatorA));
}

char32_t firstCodePoint(const QString& cluster) {
  // An empty cluster gives 0, which is neither a token character nor whitespace.
  if (cluster.isEmpty()) return 0;
  // A surrogate pair is combined so that emoji and other characters beyond the BMP are classified
  // by their real code point.
  if (cluster.size() >= 2 && cluster[0].isHighSurrogate() && cluster[1].isLowSurrogate()) {
    return QChar::surrogateToUcs4(cluster[0], cluster[1]);
  }
  return cluster[0].unicode();
}

bool isTokenCharacter(char32_t c) {
  // Letters, including CJK ideographs, and digits of any kind join a token; punctuation, spaces
  // and emoji end it.
  if (u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(UChar32(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

QSet<QString> tokensOf(const QString& upper) {
  QSet<QString> tokens;
  QString current;
  for (const QString& cluster : clustersOf(upper)) {
    // A token is a maximal run of such clusters: "HK-01 PREMIUM" gives HK, 01 and PREMIUM.
    if (isTokenCharacter(firstCodePoint(cluster))) {
      current += cluster;
    } else if (!current.isEmpty()) {
      tokens.insert(current);
      current.clear();
    }
  }
  if (!current.isEmpty()) tokens.insert(current);
  return tokens;
}

}  // namespace

std::size_t qHash(const NodeFlag& flag, std::size_t seed) noexcept {
  return hashing::combine(seed, flag.code, flag.name);
}

std::optional<QString> DefaultRegionResolver::regionCode(const QString& name) const {
  const QString upper = name.toUpper();
  for (const RegionEntry& entry : regionTable()) {
    for (const QString& place : entry.names) {
      // The substring pass comes first and returns the first table entry that has a matching name.
      if (upper.contains(place)) return entry.code;
    }
  }
  const QSet<QString> tokens = tokensOf(upper);
  // Tokens are tried only after no name matched anywhere in the table.
  if (tokens.isEmpty()) return std::nullopt;
  for (const RegionEntry& entry : regionTable()) {
    for (const QString& token : entry.tokens) {
      if (tokens.contains(token)) return entry.code;
    }
  }
  return std::nullopt;
}

std::optional<QString> DefaultRegionResolver::countryCodeOf(const QString& name) const {
  for (const QString& cluster : clustersOf(name)) {
    if (auto letters = flagLetters(cluster)) return letters;
  }
  if (auto code = regionCode(name)) return code->toLower();
  return std::nullopt;
}

NodeFlag DefaultRegionResolver::flagOf(const QString& name) const {
  std::optional<QString> code = countryCodeOf(name);
  // A code without a flag image is dropped, so a set code always has an asset.
  if (!FlagAssets::has(code)) code.reset();
  return NodeFlag{code, nameWithoutFlag(name)};
}

QString DefaultRegionResolver::nameWithoutFlag(const QString& name) {
  QStringList words;
  QString current;
  for (const QString& cluster : clustersOf(name)) {
    if (flagLetters(cluster)) continue;
    // Runs of whitespace collapse to single spaces, and leading and trailing space is dropped: a
    // flag followed by two spaces and "Tokyo 01 " gives "Tokyo 01".
    if (AppleText::isCharacterWhitespace(firstCodePoint(cluster))) {
      if (!current.isEmpty()) words.append(current);
      current.clear();
      continue;
    }
    current += cluster;
  }
  if (!current.isEmpty()) words.append(current);
  const QString joined = words.join(u' ');
  // The name itself when nothing was taken out: thousands of node names stay one text each.
  return joined.isEmpty() || joined == name ? name : joined;
}

std::optional<QString> regionOfNode(const NodeEntry& node) {
  const DefaultRegionResolver resolver;
  // The tag is tried before the display name, and the first one that yields a region decides.
  if (auto code = resolver.regionCode(node.tag)) return code;
  return resolver.regionCode(node.displayName);
}

}  // namespace movaro
