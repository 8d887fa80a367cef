#include "core/runtime/outbounds_fingerprint.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include "support/run_until_done.h"

namespace movaro {
namespace {

using test_support::runUntilDone;

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

QString sha256(const QString& value) {
  return QString::fromLatin1(QCryptographicHash::hash(value.toUtf8(), QCryptographicHash::Sha256).toHex());
}

TEST(OutboundsFingerprint, CanonicalFormDropsPlanLinesAndSortsKeys) {
  const QString list = text(
      R"([{"type":"vmess","tag":"HK","server":"hk.example.net"},)"
      R"({"type":"direct","name":"剩余流量：12.5 GB"},)"
      R"({"tag":"JP","type":"trojan","detour":{"b":1,"a":2}}])");
  EXPECT_EQ(canonicalOutbounds(list),
            text(R"([{"server":"hk.example.net","tag":"HK","type":"vmess"},{"detour":{"a":2,"b":1},"tag":"JP","type":"trojan"}])"));
}

TEST(OutboundsFingerprint, TextsThatAreNotListsOfObjectsStayAsTheyAre) {
  for (const char* value : {"not json", R"({"type":"vmess"})", R"([{"type":"vmess"}, 3])", "", "[1,", R"([{"type":"vmess","mtu":1e999}])"}) {
    EXPECT_EQ(canonicalOutbounds(text(value)), text(value)) << value;
    EXPECT_EQ(outboundsFingerprint(text(value)), sha256(text(value))) << value;
  }
}

TEST(OutboundsFingerprint, EqualListsGiveEqualPrints) {
  const QString a = text(R"([{"type":"vmess","tag":"HK","server_port":443}])");
  const QString b = text(R"([ {"server_port":443, "tag":"HK", "type":"vmess"}, {"name":"到期时间：2026-01-01","type":"direct"} ])");
  const QString c = text(R"([{"type":"vmess","tag":"HK","server_port":443.0}])");
  EXPECT_EQ(outboundsFingerprint(a), outboundsFingerprint(b));
  EXPECT_NE(outboundsFingerprint(a), outboundsFingerprint(c));
  EXPECT_EQ(outboundsFingerprint(a).size(), 64);
  EXPECT_EQ(outboundsFingerprint(a), sha256(canonicalOutbounds(a)));
}

TEST(OutboundsFingerprint, LargeTextsGiveTheSamePrintFromAWorker) {
  QString large = text("[");
  for (int i = 0; i < 4000; ++i) {
    if (i) large += u',';
    large += text(R"({"type":"vmess","tag":"node-)") + QString::number(i) +
             text(R"(","server":"s.example.net","server_port":443,"uuid":"00000000-0000-0000-0000-000000000000"})");
  }
  large += u']';
  ASSERT_GT(large.size(), 262144);
  EXPECT_EQ(runUntilDone(computeOutboundsFingerprint(large)), outboundsFingerprint(large));
  EXPECT_EQ(runUntilDone(computeOutboundsFingerprint(text("[]"))), outboundsFingerprint(text("[]")));
}

}  // namespace
}  // namespace movaro
