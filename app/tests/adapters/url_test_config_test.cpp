/*
 * Covers the pure helpers that prepare URL-test input: picking the node tags of the proxy group,
 * cutting a configuration down to one node and its detour chain, and parsing the latency table the
 * engine reports. Each helper is fed well-formed, wrongly typed and non-JSON input, and malformed
 * input yields an empty result or nullopt rather than an exception.
 */
#include "platform/macos/url_test_config.h"

#include <gtest/gtest.h>

#include "printers.h"
#include "support/run_until_done.h"

namespace movaro {
namespace {

using namespace url_test_config;

QString t(const char* text) {
  return QString::fromUtf8(text);
}

TEST(UrlTestConfig, ProxyGroupTags) {
  struct Case {
    const char* config;
    QStringList tags;
  };
  // The default group is proxy, and DIRECT, REJECT and empty entries are dropped. A string
  // proxy_group selects another group, while a non-string one falls back to proxy. Groups or
  // outbounds of the wrong type, or nested inside outbounds, yield no tags.
  const std::vector<Case> cases = {
      {R"({"groups":[{"name":"proxy","outbounds":["A","DIRECT","B","REJECT",""]}]})", {t("A"), t("B")}},
      {R"({"proxy_group":"auto","groups":[{"name":"proxy","outbounds":["A"]},{"name":"auto","outbounds":["C"]}]})",
       {t("C")}},
      {R"({"proxy_group":7,"groups":[{"name":"proxy","outbounds":["A"]}]})", {t("A")}},
      {R"({"groups":[{"name":"proxy","outbounds":"A"}]})", {}},
      {R"({"groups":{"name":"proxy"}})", {}},
      {R"({"outbounds":[{"groups":[{"name":"proxy","outbounds":["X"]}]}]})", {}},
      {R"(["groups"])", {}},
      {"not json", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(proxyGroupTags(QByteArray(c.config)), c.tags) << c.config;
}

TEST(UrlTestConfig, SingleLineKeepsTheChainAndEverythingElseAsItCame) {
  // The outbounds mix name and tag keys, and include a detour cycle from A to B and back, a
  // duplicate A, a bare string and an empty name. The large integers and 1.0 check that numbers
  // are written back unchanged.
  const QString config = t(
      R"({"z":1.0,"big":18446744073709551615,"neg":-9007199254740993,"outbounds":[{"name":"A","detour":"B","n":1},)"
      R"({"tag":"B","detour":"A"},{"name":"C"},{"name":"A","dup":true},"text",{"name":"","x":1}],"a":{"k":[1,2.5]}})");
  // Cutting to A keeps both A entries and its detour B, and the cycle does not repeat them. It
  // drops C, the string and the empty-named entry, and keeps every other key in its order.
  EXPECT_EQ(
      singleLineUrlTestConfig(config, t("A")),
      t(R"({"z":1.0,"big":18446744073709551615,"neg":-9007199254740993,"outbounds":[{"name":"A","detour":"B","n":1},)"
        R"({"tag":"B","detour":"A"},{"name":"A","dup":true}],"a":{"k":[1,2.5]}})"));
  EXPECT_EQ(
      singleLineUrlTestConfig(config, t("C")),
      t(R"({"z":1.0,"big":18446744073709551615,"neg":-9007199254740993,"outbounds":[{"name":"C"}],"a":{"k":[1,2.5]}})"));
  // A detour to an absent node, an absent target, non-array outbounds or a non-object root each
  // give nullopt. An empty detour is not followed.
  EXPECT_EQ(singleLineUrlTestConfig(t(R"({"outbounds":[{"name":"A","detour":"gone"}]})"), t("A")),
            std::nullopt);
  EXPECT_EQ(singleLineUrlTestConfig(config, t("missing")), std::nullopt);
  EXPECT_EQ(singleLineUrlTestConfig(t(R"({"outbounds":{}})"), t("A")), std::nullopt);
  EXPECT_EQ(singleLineUrlTestConfig(t("[]"), t("A")), std::nullopt);
  EXPECT_EQ(singleLineUrlTestConfig(t(R"({"outbounds":[{"name":"A","detour":""}]})"), t("A")),
            t(R"({"outbounds":[{"name":"A","detour":""}]})"));
}

TEST(UrlTestConfig, LargeConfigurationsAreCutOffTheEventLoopAlike) {
  // The padding of 262144 characters makes the configuration large, and the async variant must
  // give the same result as the synchronous one.
  QString padding(262144, u'x');
  const QString config = t(R"({"pad":")") + padding + t(R"(","outbounds":[{"name":"A"},{"name":"B"}]})");
  const auto async = test_support::runUntilDone(singleLineUrlTestConfigAsync(config, t("B")));
  EXPECT_EQ(async, singleLineUrlTestConfig(config, t("B")));
  ASSERT_TRUE(async);
  EXPECT_TRUE(async->endsWith(t(R"("outbounds":[{"name":"B"}]})")));
}

TEST(UrlTestConfig, LatencyTableSkipsWhatDoesNotFit) {
  // Numbers round to the nearest integer (95.4 becomes 95, 95.5 becomes 96), numeric strings are
  // trimmed and parsed, and negatives are kept. Booleans, nulls, arrays, non-numeric text and
  // values beyond the int range (1e300, 3000000000, the 20-digit string) are skipped.
  EXPECT_EQ(decodeLatencyTable(t(R"({"a":80,"b":95.4,"c":"120","d":"x","e":1e300,"f":"99999999999999999999",)"
                                 R"("g":95.5,"h":true,"i":null,"j":[1],"k":" 7 ","l":-3,"m":3000000000})")),
            (QHash<QString, int>{
                {t("a"), 80}, {t("b"), 95}, {t("c"), 120}, {t("g"), 96}, {t("k"), 7}, {t("l"), -3}}));
  EXPECT_TRUE(decodeLatencyTable(std::nullopt).isEmpty());
  EXPECT_TRUE(decodeLatencyTable(QString()).isEmpty());
  EXPECT_TRUE(decodeLatencyTable(t("[1]")).isEmpty());
  EXPECT_TRUE(decodeLatencyTable(t("{")).isEmpty());
}

}  // namespace
}  // namespace movaro
