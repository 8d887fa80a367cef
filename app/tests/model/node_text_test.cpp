/*
 * Checks how facts hidden in node names are read. InformationalNameRule decides whether a name is
 * a "label: value" info line and splits it. NodeTextInfoParser turns values into byte counts,
 * expiry dates or a long-term marker, and collects the first readable fact of each kind from a
 * list of names. The NodeText types supply text forms and hashes, and kernelDisplayVersion reduces
 * a kernel version line to a short display string.
 */
#include "core/model/informational_name_rule.h"
#include "core/model/kernel_version.h"
#include "core/model/node_text.h"
#include "core/model/node_text_info_parser.h"

#include <limits>

#include <QSet>
#include <gtest/gtest.h>

namespace movaro {
namespace {

TEST(InformationalNameRule, SplitAndMatch) {
  struct Case {
    QString name;
    bool matches;
  };
  // A name matches only when it splits on a colon-like separator into a non-empty label and value,
  // and the label names a known info keyword: "官网" is not one, "Official Site" is.
  const QList<Case> cases = {
      {QStringLiteral("剩余流量：12 GB"), true},
      {QStringLiteral("  剩余流量 : 12 GB  "), true},
      {QStringLiteral("香港 01"), false},
      {QStringLiteral("官网：example"), false},
      {QStringLiteral("Official Site: x"), true},
      {QStringLiteral("剩余流量："), false},      // empty value
      {QStringLiteral("：剩余流量"), false},      // empty label
      {QStringLiteral("剩余流量﹕1G"), true},     // small form colon
      {QStringLiteral("剩余流量︓1G"), true},     // vertical form colon
      {QStringLiteral("剩余流量-1G"), false},     // no separator
      // 24 clusters of label still match; 25 do not.
      {QString(20, u'x') + QStringLiteral("剩余流量") + QStringLiteral(":1G"), true},
      {QString(21, u'x') + QStringLiteral("剩余流量") + QStringLiteral(":1G"), false},
      // A flag emoji is one cluster: 20 flags + keyword = 24 clusters.
      {QString(QStringLiteral("\U0001F1ED\U0001F1F0")).repeated(20) + QStringLiteral("剩余流量:1G"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(InformationalNameRule::matches(c.name), c.matches) << c.name.toStdString();

  // Both halves are trimmed, including the space before the full-width colon.
  const auto parts = InformationalNameRule::split(QStringLiteral(" 到期时间 ：2030-01-05 "));
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->label, QStringLiteral("到期时间"));
  EXPECT_EQ(parts->value, QStringLiteral("2030-01-05"));
  // The first separator wins: the value keeps the time's colon.
  const auto timed = InformationalNameRule::split(QStringLiteral("到期时间: 2030-01-05 12:00"));
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->value, QStringLiteral("2030-01-05 12:00"));
}

TEST(NodeTextInfoParser, ParseSizeIsExact) {
  struct Case {
    QString text;
    std::optional<std::int64_t> bytes;
  };
  // Sizes use binary units, accepted in either case and with or without B: 12.5 GB is 12.5 × 2^30
  // = 13421772800 bytes. A bare number is refused unless it is zero. A negative number with a unit
  // clamps to 0. Commas must group three digits, and full-width digits or unknown units fail.
  const QList<Case> cases = {
      {QStringLiteral("12.5 GB"), 13421772800LL},
      {QStringLiteral("1,024 KiB"), 1048576},
      {QStringLiteral("0.5K"), 512},
      {QStringLiteral("-3 GB"), 0},
      {QStringLiteral("500"), std::nullopt},
      {QStringLiteral("0"), 0},
      {QStringLiteral("0.000"), 0},
      {QStringLiteral("-5"), std::nullopt},
      {QStringLiteral("+1 b"), 1},
      {QStringLiteral("1.5 B"), 2},           // half rounds up
      {QStringLiteral("1.4999 B"), 1},
      {QStringLiteral(" 2 mib\n"), 2097152},
      {QStringLiteral("1 TB"), 1099511627776LL},
      {QStringLiteral("1 PB"), 1125899906842624LL},
      {QStringLiteral("8191.999 PB"), 9223370910954868965LL},
      {QStringLiteral("8191.99999999999999999999 PB"), std::nullopt},  // rounds up to 2^63
      {QStringLiteral("8192 PB"), std::nullopt},  // 2^63: past the range
      {QStringLiteral("8191.999999999999999 PB"), 9223372036854775807LL},  // a double would round to 2^63
      // Many fraction digits: no floating point rounding.
      {QStringLiteral("0.10000000000000000000000000000001 KB"), 102},
      {QStringLiteral("1.00048828125 KB"), 1025},
      {QStringLiteral("12,34 GB"), std::nullopt},  // malformed grouping
      {QStringLiteral("１２ GB"), std::nullopt},    // full-width digits
      {QStringLiteral("12 XB"), std::nullopt},
      {QStringLiteral("12 KBB"), std::nullopt},
      {QStringLiteral("未知"), std::nullopt},
  };
  // Fractions are computed exactly and rounded half up: 1.00048828125 KB is 1024.5 and becomes
  // 1025. Near the top, 8191.999999999999999 PB is 2^63 minus about 1.13 and rounds to the largest
  // int64. Adding more nines brings the value within half a byte of 2^63, so it is refused like
  // 8192 PB.
  for (const Case& c : cases) EXPECT_EQ(NodeTextInfoParser::parseSize(c.text), c.bytes) << c.text.toStdString();
}

TEST(NodeTextInfoParser, ParseExpire) {
  using E = std::optional<NodeTextExpire>;
  struct Case {
    QString text;
    E expire;
  };
  // Dates may use 年月日, dashes, slashes or dots, and any trailing time is dropped. The date must be
  // a real calendar day: February 30 fails, and February 29 of a leap year passes. Years 2000 and
  // 2100 are outside the accepted range. A long-term word must be the whole trimmed value, so
  // 永久有效期 is refused.
  const QList<Case> cases = {
      {QStringLiteral("2030年1月5日 12:00"), NodeTextExpireDate{2030, 1, 5}},
      {QStringLiteral("2030-01-05T08:30:00"), NodeTextExpireDate{2030, 1, 5}},
      {QStringLiteral("2030/1/5"), NodeTextExpireDate{2030, 1, 5}},
      {QStringLiteral("2030.12.31"), NodeTextExpireDate{2030, 12, 31}},
      {QStringLiteral("2100-01-01"), std::nullopt},
      {QStringLiteral("2000-12-31"), std::nullopt},
      {QStringLiteral("2025-02-30"), std::nullopt},
      {QStringLiteral("2028-02-29"), NodeTextExpireDate{2028, 2, 29}},
      {QStringLiteral("2030-13-01"), std::nullopt},
      {QStringLiteral("永久"), NodeTextExpireLongTerm{}},
      {QStringLiteral(" Lifetime "), NodeTextExpireLongTerm{}},
      {QStringLiteral("永久有效期"), std::nullopt},
      {QStringLiteral("２０３０-01-05"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(NodeTextInfoParser::parseExpire(c.text), c.expire) << c.text.toStdString();
}

TEST(NodeTextInfoParser, FirstReadableFactWins) {
  struct Case {
    QStringList names;
    std::optional<NodeTextInfo> info;
  };
  // Each field keeps the first value that parses and ignores later ones. The unreadable 未知 is
  // skipped, so 1 GB wins over 2 GB, and a rejected 2100 date lets the next expiry line supply the
  // long-term marker. Values that fit no field, such as a monthly reset day or a site name, add
  // nothing. When nothing is found the result is empty, not an all-empty NodeTextInfo.
  const QList<Case> cases = {
      {{QStringLiteral("香港 01")}, std::nullopt},
      {{QStringLiteral("剩余流量：未知"), QStringLiteral("剩余流量：1 GB"), QStringLiteral("剩余流量：2 GB")},
       NodeTextInfo{1073741824, std::nullopt, std::nullopt}},
      {{QStringLiteral("距离下次重置：12 天")}, NodeTextInfo{std::nullopt, std::nullopt, 12}},
      {{QStringLiteral("重置剩余：两周")}, std::nullopt},
      {{QStringLiteral("重置剩余：两周"), QStringLiteral("Reset in: 3 days")},
       NodeTextInfo{std::nullopt, std::nullopt, 3}},
      // A reset label that also names remaining traffic is a reset line only.
      {{QStringLiteral("距离下次重置剩余流量：1 GB")}, std::nullopt},
      {{QStringLiteral("到期时间：2030年1月5日 12:00"), QStringLiteral("到期时间：永久")},
       NodeTextInfo{std::nullopt, NodeTextExpireDate{2030, 1, 5}, std::nullopt}},
      {{QStringLiteral("到期时间：2100-01-01"), QStringLiteral("套餐到期：永久")},
       NodeTextInfo{std::nullopt, NodeTextExpireLongTerm{}, std::nullopt}},
      {{QStringLiteral("流量重置：每月1日"), QStringLiteral("官网：example")}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto info = NodeTextInfoParser::parse(c.names);
    // The toString form is printed only to make a failing case readable.
    EXPECT_EQ(info, c.info) << c.names.join(u'|').toStdString() << " -> "
                            << (info ? info->toString().toStdString() : "none");
  }
}

TEST(NodeText, TextFormsAndHashes) {
  const NodeTextExpire date = NodeTextExpireDate{2030, 1, 5};
  const NodeTextExpire longTerm = NodeTextExpireLongTerm{};
  EXPECT_EQ(toString(date), QStringLiteral("NodeTextExpireDate(2030-01-05)"));
  EXPECT_EQ(toString(longTerm), QStringLiteral("NodeTextExpireLongTerm()"));
  // The long-term marker's hash is pinned to a fixed constant, and equal dates built separately
  // hash alike.
  EXPECT_EQ(qHash(longTerm), 7u);
  EXPECT_EQ(qHash(NodeTextExpire(NodeTextExpireDate{2030, 1, 5})), qHash(date));
  EXPECT_NE(date, longTerm);
  const NodeTextInfo info{512, std::nullopt, 3};
  EXPECT_EQ(info.toString(), QStringLiteral("NodeTextInfo(remainingBytes: 512, expire: null, resetDays: 3)"));
  QSet<NodeTextInfo> set{info, NodeTextInfo{512, std::nullopt, 3}};
  // The two equal infos collapse into one set element, so equality and hash agree.
  EXPECT_EQ(set.size(), 1);
}

TEST(KernelDisplayVersion, VersionAndRevision) {
  struct Case {
    QString text;
    std::optional<QString> display;
  };
  // The result takes the first x.y.z version, dropping a leading v, and appends the first eight
  // characters of a lower-case hex revision: 3af09c1de77 becomes 3af09c1d. A revision with no
  // version is shown after 0.1.0. A version glued to a letter, one with four parts, or empty text
  // gives nothing.
  const QList<Case> cases = {
      {QStringLiteral("core 1.19.2-4-g3af09c1de77 (build 7)"), QStringLiteral("1.19.2 (3af09c1d)")},
      {QStringLiteral("movaro-core version v1.10.0"), QStringLiteral("1.10.0")},
      {QStringLiteral("commit deadbeefcafe"), QStringLiteral("0.1.0 (deadbeef)")},
      {QStringLiteral("1.2.3.4"), std::nullopt},            // not a three-part version; no revision
      {QStringLiteral("x1.2.3"), std::nullopt},
      {QStringLiteral("1.2.3 abcdef"), QStringLiteral("1.2.3")},  // six hex digits are too few
      {QStringLiteral("1.2.3 ABCDEF0"), QStringLiteral("1.2.3")}, // upper case is no revision
      {QString(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kernelDisplayVersion(c.text), c.display) << c.text.toStdString();
}

}  // namespace
}  // namespace movaro
