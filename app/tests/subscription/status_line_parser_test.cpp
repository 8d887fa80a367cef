/*
 * Tests StatusLineParser, which reads a usage line and a remarks line from a subscription body
 * that also carries share links. fromBody needs share links in the body, either as plain text or
 * after Base64 decoding, and it only looks at the head of the body. parseLines splits at '\n',
 * "\r\n" and a lone '\r', and the first STATUS= and the first REMARKS= line win. A STATUS line is
 * read either in the traffic form (up, down, total and an expiry) or in the node-text form
 * (remaining traffic and a due day). kNow fixes the clock, so that expiry days are judged against
 * one fixed moment.
 */
#include "core/subscription/status_line_parser.h"

#include <gtest/gtest.h>

#include "test_printers.h"

namespace movaro {

// Lets gtest print a failing status through its own toString instead of as raw bytes.
void PrintTo(const SubscriptionStatusInfo& info, std::ostream* os) { *os << info.toString().toStdString(); }

namespace {

using Status = SubscriptionStatusInfo;
// "GB" in a status line counts 2^30 bytes, so "1.5GB" is expected as 1.5 × 1073741824 =
// 1610612736.
constexpr int64_t kGiB = 1024LL * 1024 * 1024;

// 2025-06-01T20:00:00Z: already 2025-06-02 in UTC+8.
const Instant kNow = *Instant::fromIsoString(u"2025-06-01T20:00:00Z");

const QString kLinks = u"vmess://eyJhZGQiOiIxLjIuMy40In0=\ntrojan://pw@h.example:443#JP\n"_qs;

// Wraps a calendar day in the NodeTextExpire variant, so table rows can spell a fixed expiry in
// one call.
NodeTextExpire day(int y, int m, int d) { return NodeTextExpireDate{y, m, d}; }

TEST(StatusLineParserTest, FromBody) {
  // Enough comment lines to push the STATUS line that follows past the head that fromBody scans.
  const QString padding = (u"# "_qs + QString(98, u'x') + u"\n"_qs).repeated(82);  // 8200 code units
  // URL-safe Base64 of the links plus a REMARKS line, so the remarks can only be found after the
  // body is decoded.
  const QString base64Body =
      QString::fromLatin1((kLinks + u"REMARKS=星际云\n"_qs).toUtf8().toBase64(QByteArray::Base64UrlEncoding));
  const struct {
    const char* name;
    QString body;
    std::optional<Status> status;
  } cases[] = {
      {"panel traffic form with a future day",
       u"STATUS=🚀↑:1.5GB,↓:2.5GB,TOT:100GB💡Expires:2099-12-31\n"_qs + kLinks,
       Status{qint64(1.5 * kGiB), qint64(2.5 * kGiB), 100 * kGiB, {}, day(2099, 12, 31), {}}},
      {"blanks between the parts, any case",
       kLinks + u"status= ↑ : 1 gb , ↓ : 0.5 Gb , tot : 10 GB expires : n/a"_qs,
       Status{1 * kGiB, kGiB / 2, 10 * kGiB, {}, NodeTextExpireLongTerm{}, {}}},
      {"expiry today in UTC+8 is dropped", kLinks + u"STATUS=↑:1GB,↓:1GB,TOT:2GB Expires: 2025-06-02"_qs,
       Status{kGiB, kGiB, 2 * kGiB, {}, {}, {}}},
      {"yesterday in UTC+8 is kept", kLinks + u"STATUS=↑:1GB,↓:1GB,TOT:2GB Expires: 2025-06-01"_qs,
       Status{kGiB, kGiB, 2 * kGiB, {}, day(2025, 6, 1), {}}},
      {"total below one byte", kLinks + u"STATUS=↑:1GB,↓:1GB,TOT:0GB"_qs, Status{kGiB, kGiB, {}, {}, {}, {}}},
      {"node text form", kLinks + u"STATUS=剩余流量：12.5 GB.♥.套餐到期：2030-01-05"_qs,
       Status{{}, {}, {}, 13421772800, day(2030, 1, 5), {}}},
      {"node text form today", kLinks + u"STATUS=套餐到期：2025-06-02"_qs, std::nullopt},
      {"remarks", kLinks + u"REMARKS=  My   Cloud.yaml "_qs, Status{{}, {}, {}, {}, {}, u"My Cloud"_qs}},
      {"generic remarks", kLinks + u"REMARKS=subscribe"_qs, std::nullopt},
      {"first line of each kind wins",
       kLinks + u"REMARKS=One\nSTATUS=剩余流量：1 GB\nREMARKS=Two\nSTATUS=剩余流量：2 GB"_qs,
       Status{{}, {}, {}, kGiB, {}, u"One"_qs}},
      {"a STATUS line without share links", u"STATUS=剩余流量：1 GB\nnothing else"_qs, std::nullopt},
      {"a STATUS line after the head", kLinks + padding + u"STATUS=剩余流量：1 GB"_qs, std::nullopt},
      {"base64 body with remarks", base64Body, Status{{}, {}, {}, {}, {}, u"星际云"_qs}},
      {"unreadable status", kLinks + u"STATUS=hello world"_qs, std::nullopt},
      {"empty", QString(), std::nullopt},
  };
  // An expiry that is dropped leaves its field empty, and a status with no usable field at all
  // becomes nullopt, as in "node text form today". In the node-text row, 12.5 GB is 12.5 × 2^30 =
  // 13421772800 bytes. "TOT:0GB" leaves total empty instead of storing 0. Remarks are trimmed,
  // have runs of blanks folded and lose a ".yaml" ending, while a generic word such as "subscribe"
  // is dropped.
  for (const auto& c : cases) EXPECT_EQ(StatusLineParser::fromBody(c.body, kNow), c.status) << c.name;
}

TEST(StatusLineParserTest, ParseLinesSplitsAtEveryLineBreakForm) {
  // Each line-break form ends a line, so "a", "REMARKS=Sky", "STATUS=…" and "b" are read as four
  // separate lines.
  const auto status = StatusLineParser::parseLines(u"a\rREMARKS=Sky\r\nSTATUS=剩余流量：2 GB\nb"_qs, kNow);
  EXPECT_EQ(status, (Status{{}, {}, {}, 2 * kGiB, {}, u"Sky"_qs}));
  // Lines shorter than 8 characters are skipped, so an empty STATUS= is nothing.
  EXPECT_EQ(StatusLineParser::parseLines(u"STATUS=\nREMARKS\n"_qs, kNow), std::nullopt);
}

}  // namespace
}  // namespace movaro
