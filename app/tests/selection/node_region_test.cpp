/*
 * Exercises how node names map to regions and flags: the region table's 24 rows in order with
 * upper-case names, `DefaultRegionResolver`'s region code, country code, flag and flag-stripped
 * name, `regionOfNode`'s choice between tag and name, and `FlagAssets` lookups. `flag()` builds
 * flag emoji from letters so cases can put flags into names.
 */
#include "core/selection/node_region.h"

#include <gtest/gtest.h>

#include "core/model/subscription.h"
#include "core/selection/flag_assets.h"
#include "core/selection/region_table.h"
#include "test_printers.h"

namespace movaro {

// Lets gtest print a `NodeFlag` in failure messages, with "none" when there is no code.
void PrintTo(const NodeFlag& flag, std::ostream* os) {
  *os << "NodeFlag(" << (flag.code ? flag.code->toStdString() : "none") << ", " << flag.name.toStdString() << ")";
}

namespace {

// Each letter A–Z becomes a regional indicator at U+1F1E6 plus its offset from 'A': "US" gives
// U+1F1FA U+1F1F8.
QString flag(const char* letters) {
  QString out;
  for (const char* c = letters; *c; ++c) {
    const char32_t point = 0x1F1E6 + (*c - 'A');
    out += QString::fromUcs4(&point, 1);
  }
  return out;
}

// Row order decides ties: "印度尼西亚" also holds "印度", and ID in row 16 wins over IN in row 17.
TEST(RegionTableTest, HasTheTwentyFourRowsInOrder) {
  QStringList codes;
  for (const RegionEntry& entry : regionTable()) codes.append(entry.code);
  EXPECT_EQ(codes.join(u','), u"HK,TW,JP,SG,US,KR,GB,DE,FR,NL,RU,CA,AU,MO,TR,ID,IN,BR,AR,MY,TH,VN,PH,AE"_qs);
  // Names are matched against upper-cased text, so none may hold a lower-case letter.
  for (const RegionEntry& entry : regionTable()) {
    for (const QString& name : entry.names + entry.tokens) EXPECT_EQ(name, name.toUpper()) << name.toStdString();
  }
}

// Earlier rows win over position in the text, so "日本 via 香港" gives HK. Names match inside words
// ("Indiana" gives IN), but tokens need separators ("JP01" gives nothing, while "JP-01" and
// "usa|01" match). Lower case is upper-cased before matching, and a flag alone gives no region
// code.
TEST(NodeRegionTest, RegionCode) {
  const DefaultRegionResolver resolver;
  const struct {
    QString name;
    std::optional<QString> code;
  } cases[] = {
      {u"印度尼西亚 01"_qs, u"ID"_qs},  // row 16 before row 17
      {u"印度 01"_qs, u"IN"_qs},
      {u"香港 → 日本"_qs, u"HK"_qs},
      {u"日本 via 香港"_qs, u"HK"_qs},
      {u"新加坡-美国"_qs, u"SG"_qs},
      {u"Indiana 01"_qs, u"IN"_qs},  // names match inside words
      {u"美国 Indiana"_qs, u"US"_qs},
      {u"MACAU"_qs, u"MO"_qs},
      {u"JP01"_qs, std::nullopt},    // tokens do not
      {u"HKT"_qs, std::nullopt},
      {u"jp 01"_qs, u"JP"_qs},
      {u"[SG] 03"_qs, u"SG"_qs},
      {u"JP-01"_qs, u"JP"_qs},
      {u"UK-London"_qs, u"GB"_qs},
      {u"uk 01"_qs, u"GB"_qs},
      {u"Dubai"_qs, u"AE"_qs},
      {u"UAE"_qs, u"AE"_qs},
      {u"阿联酋"_qs, u"AE"_qs},
      {u"Los Angeles 02"_qs, u"US"_qs},
      {u"香港HK"_qs, u"HK"_qs},
      {u"東京"_qs, u"JP"_qs},
      {u"usa|01"_qs, u"US"_qs},
      {u"Ｕｓａ"_qs, std::nullopt},  // full-width letters are other letters
      {flag("US") + u" Node"_qs, std::nullopt},
      {u"Node 7"_qs, std::nullopt},
      {QString(), std::nullopt},
      {u"straße"_qs, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolver.regionCode(c.name), c.code) << c.name.toStdString();
}

// The country code is lower case, and a leading flag wins over the name. An unknown flag such as
// XK still gives a country but no flag image. With two flags the first counts and both leave the
// name, while a name without a flag stays as it is.
TEST(NodeRegionTest, CountryCodeAndFlag) {
  const DefaultRegionResolver resolver;
  const struct {
    QString name;
    std::optional<QString> country;
    NodeFlag nodeFlag;
  } cases[] = {
      {flag("US") + u" Node"_qs, u"us"_qs, {u"us"_qs, u"Node"_qs}},
      {flag("XK") + u" 香港"_qs, u"xk"_qs, {std::nullopt, u"香港"_qs}},  // an unknown flag wins, then no image
      {u"香港 01"_qs, u"hk"_qs, {u"hk"_qs, u"香港 01"_qs}},
      {u"uk 01"_qs, u"gb"_qs, {u"gb"_qs, u"uk 01"_qs}},
      {u"Node"_qs, std::nullopt, {std::nullopt, u"Node"_qs}},
      {flag("JP") + flag("US") + u"x"_qs, u"jp"_qs, {u"jp"_qs, u"x"_qs}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolver.countryCodeOf(c.name), c.country) << c.name.toStdString();
    EXPECT_EQ(resolver.flagOf(c.name), c.nodeFlag) << c.name.toStdString();
  }
}

// Whitespace runs, including tab, newline and no-break space, collapse to one space and are
// trimmed. A zero-width space is kept, and a flag between words leaves no gap. A name that is only
// a flag, or holds only a single indicator, is returned unchanged.
TEST(NodeRegionTest, NameWithoutFlag) {
  const QString hk = flag("HK");
  const struct {
    QString name;
    QString result;
  } cases[] = {
      {u"  "_qs + hk + u"  香港   01 "_qs, u"香港 01"_qs},
      {hk, hk},                                      // only a flag: unchanged
      {u" "_qs + hk + u" \u3000"_qs, u" "_qs + hk + u" \u3000"_qs},
      {u"香港"_qs + hk + u"01"_qs, u"香港01"_qs},
      {u"a\u200Bb  c"_qs, u"a\u200Bb c"_qs},        // a zero-width space stays
      {u"\t a \n b \u00A0"_qs, u"a b"_qs},
      {QString::fromUcs4(U"\U0001F1ED", 1) + u" x"_qs, QString::fromUcs4(U"\U0001F1ED", 1) + u" x"_qs},  // one indicator
      {QString(), QString()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultRegionResolver::nameWithoutFlag(c.name), c.result) << c.name.toStdString();
  }
}

// When nothing is removed the result shares the input's data, as the equal `constData()` pointers
// show, rather than being a copy.
TEST(NodeRegionTest, ANameWithNothingToTakeOutIsTheSameText) {
  for (const QString& name : {u"香港 01"_qs, u"node-1"_qs, u"a\u200Bb c"_qs}) {
    const QString result = DefaultRegionResolver::nameWithoutFlag(name);
    EXPECT_EQ(result, name);
    EXPECT_EQ(result.constData(), name.constData()) << "shares the name's text: " << name.toStdString();
  }
}

// The tag's region is used first, then the name's, and `std::nullopt` when neither names a region.
TEST(NodeRegionTest, RegionOfNodePrefersTheTag) {
  EXPECT_EQ(regionOfNode(NodeEntry{u"JP 01"_qs, u"香港 01"_qs, QString()}), u"JP"_qs);
  EXPECT_EQ(regionOfNode(NodeEntry{u"node-1"_qs, u"香港 01"_qs, QString()}), u"HK"_qs);
  EXPECT_EQ(regionOfNode(NodeEntry{u"node-1"_qs, u"node"_qs, QString()}), std::nullopt);
}

// Lookup ignores letter case, "uk" has no asset since the row is GB, and an empty or absent code
// is false. The 24 codes match the table's row count, and asset keys use the lower-case code.
TEST(FlagAssetsTest, Has) {
  EXPECT_TRUE(FlagAssets::has(u"GB"_qs));
  EXPECT_TRUE(FlagAssets::has(u"gb"_qs));
  EXPECT_TRUE(FlagAssets::has(u"Ae"_qs));
  EXPECT_FALSE(FlagAssets::has(u"uk"_qs));
  EXPECT_FALSE(FlagAssets::has(std::nullopt));
  EXPECT_FALSE(FlagAssets::has(QString()));
  EXPECT_EQ(FlagAssets::regionCodes().size(), 24);
  EXPECT_EQ(FlagAssets::assetKey(u"HK"_qs), u"assets/flags/hk.svg"_qs);
}

}  // namespace
}  // namespace movaro
