/*
 * Checks the AppleText helpers. Trimming is compared against fixed whitespace and newline sets,
 * single code points are classified, and grapheme clusters are counted, cut and bounded. Line
 * splitting keeps empty pieces, and code-point predicates are tested. The grapheme checks run
 * twice over several texts so that clusters seen in one call cannot spill into the next.
 */
#include "core/model/apple_text.h"

#include <gtest/gtest.h>

namespace movaro {
namespace {

TEST(AppleText, TrimUsesTheFixedSets) {
  struct Case {
    QString input;
    QString bothTrimmed;
    QString blanksTrimmed;
  };
  // trimWhitespaces strips blanks such as space, U+3000, U+00A0 and U+200B but keeps newline-class
  // characters (\n, U+2028, U+0085), so "\nx " becomes "\nx"; trimWhitespacesAndNewlines strips
  // both kinds.
  const QList<Case> cases = {
      {QStringLiteral("\u200Bx\u200B"), QStringLiteral("x"), QStringLiteral("x")},
      {QStringLiteral("\nx "), QStringLiteral("x"), QStringLiteral("\nx")},
      {QStringLiteral("\u3000名\u00A0"), QStringLiteral("名"), QStringLiteral("名")},
      {QStringLiteral("\u2028x\u0085"), QStringLiteral("x"), QStringLiteral("\u2028x\u0085")},
      // U+180E and U+FEFF are white space to some libraries, not to these sets.
      {QStringLiteral("\uFEFFx\u180E"), QStringLiteral("\uFEFFx\u180E"), QStringLiteral("\uFEFFx\u180E")},
      {QString(), QString(), QString()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppleText::trimWhitespacesAndNewlines(c.input), c.bothTrimmed) << c.input.toStdString();
    EXPECT_EQ(AppleText::trimWhitespaces(c.input), c.blanksTrimmed) << c.input.toStdString();
  }
}

// The trim set and this predicate differ: trimWhitespaces strips U+200B (first case above), yet
// isCharacterWhitespace rejects it while isWhitespaceOrNewline accepts it.
TEST(AppleText, CharacterWhitespaceExcludesZeroWidthSpace) {
  EXPECT_FALSE(AppleText::isCharacterWhitespace(0x200B));
  EXPECT_TRUE(AppleText::isWhitespaceOrNewline(0x200B));
  EXPECT_TRUE(AppleText::isCharacterWhitespace(0x2028));
  EXPECT_TRUE(AppleText::isCharacterWhitespace(0x3000));
  EXPECT_FALSE(AppleText::isCharacterWhitespace(U'a'));
}

// The flag is two astral code points, four UTF-16 units, but one cluster; two flags plus two Han
// characters count as 4.
TEST(AppleText, GraphemeClustersFollowUax29) {
  const QString flag = QStringLiteral("\U0001F1ED\U0001F1F0");  // one regional-indicator pair
  const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
  const QString accented = QStringLiteral("e\u0301");
  EXPECT_EQ(AppleText::graphemeLength(flag), 1);
  EXPECT_EQ(AppleText::graphemeLength(flag + flag + QStringLiteral("香港")), 4);
  EXPECT_EQ(AppleText::graphemeLength(family), 1);
  EXPECT_EQ(AppleText::graphemeLength(accented), 1);
  EXPECT_EQ(AppleText::graphemeLength(QStringLiteral("\r\n")), 1);
  EXPECT_EQ(AppleText::graphemeLength(QString()), 0);

  // Prefix counts are in clusters, not UTF-16 units, and a count past the end returns the whole
  // text.
  EXPECT_EQ(AppleText::graphemePrefix(flag + QStringLiteral("ab"), 2), flag + QStringLiteral("a"));
  EXPECT_EQ(AppleText::graphemePrefix(accented + accented, 1), accented);
  EXPECT_EQ(AppleText::graphemePrefix(QStringLiteral("ab"), 5), QStringLiteral("ab"));
  EXPECT_EQ(AppleText::graphemePrefix(QString(), 3), QString());
}

// Calls on different texts, one after another, each see only their own text's clusters; a prefix
// is cut at the start of the cluster after the count.
TEST(AppleText, GraphemeCallsOnSuccessiveTextsAgree) {
  const QString flag = QStringLiteral("\U0001F1ED\U0001F1F0");
  const QString accented = QStringLiteral("e\u0301");
  const struct {
    QString text;
    QList<int> boundaries;
  } cases[] = {
      {flag + QStringLiteral("a") + accented + QStringLiteral("\r\n"), {0, 4, 5, 7, 9}},
      {QStringLiteral("x"), {0, 1}},
      {accented.repeated(3) + flag, {0, 2, 4, 6, 10}},
      {QString(), {0}},
      {QStringLiteral("ab") + flag + flag, {0, 1, 2, 6, 10}},
  };
  // The second round repeats every case after all the others, so state left over from an earlier
  // text would show up as a mismatch.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      const std::string name = c.text.toStdString();
      EXPECT_EQ(AppleText::graphemeBoundaries(c.text), c.boundaries) << name;
      // Boundaries are UTF-16 offsets including 0 and the length; for the first case, flag(4) a(1)
      // e+accent(2) \r\n(2) gives 0,4,5,7,9, so 4 clusters.
      const int clusters = static_cast<int>(c.boundaries.size()) - 1;
      EXPECT_EQ(AppleText::graphemeLength(c.text), clusters) << name;
      // The loop runs one past the cluster count to check that an oversized count returns the
      // whole text.
      for (int count = 0; count <= clusters + 1; ++count) {
        // Count 2 on the first case cuts at offset 5, giving the flag plus "a".
        const QString expected = count >= clusters ? c.text : c.text.left(c.boundaries[count]);
        EXPECT_EQ(AppleText::graphemePrefix(c.text, count), count == 0 ? QString() : expected) << name << " " << count;
      }
    }
  }
}

TEST(AppleText, SplitLinesKeepsEmptyPieces) {
  struct Case {
    QString input;
    QStringList pieces;
  };
  // \r\n is one break while \r and \n alone each break, so "\n\r" yields an empty middle piece; an
  // empty input gives one empty piece, and U+2028, U+0085, VT and FF also break.
  const QList<Case> cases = {
      {QStringLiteral("a\r\nb\rc"), {"a", "b", "c"}},
      {QString(), {""}},
      {QStringLiteral("a\n"), {"a", ""}},
      {QStringLiteral("\n\n"), {"", "", ""}},
      {QStringLiteral("a\u2028b\u0085c\u000Bd\u000Ce"), {"a", "b", "c", "d", "e"}},
      {QStringLiteral("a\n\rb"), {"a", "", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(AppleText::splitLines(c.input), c.pieces) << c.input.toStdString();
}

TEST(AppleText, CodePointPredicates) {
  EXPECT_TRUE(AppleText::containsWhere(QStringLiteral("a\U0001F600"), [](char32_t c) { return c == 0x1F600; }));
  EXPECT_FALSE(AppleText::containsWhere(QStringLiteral("abc"), [](char32_t c) { return c > 0x7F; }));
  EXPECT_TRUE(AppleText::hasControlOrFormatCharacter(QStringLiteral("a\u0007")));
  EXPECT_TRUE(AppleText::hasControlOrFormatCharacter(QStringLiteral("a\u200Eb")));        // Cf
  // U+E0001 is stored as a surrogate pair, so the check has to decode whole code points to see the
  // format character.
  EXPECT_TRUE(AppleText::hasControlOrFormatCharacter(QStringLiteral("\U000E0001")));      // Cf, astral
  EXPECT_FALSE(AppleText::hasControlOrFormatCharacter(QStringLiteral("香港 01")));
}

}  // namespace
}  // namespace movaro
