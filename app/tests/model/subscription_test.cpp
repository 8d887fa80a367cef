/*
 * Checks the subscription models. Merged and per-source node lists must pick a connection target
 * and skip informational names. Remaining traffic must saturate, copyWith must tell an omitted
 * field from one set to none, and only certain refresh intervals are allowed. NodeTagger must make
 * tags unique, and OutboundCatalog must parse outbound JSON into node entries.
 */
#include "core/model/node_tagger.h"
#include "core/model/outbound_catalog.h"
#include "core/model/subscription.h"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/model/failure.h"
#include "core/model/subscription_frequency.h"

namespace movaro {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// An empty name means the tag doubles as the display name.
NodeEntry node(const QString& tag, const QString& name = {}) { return NodeEntry{tag, name.isEmpty() ? tag : name, {}}; }

TEST(MergedNodes, ConnectionTarget) {
  const NodeEntry info = node(QStringLiteral("i"), QStringLiteral("剩余流量：1 GB"));
  const NodeEntry hk = node(QStringLiteral("hk"), QStringLiteral("香港 01"));
  const NodeEntry jp = node(QStringLiteral("jp"), QStringLiteral("日本 01"));
  const QString json = QStringLiteral("[]");
  struct Case {
    MergedNodes merged;
    std::optional<QString> wanted;
    std::optional<QString> target;
  };
  // The wanted tag is used only when it exists and names a real node; otherwise the first
  // connectable node is chosen. Nothing is returned when no node is connectable, or when the
  // outbounds text is absent even though nodes are listed.
  const QList<Case> cases = {
      {{{info, hk, jp}, json}, QStringLiteral("jp"), QStringLiteral("jp")},
      {{{info, hk, jp}, json}, QStringLiteral("i"), QStringLiteral("hk")},       // informational wanted
      {{{info, hk, jp}, json}, QStringLiteral("gone"), QStringLiteral("hk")},
      {{{info, hk, jp}, json}, std::nullopt, QStringLiteral("hk")},
      {{{info}, json}, std::nullopt, std::nullopt},
      {{{hk, jp}, std::nullopt}, QStringLiteral("jp"), std::nullopt},              // no outbounds text
      {{{}, json}, QStringLiteral("jp"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.merged.connectionTarget(c.wanted), c.target);

  SubscriptionsSnapshot snapshot;
  snapshot.merged = {{info, hk, jp}, json};
  snapshot.selectedTag = QStringLiteral("jp");
  snapshot.sources = {SubscriptionSource{.id = QStringLiteral("A"), .nodes = {info, hk}},
                      SubscriptionSource{.id = QStringLiteral("B"), .nodes = {jp}}};
  // The snapshot applies the same choice to its own selected tag.
  EXPECT_EQ(snapshot.connectionTarget(), QStringLiteral("jp"));
  // sourceOfTag finds the source whose node list holds the tag, here B for jp.
  EXPECT_EQ(snapshot.sourceOfTag(QStringLiteral("jp"))->id, QStringLiteral("B"));
  EXPECT_FALSE(snapshot.sourceOfTag(QStringLiteral("xx")));
  EXPECT_EQ(snapshot.sourceById(QStringLiteral("A"))->nodes.size(), 2);
  EXPECT_EQ(snapshot.merged.tags(), (QStringList{"i", "hk", "jp"}));
  // connectable drops informational names, while tags and containsTag still see them.
  EXPECT_EQ(snapshot.merged.connectable(), (QList<NodeEntry>{hk, jp}));
  EXPECT_EQ(snapshot.sources[0].connectable(), (QList<NodeEntry>{hk}));
  EXPECT_TRUE(snapshot.merged.containsTag(QStringLiteral("i")));
}

TEST(SubscriptionUserInfo, RemainingSaturates) {
  using I = std::optional<std::int64_t>;
  struct Case {
    I upload, download, total, remaining;
  };
  // Remaining is total minus (upload + download). One missing side counts as zero, but both
  // missing, or no total, gives no answer. Results clamp to the range 0 to int64 max: 60 + 60
  // against 100 gives 0, and usage of -10 against the maximum would overflow upward, so it stays
  // at the maximum. Otherwise negative usage adds to the total: 10 - (-5) = 15.
  const QList<Case> cases = {
      {std::nullopt, 30, 100, 70},
      {60, 60, 100, 0},
      {std::nullopt, std::nullopt, 100, std::nullopt},
      {10, 10, std::nullopt, std::nullopt},
      {kMax, kMax, kMax, 0},                      // used saturates at the maximum
      {-10, std::nullopt, kMax, kMax},            // subtraction overflows with negative usage
      {10, std::nullopt, std::numeric_limits<std::int64_t>::min(), 0},  // overflows the other way
      {-5, std::nullopt, 10, 15},
  };
  for (const Case& c : cases) {
    SubscriptionUserInfo info{c.upload, c.download, c.total, std::nullopt, false};
    EXPECT_EQ(info.remaining(), c.remaining);
  }
}

TEST(SubscriptionSource, CopyWithTellsNotGivenFromNone) {
  SubscriptionSource source{.id = QStringLiteral("ID"), .url = QStringLiteral("https://a.example/s")};
  source.customName = QStringLiteral("Mine");
  source.customNameSource = CustomNameSource::added;
  source.outboundsJson = QStringLiteral("[]");

  // An empty patch leaves every field as it was.
  EXPECT_EQ(source.copyWith({}), source);

  // Setting the name keeps the existing name source and all unrelated fields.
  const SubscriptionSource renamed = source.copyWith({.customName = QStringLiteral("Other")});
  EXPECT_EQ(renamed.customName, QStringLiteral("Other"));
  EXPECT_EQ(renamed.customNameSource, CustomNameSource::added);
  EXPECT_EQ(renamed.outboundsJson, QStringLiteral("[]"));

  // setToNone clears a field, unlike leaving it out, and clearing the name also drops its source.
  const SubscriptionSource cleared = source.copyWith({.customName = setToNone<QString>()});
  EXPECT_FALSE(cleared.customName);
  EXPECT_FALSE(cleared.customNameSource);  // the source does not outlive the name
  EXPECT_EQ(cleared.url, source.url);

  // A name source given without any name is not kept.
  const SubscriptionSource orphan =
      SubscriptionSource{.id = QStringLiteral("X")}.copyWith({.customNameSource = CustomNameSource::edited});
  EXPECT_FALSE(orphan.customNameSource);

  // Several fields can change in one call while the id stays.
  const SubscriptionSource changed =
      source.copyWith({.outboundsJson = setToNone<QString>(), .autoUpdate = false, .frequencyHours = 6});
  EXPECT_FALSE(changed.outboundsJson);
  EXPECT_FALSE(changed.autoUpdate);
  EXPECT_EQ(changed.frequencyHours, 6);
  EXPECT_EQ(changed.id, source.id);
}

TEST(SubscriptionSource, RefreshesEvery6To48HoursOnly) {
  struct Case {
    int hours;
    bool allowed;
  };
  // Only 6, 12, 24 and 48 hours pass; values between them, zero, negatives and longer periods
  // fail.
  for (const Case& c : {Case{6, true}, Case{12, true}, Case{24, true}, Case{48, true}, Case{0, false},
                        Case{-6, false}, Case{5, false}, Case{7, false}, Case{18, false}, Case{36, false},
                        Case{72, false}}) {
    EXPECT_EQ(isSubscriptionFrequencyHours(c.hours), c.allowed) << c.hours;
  }
  EXPECT_TRUE(isSubscriptionFrequencyHours(SubscriptionSource::kDefaultFrequencyHours));
}

TEST(SubscriptionSource, EqualityIsOrderSensitive) {
  SubscriptionSource a{.id = QStringLiteral("A"), .nodes = {node("x"), node("y")}};
  SubscriptionSource b{.id = QStringLiteral("A"), .nodes = {node("y"), node("x")}};
  EXPECT_NE(a, b);
  b.nodes = a.nodes;
  EXPECT_EQ(a, b);
  // A new source updates automatically, every 24 hours by default.
  EXPECT_TRUE(a.autoUpdate);
  EXPECT_EQ(a.frequencyHours, 24);
}

TEST(SubscriptionRecords, TextForms) {
  // Text forms show the type name and key fields; a missing remaining value prints as null.
  EXPECT_EQ(node("hk").toString(), QStringLiteral("NodeEntry(hk)"));
  EXPECT_EQ((CatalogEntry{3, QStringLiteral("A (2)")}).toString(), QStringLiteral("CatalogEntry(3, A (2))"));
  const SubscriptionStatusInfo status{1, 2, 3, std::nullopt, NodeTextExpireLongTerm{}, QStringLiteral("Plan")};
  EXPECT_EQ(status.toString(), QStringLiteral("SubscriptionStatusInfo(up: 1, down: 2, total: 3, remaining: null, "
                                              "expire: NodeTextExpireLongTerm(), remarks: Plan)"));
  EXPECT_EQ(toName(CustomNameSource::edited), QStringLiteral("edited"));
  EXPECT_EQ(customNameSourceFromName(QStringLiteral("added")), CustomNameSource::added);
  // Name parsing is case-sensitive.
  EXPECT_FALSE(customNameSourceFromName(QStringLiteral("Added")));
}

TEST(NodeTagger, AssignsUniqueTags) {
  struct Case {
    QStringList names;
    QSet<QString> reserving;
    QStringList tags;
  };
  // Repeats get " (n)" from 2 upward, skipping any tag already taken by an earlier name or by the
  // reserving set: with A (2) first, the third A becomes A (3). Names are trimmed, and blank names
  // become 线路. proxy and DIRECT are suffixed even on first use, while Direct is not.
  const QList<Case> cases = {
      {{"A", "A", "A"}, {}, {"A", "A (2)", "A (3)"}},
      {{"proxy", "DIRECT", "Direct"}, {}, {"proxy (2)", "DIRECT (2)", "Direct"}},
      {{"A (2)", "A", "A"}, {}, {"A (2)", "A", "A (3)"}},
      {{"", " \u3000 ", "线路"}, {}, {"线路", "线路 (2)", "线路 (3)"}},
      {{"B"}, {"B"}, {"B (2)"}},
      {{" A ", "A"}, {}, {"A", "A (2)"}},
      {{"B", "B"}, {"B (2)"}, {"B", "B (3)"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NodeTagger::assignTags(c.names, c.reserving), c.tags) << c.names.join(u'|').toStdString();
  }
}

TEST(OutboundCatalog, EntriesSkipNonNodes) {
  // The array mixes node outbounds with group and special types, a non-string type, and entries
  // missing a name or tag.
  const auto outbounds = OutboundCatalog::parseArray(QStringLiteral(R"([
    {"type": "vmess", "tag": "A"},
    {"type": " Selector\n", "tag": "select"},
    {"type": 5, "tag": "numeric"},
    {"type": "direct", "tag": "direct"},
    {"tag": "untyped"},
    {"type": "trojan", "name": "  ", "tag": "x"},
    {"type": "ss", "name": " A "},
    {"type": "ss"},
    {"type": "URLTest"}, {"type": "dns"}, {"type": "block"}
  ])"));
  // Each entry keeps the outbound's array index. Types are trimmed, so " Selector\n" is skipped
  // like the URLTest, direct, dns and block entries, while a non-string or missing type is kept. A
  // non-blank name wins over the tag, a blank name falls back to the tag, and with neither the
  // label is 线路. Labels then go through tagging, so " A " becomes A (2) after the first A.
  const QList<CatalogEntry> expected = {
      {0, "A"}, {2, "numeric"}, {4, "untyped"}, {5, "x"}, {6, "A (2)"}, {7, "线路"},
  };
  EXPECT_EQ(OutboundCatalog::entries(outbounds), expected);
}

TEST(OutboundCatalog, ParseArrayRefusesMalformedText) {
  struct Case {
    QString text;
    QString message;
  };
  // Each rejection uses the malformedOutbounds code and puts its reason after the fixed prefix. A
  // number too large for a double counts as a JSON parse failure.
  const QList<Case> cases = {
      {QStringLiteral("[{"), QStringLiteral("线路数据格式不对：JSON 解析失败：未能读取数据，因为它的格式不正确。")},
      {QStringLiteral(R"({"outbounds": []})"), QStringLiteral("线路数据格式不对：顶层不是数组")},
      {QStringLiteral(R"([{}, 1])"), QStringLiteral("线路数据格式不对：数组元素不都是 JSON 对象")},
      {QStringLiteral(R"([{"server_port":1e999}])"), QStringLiteral("线路数据格式不对：JSON 解析失败：未能读取数据，因为它的格式不正确。")},
  };
  for (const Case& c : cases) {
    try {
      OutboundCatalog::parseArray(c.text);
      // Reaching this line means the text was accepted, which fails the case.
      ADD_FAILURE() << "accepted " << c.text.toStdString();
    } catch (const KernelConfigException& e) {
      EXPECT_EQ(e.code(), FailureCode::malformedOutbounds);
      EXPECT_EQ(e.message(), c.message);
      EXPECT_FALSE(e.detail());
    }
  }
  // An empty array parses to no outbounds.
  EXPECT_TRUE(OutboundCatalog::parseArray(QStringLiteral("[]")).empty());
}

}  // namespace
}  // namespace movaro
