/*
 * Checks how an outbound list text becomes a stable SHA-256 fingerprint. canonicalOutbounds parses
 * a JSON array of objects, drops the elements whose string name the informational-name rule
 * matches, and re-encodes the rest with sorted keys; any other text passes through unchanged.
 * outboundsFingerprint is the hex hash of that form, and computeOutboundsFingerprint must give the
 * same result on large inputs. OutboundsFingerprintCache recomputes only when the text differs
 * from the last one it saw.
 */
#include "core/runtime/outbounds_fingerprint.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <nlohmann/json.hpp>

#include "core/model/informational_name_rule.h"
#include "core/storage/canonical_json.h"

#include "support/run_until_done.h"

namespace movaro {
namespace {

using test_support::runUntilDone;

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// Reference hash: UTF-8 bytes through SHA-256, hex encoded, 64 characters.
QString sha256(const QString& value) {
  return QString::fromLatin1(QCryptographicHash::hash(value.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Plan-line elements go, and keys are sorted at every depth, nested detour included: {"b":1,"a":2}
// becomes {"a":2,"b":1}.
TEST(OutboundsFingerprint, CanonicalFormDropsPlanLinesAndSortsKeys) {
  const QString list = text(
      R"([{"type":"vmess","tag":"HK","server":"hk.example.net"},)"
      R"({"type":"direct","name":"剩余流量：12.5 GB"},)"
      R"({"tag":"JP","type":"trojan","detour":{"b":1,"a":2}}])");
  EXPECT_EQ(canonicalOutbounds(list),
            text(R"([{"server":"hk.example.net","tag":"HK","type":"vmess"},{"detour":{"a":2,"b":1},"tag":"JP","type":"trojan"}])"));
}

TEST(OutboundsFingerprint, TextsThatAreNotListsOfObjectsStayAsTheyAre) {
  // Each case is either not valid JSON or not an array of objects: plain text, a lone object, an
  // array holding a number, the empty text, a truncated array, and a number too large for a
  // double. All come back verbatim and are hashed as they are.
  for (const char* value : {"not json", R"({"type":"vmess"})", R"([{"type":"vmess"}, 3])", "", "[1,", R"([{"type":"vmess","mtu":1e999}])"}) {
    EXPECT_EQ(canonicalOutbounds(text(value)), text(value)) << value;
    EXPECT_EQ(outboundsFingerprint(text(value)), sha256(text(value))) << value;
  }
}

TEST(OutboundsFingerprint, EqualListsGiveEqualPrints) {
  const QString a = text(R"([{"type":"vmess","tag":"HK","server_port":443}])");
  const QString b = text(R"([ {"server_port":443, "tag":"HK", "type":"vmess"}, {"name":"到期时间：2026-01-01","type":"direct"} ])");
  // 443.0 is kept apart from 443, so a number's written form takes part in the print.
  const QString c = text(R"([{"type":"vmess","tag":"HK","server_port":443.0}])");
  EXPECT_EQ(outboundsFingerprint(a), outboundsFingerprint(b));
  EXPECT_NE(outboundsFingerprint(a), outboundsFingerprint(c));
  EXPECT_EQ(outboundsFingerprint(a).size(), 64);
  EXPECT_EQ(outboundsFingerprint(a), sha256(canonicalOutbounds(a)));
}

TEST(OutboundsFingerprint, LargeTextsGiveTheSamePrintFromAWorker) {
  QString large = text("[");
  // Four thousand near-identical nodes push the text past the size asserted below, so the
  // large-input path is what gets compared.
  for (int i = 0; i < 4000; ++i) {
    if (i) large += u',';
    large += text(R"({"type":"vmess","tag":"node-)") + QString::number(i) +
             text(R"(","server":"s.example.net","server_port":443,"uuid":"00000000-0000-0000-0000-000000000000"})");
  }
  large += u']';
  ASSERT_GT(large.size(), 262144);
  EXPECT_EQ(runUntilDone(computeOutboundsFingerprint(large)), outboundsFingerprint(large));
  // An empty list through the same task gives the same print too.
  EXPECT_EQ(runUntilDone(computeOutboundsFingerprint(text("[]"))), outboundsFingerprint(text("[]")));
}

// The rule itself, on the parsed value: plan lines out, keys sorted.
QString parsedCanonicalForm(const QString& list) {
  // Reference rule built on nlohmann::json: parse, skip elements whose name is a string the rule
  // matches, and encode the rest canonically. A non-string name, like 3, is kept.
  nlohmann::json kept = nlohmann::json::array();
  for (const auto& element : nlohmann::json::parse(list.toStdString())) {
    const auto name = element.find("name");
    if (name != element.end() && name->is_string() &&
        InformationalNameRule::matches(QString::fromStdString(name->get<std::string>()))) {
      continue;
    }
    kept.push_back(element);
  }
  return canonicalJsonEncode(kept);
}

// Stored catalogues are canonical text already and are read without being parsed.
TEST(OutboundsFingerprint, StoredListsGiveThePrintOfTheirParsedValue) {
  const char* lists[] = {
      R"([{"name":"剩余流量：12.5 GB","type":"direct"},{"server":"hk.example.net","tag":"HK","type":"vmess"}])",
      R"([{"name":"到期时间：2026-01-01\n","type":"direct"},{"name":"套餐到期：\"长期有效\"","type":"direct"}])",
      R"([{"name":"Tokyo 01","tls":{"alpn":["h2"],"enabled":true},"type":"trojan"},{"name":3,"type":"vmess"}])",
      R"([{"detour":{"a":2,"b":1},"name":"剩余流量：1 GB","tag":"JP","type":"trojan"},{}])",
      "[]"};
  for (const char* list : lists) {
    // Each list is first checked to be its own canonical encoding, so it stands for a stored
    // catalogue.
    const QString stored = canonicalJsonEncode(nlohmann::json::parse(list));
    ASSERT_EQ(stored, text(list)) << list;
    EXPECT_EQ(canonicalOutbounds(stored), parsedCanonicalForm(stored)) << list;
    EXPECT_EQ(outboundsFingerprint(stored), sha256(parsedCanonicalForm(stored))) << list;
  }
  // The first list holds a plan line, so its canonical form must differ from the input. This rules
  // out a canonicalOutbounds that returns every stored text unchanged.
  EXPECT_NE(canonicalOutbounds(text(lists[0])), text(lists[0]));
  // Not every element an object: the text as it stands, whatever the elements before were.
  const QString mixed = text(R"([{"name":"剩余流量：1 GB","type":"direct"},[1]])");
  // The later element [1] is not an object, so the plan-line first element stays and the whole
  // text is returned as given.
  EXPECT_EQ(canonicalOutbounds(mixed), mixed);
  EXPECT_EQ(outboundsFingerprint(mixed), sha256(mixed));
}

TEST(OutboundsFingerprintCache, PrintsATextOnceAndAChangedTextAgain) {
  int computed = 0;
  // The counter records how often the injected compute function runs.
  OutboundsFingerprintCache cache([&computed](QString value) -> QCoro::Task<QString> {
    ++computed;
    co_return outboundsFingerprint(value);
  });
  const QString a = text(R"([{"tag":"HK","type":"vmess"}])");
  const QString b = text(R"([{"tag":"JP","type":"vmess"}])");
  EXPECT_EQ(runUntilDone(cache.fingerprint(a)), outboundsFingerprint(a));
  EXPECT_EQ(runUntilDone(cache.fingerprint(a)), outboundsFingerprint(a));
  // An equal text made apart from the first counts as the same catalogue.
  EXPECT_EQ(runUntilDone(cache.fingerprint(QString(a.data(), a.size()))), outboundsFingerprint(a));
  // Three requests for equal texts ran the computation once.
  EXPECT_EQ(computed, 1);
  EXPECT_EQ(runUntilDone(cache.fingerprint(b)), outboundsFingerprint(b));
  EXPECT_EQ(computed, 2);
  // Only the last text is kept.
  EXPECT_EQ(runUntilDone(cache.fingerprint(a)), outboundsFingerprint(a));
  // Going back to a after b recomputes, since b replaced a as the kept text.
  EXPECT_EQ(computed, 3);
}

}  // namespace
}  // namespace movaro
