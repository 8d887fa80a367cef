/*
 * Tests PersistedStateCodec, which turns a PersistedState into an ordered JSON object and back,
 * and can also give the object's text directly. decodeOne wraps extra fields into one subscription
 * with a fixed url, and fullSource fills every subscription field with a value other than its
 * default. The tests pin the encoder's key order and the optional keys it leaves out. They also
 * pin how the decoder treats a value of the wrong type, range or form: it drops that value or
 * falls back to a default, and decoding goes on.
 */
#include "core/storage/persisted_state_codec.h"

#include <QRegularExpression>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/model/persisted_state.h"

namespace movaro {
namespace {

using Json = nlohmann::ordered_json;

// Json::parse throws on malformed text, so each caller must pass well-formed JSON; any tolerance
// being tested lies in decode.
PersistedState decodeText(const char* text) { return PersistedStateCodec::decode(Json::parse(text)); }

SubscriptionSource decodeOne(const std::string& fields) {
  const auto state = PersistedStateCodec::decode(Json::parse(R"({"subscriptions": [{"url": "https://a.example/s")" +
                                                             (fields.empty() ? "" : ", " + fields) + "}]}"));
  // EXPECT rather than ASSERT lets the test go on; QList::value(0) then yields a
  // default-constructed source if the subscription was dropped.
  EXPECT_EQ(state.subscriptions.size(), 1);
  return state.subscriptions.value(0);
}

// Both nodes carry non-ASCII text, and the second has an empty raw link so the encoder's omission
// of that key can be seen in WritesKeysInTheirOrder.
SubscriptionSource fullSource() {
  SubscriptionSource s;
  s.id = QStringLiteral("ID-1");
  s.url = QStringLiteral("https://a.example/sub");
  s.nodes = {NodeEntry{QStringLiteral("HK 01"), QStringLiteral("香港 01"), QStringLiteral("vmess://x")},
             NodeEntry{QStringLiteral("剩余流量：1 GB"), QStringLiteral("剩余流量：1 GB"), QString()}};
  s.outboundsJson = QStringLiteral("[{\"type\":\"vmess\"}]");
  // The fields are upload, download, total, expire and expireNever, as the encoded keys below
  // show; total sits at the int64 limit to test the widest value.
  s.userInfo = SubscriptionUserInfo{1, 2, std::numeric_limits<std::int64_t>::max(), std::nullopt, true};
  s.userInfoFetchedAt = Instant::fromMillisSinceEpoch(1700000000123);
  s.profile = SubscriptionProfile{QStringLiteral("Title"), 12};
  s.statusInfo = SubscriptionStatusInfo{std::nullopt, 5, 10, 3, NodeTextExpireDate{2026, 2, 28}, QStringLiteral("R")};
  s.customName = QStringLiteral("Mine");
  s.customNameSource = CustomNameSource::edited;
  s.lastRefreshedAt = Instant::fromMillisSinceEpoch(1);
  s.autoUpdate = false;
  s.frequencyHours = 48;
  return s;
}

// Equality is checked on the whole state, so any field the codec loses or alters on the way out
// and back fails here.
TEST(PersistedStateCodec, RoundTripsEveryField) {
  PersistedState state;
  SubscriptionSource second;
  second.id = QStringLiteral("ID-2");
  second.url = QStringLiteral("https://b.example/");
  second.statusInfo = SubscriptionStatusInfo{};
  // The second source takes the long-term branch of the expiry variant, while fullSource takes the
  // dated one.
  second.statusInfo->expire = NodeTextExpireLongTerm{};
  state.subscriptions = {fullSource(), second};
  state.selectedTag = QStringLiteral("HK 01");
  state.userRules = {UserRule{QStringLiteral("rule-1"), QStringLiteral("*.example.com"), UserRuleAction::direct}};
  // 2 differs from the value 1 that decode uses when the key is absent, so the key must really be
  // written.
  state.subscriptionFetchRevision = 2;
  EXPECT_EQ(PersistedStateCodec::decode(PersistedStateCodec::encode(state)), state);
}

// The store writes the text straight from the state: it must be the very text of the object.
TEST(PersistedStateCodec, TextIsTheObjectsText) {
  PersistedState full;
  SubscriptionSource odd = fullSource();
  // Quotes, backslashes, control characters, DEL, an emoji and a fullwidth character all need
  // escaping or multi-byte output that encodeText must do exactly as dump() does.
  odd.id = QString::fromUtf8("引\"号\\ \x01\x1f\t\n\r\b\f \x7f 😀 \xEF\xBD\x9E");
  odd.outboundsJson = QStringLiteral(R"([{"type":"vmess","tag":"a\"b","x":[1,2.5,null]}])");
  odd.userInfo = SubscriptionUserInfo{std::nullopt, -1, std::nullopt, Instant::fromMillisSinceEpoch(0), false};
  odd.profile = SubscriptionProfile{std::nullopt, 720};
  odd.statusInfo = SubscriptionStatusInfo{};
  odd.customName = std::nullopt;
  odd.customNameSource = CustomNameSource::added;
  SubscriptionSource bare;
  bare.id = QStringLiteral("ID-3");
  bare.url = QStringLiteral("https://c.example/");
  SubscriptionSource longTerm = bare;
  longTerm.statusInfo = SubscriptionStatusInfo{1, 2, 3, 4, NodeTextExpireLongTerm{}, QStringLiteral("R")};
  longTerm.customName = QStringLiteral("只有名字");
  full.subscriptions = {fullSource(), odd, bare, longTerm};
  full.selectedTag = QStringLiteral("HK 01");
  full.userRules = {UserRule{QStringLiteral("r1"), QStringLiteral("*.a.example"), UserRuleAction::direct},
                    UserRule{QStringLiteral("r2"), QString(), UserRuleAction::proxy}};
  // A negative revision checks that the signed value goes through unchanged.
  full.subscriptionFetchRevision = -7;
  PersistedState empty;
  PersistedState filledIn = full;
  filledIn.selectionFilledIn = true;
  // filledIn adds the selectedTagFilledIn key, which the other two states do not write, so all
  // three shapes of the top-level object are compared.
  for (const PersistedState& state : {empty, full, filledIn}) {
    EXPECT_EQ(PersistedStateCodec::encodeText(state), PersistedStateCodec::encode(state).dump());
  }
}

TEST(PersistedStateCodec, WritesKeysInTheirOrder) {
  PersistedState state;
  state.subscriptions = {fullSource()};
  const Json o = PersistedStateCodec::encode(state);
  // The first 40 characters show schemaVersion written first, at 1, then subscriptions, with id as
  // the first key of each source.
  EXPECT_EQ(o.dump().substr(0, 40), R"({"schemaVersion":1,"subscriptions":[{"id)");
  std::vector<std::string> keys;
  for (auto it = o["subscriptions"][0].begin(); it != o["subscriptions"][0].end(); ++it) keys.push_back(it.key());
  // The ordered_json object keeps insertion order, so this list is the order the encoder writes
  // the keys in.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "url", "nodes", "outboundsJson", "userInfo", "userInfoFetchedAt",
                                            "profile", "statusInfo", "customName", "customNameSource",
                                            "lastRefreshedAt", "autoUpdate", "frequencyHours"}));
  // The empty raw link is left out of the node object, not written as an empty string.
  EXPECT_EQ(o["subscriptions"][0]["nodes"][1].dump(), "{\"tag\":\"剩余流量：1 GB\",\"displayName\":\"剩余流量：1 GB\"}");
  // An absent expire is written as null, not left out, and the int64 limit is written as an
  // integer.
  EXPECT_EQ(o["subscriptions"][0]["userInfo"].dump(),
            R"({"upload":1,"download":2,"total":9223372036854775807,"expire":null,"expireNever":true})");
  // A dated expiry is written as a zero-padded YYYY-MM-DD string.
  EXPECT_EQ(o["subscriptions"][0]["statusInfo"]["expire"], "2026-02-28");
  // Instants are written as plain milliseconds since the epoch.
  EXPECT_EQ(o["subscriptions"][0]["userInfoFetchedAt"], 1700000000123);
}

// This test contrasts two treatments: statusInfo and customNameSource vanish when unset, while
// customName, userInfo and profile stay as explicit nulls.
TEST(PersistedStateCodec, LeavesOutOptionalKeys) {
  PersistedState state;
  SubscriptionSource s;
  s.id = QStringLiteral("X");
  s.url = QStringLiteral("https://a.example/");
  s.customNameSource = CustomNameSource::added;  // without a custom name it is not written
  state.subscriptions = {s};
  const Json o = PersistedStateCodec::encode(state)["subscriptions"][0];
  EXPECT_FALSE(o.contains("statusInfo"));
  EXPECT_FALSE(o.contains("customNameSource"));
  EXPECT_TRUE(o["customName"].is_null());
  EXPECT_TRUE(o["userInfo"].is_null());
  EXPECT_TRUE(o["profile"].is_null());
}

TEST(PersistedStateCodec, DropsUnusableSubscriptionsAndRules) {
  // Each entry below is malformed in one way: an empty or non-string url, a non-object, an empty
  // id, an empty rule id, a wrongly cased action, a non-string domain, and a non-string
  // selectedTag.
  const auto state = decodeText(R"({
    "schemaVersion": 7,
    "subscriptions": [{"url": ""}, {"url": 5}, 3, {"url": "https://ok.example/"}, {"id": "", "url": "https://x/"}],
    "userRules": [{"id": "a", "domain": "x.com", "action": "direct"}, {"id": "", "domain": "y", "action": "proxy"},
                  {"id": "b", "domain": "z", "action": "Proxy"}, {"id": "c", "domain": 1, "action": "proxy"}, "r"],
    "selectedTag": 4
  })");
  // Only the ok.example source and the one with the empty id survive, in their input order.
  ASSERT_EQ(state.subscriptions.size(), 2);
  EXPECT_EQ(state.subscriptions[0].url, QStringLiteral("https://ok.example/"));
  // An empty id is replaced by a fresh uppercase version-4 UUID rather than causing the source to
  // be dropped.
  static const QRegularExpression uuid(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$"));
  EXPECT_TRUE(uuid.match(state.subscriptions[1].id).hasMatch());
  // Only rule "a" survives: action names are matched with case intact, and each rule needs a
  // non-empty id and a string domain.
  ASSERT_EQ(state.userRules.size(), 1);
  EXPECT_EQ(state.userRules[0].action, UserRuleAction::direct);
  EXPECT_EQ(state.selectedTag, std::nullopt);
  // The stored version 7 is not carried into the state; the decoded state always holds the current
  // version 1.
  EXPECT_EQ(state.schemaVersion, 1);
  EXPECT_EQ(state.subscriptionFetchRevision, 1);
  EXPECT_EQ(PersistedStateCodec::decode(Json::parse(R"({"subscriptionFetchRevision": 2})")).subscriptionFetchRevision, 2);
  // A top-level value that is not an object decodes to an empty state with version 1 and revision
  // 1 instead of throwing.
  EXPECT_EQ(PersistedStateCodec::decode(Json::parse("[]")), (PersistedState{1, {}, {}, {}, 1}));
}

TEST(PersistedStateCodec, FrequencyOnlyFromTheAllowedIntegers) {
  // Only some integers are taken: 6, 12 and 48 are read as given, while 36, a numeric string, the
  // float 12.0 and null all fall back to 24.
  const std::pair<const char*, int> cases[] = {{"12", 12}, {"6", 6}, {"48", 48}, {"36", 24}, {"\"24\"", 24},
                                               {"12.0", 24}, {"null", 24}};
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(decodeOne(std::string("\"frequencyHours\": ") + text).frequencyHours, expected) << text;
  }
  // autoUpdate defaults to true and turns false only for a real JSON boolean; the string "false"
  // is ignored.
  EXPECT_TRUE(decodeOne("").autoUpdate);
  EXPECT_TRUE(decodeOne(R"("autoUpdate": "false")").autoUpdate);
  EXPECT_FALSE(decodeOne(R"("autoUpdate": false)").autoUpdate);
}

TEST(PersistedStateCodec, NodesAreAllOrNothing) {
  // A single bad entry, here one with an empty tag, discards the whole node list; a non-array or
  // null does too.
  EXPECT_TRUE(decodeOne(R"("nodes": [{"tag": "a", "displayName": "A"}, {"tag": "", "displayName": "B"}])").nodes.isEmpty());
  EXPECT_TRUE(decodeOne(R"("nodes": {"tag": "a"})").nodes.isEmpty());
  EXPECT_TRUE(decodeOne(R"("nodes": null)").nodes.isEmpty());
  // A non-string rawLink only empties that field, and an empty displayName is kept empty; neither
  // makes the list be dropped.
  const auto s = decodeOne(R"("nodes": [{"tag": "a", "displayName": "A", "rawLink": 1}, {"tag": "b", "displayName": ""}],
                              "outboundsJson": "[]")");
  EXPECT_EQ(s.nodes, (QList<NodeEntry>{{QStringLiteral("a"), QStringLiteral("A"), QString()},
                                       {QStringLiteral("b"), QString(), QString()}}));
  // outboundsJson is a string taken verbatim, not parsed.
  EXPECT_EQ(s.outboundsJson, QStringLiteral("[]"));
}

TEST(PersistedStateCodec, UserInfoTimesAndTotals) {
  // A total of 0 and an expire of -1 each read as absent. The fetch time is one millisecond past
  // the last accepted instant and is dropped, while lastRefreshedAt, one below it, is kept.
  const auto s = decodeOne(R"("userInfo": {"total": 0, "expire": -1, "expireNever": true},
                              "userInfoFetchedAt": 253402300800000, "lastRefreshedAt": 253402300799999)");
  ASSERT_TRUE(s.userInfo);
  EXPECT_EQ(s.userInfo->total, std::nullopt);
  EXPECT_EQ(s.userInfo->expire, std::nullopt);
  EXPECT_TRUE(s.userInfo->expireNever);
  EXPECT_EQ(s.userInfoFetchedAt, std::nullopt);
  EXPECT_EQ(s.lastRefreshedAt, Instant::fromMillisSinceEpoch(253402300799999));

  // The int64 limit is kept, while 1.0 is dropped because it is a float; an expire of 0 is a real
  // epoch instant.
  const auto withExpiry = decodeOne(R"("userInfo": {"upload": 9223372036854775807, "download": 1.0, "expire": 0, "expireNever": true})");
  EXPECT_EQ(withExpiry.userInfo->upload, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(withExpiry.userInfo->download, std::nullopt);
  EXPECT_EQ(withExpiry.userInfo->expire, Instant::fromMillisSinceEpoch(0));
  // Once an expire instant is present, expireNever reads as false even though the input said true.
  EXPECT_FALSE(withExpiry.userInfo->expireNever);
  // An empty object still yields userInfo with all fields absent, while a non-object yields none.
  EXPECT_TRUE(decodeOne(R"("userInfo": {})").userInfo.has_value());
  EXPECT_FALSE(decodeOne(R"("userInfo": [])").userInfo.has_value());
}

TEST(PersistedStateCodec, ProfileStatusAndCustomName) {
  // With an empty title and an out-of-range interval of 721 nothing usable is left, so the profile
  // is dropped.
  EXPECT_EQ(decodeOne(R"("profile": {"title": "", "updateIntervalHours": 721})").profile, std::nullopt);
  // An interval of 0 only clears the interval; the usable title keeps the profile.
  EXPECT_EQ(decodeOne(R"("profile": {"title": "T", "updateIntervalHours": 0})").profile,
            (SubscriptionProfile{QStringLiteral("T"), std::nullopt}));
  // An impossible day, or a month without zero padding, makes the whole statusInfo absent, not
  // just its expire.
  EXPECT_EQ(decodeOne(R"("statusInfo": {"expire": "2024-02-30"})").statusInfo, std::nullopt);
  EXPECT_EQ(decodeOne(R"("statusInfo": {"expire": "2024-2-03"})").statusInfo, std::nullopt);
  // 2024 is a leap year, so February 29 is accepted.
  EXPECT_EQ(decodeOne(R"("statusInfo": {"expire": "2024-02-29"})").statusInfo->expire,
            NodeTextExpire(NodeTextExpireDate{2024, 2, 29}));
  EXPECT_EQ(decodeOne(R"("statusInfo": {"expire": "never"})").statusInfo->expire, NodeTextExpire(NodeTextExpireLongTerm{}));
  // A negative remaining value is kept as given.
  EXPECT_EQ(decodeOne(R"("statusInfo": {"total": 0, "remaining": -5})").statusInfo->remaining, -5);
  // The whole text must be the day: a trailing line break or blank is not one.
  for (const char* day : {R"("2026-01-02\n")", R"("2026-01-02\r\n")", R"("2026-01-02 ")", R"("\n2026-01-02")"}) {
    EXPECT_EQ(decodeOne(std::string(R"("statusInfo": {"expire": )") + day + "}").statusInfo, std::nullopt) << day;
  }

  // A source without a custom name keeps no source tag, and the tag's spelling is matched with
  // case intact.
  EXPECT_EQ(decodeOne(R"("customNameSource": "added")").customNameSource, std::nullopt);
  EXPECT_EQ(decodeOne(R"("customName": "N", "customNameSource": "Added")").customNameSource, std::nullopt);
  EXPECT_EQ(decodeOne(R"("customName": "N", "customNameSource": "added")").customNameSource, CustomNameSource::added);
}

TEST(PersistedStateCodec, SchemaVersionOf) {
  // Only an integer is read: 3.0 falls back to 1, as does a missing key, while 0 is returned as it
  // is.
  EXPECT_EQ(PersistedStateCodec::schemaVersionOf(Json::parse(R"({"schemaVersion": 3})")), 3);
  EXPECT_EQ(PersistedStateCodec::schemaVersionOf(Json::parse(R"({"schemaVersion": 3.0})")), 1);
  EXPECT_EQ(PersistedStateCodec::schemaVersionOf(Json::parse(R"({"schemaVersion": 0})")), 0);
  EXPECT_EQ(PersistedStateCodec::schemaVersionOf(Json::parse(R"({})")), 1);
  // A number beyond int64 still reads as a version above 1, so a newer file is never taken as the
  // current version.
  EXPECT_GT(PersistedStateCodec::schemaVersionOf(Json::parse(R"({"schemaVersion": 18446744073709551615})")), 1);
}

}  // namespace
}  // namespace movaro

namespace movaro {
namespace {

// Whether the pick was filled in by the app travels with the state; a file written before it was
// kept, or with a value that is no boolean, reads as the user's own pick, and a file written later
// with keys unknown here still reads.
TEST(PersistedStateCodec, TellsAPickTheAppFilledInFromTheUsersOwn) {
  PersistedState filledIn;
  filledIn.selectedTag = QStringLiteral("HK 01");
  filledIn.selectionFilledIn = true;
  const Json encoded = PersistedStateCodec::encode(filledIn);
  // The flag is written as true next to the pick.
  EXPECT_EQ(encoded.value("selectedTagFilledIn", false), true);
  EXPECT_EQ(PersistedStateCodec::decode(encoded), filledIn);

  PersistedState chosen = filledIn;
  chosen.selectionFilledIn = false;
  // A false flag is left out of the file entirely, and a missing key decodes as false again.
  EXPECT_FALSE(PersistedStateCodec::encode(chosen).contains("selectedTagFilledIn"));
  EXPECT_EQ(PersistedStateCodec::decode(PersistedStateCodec::encode(chosen)), chosen);

  const struct {
    const char* text;
    std::optional<QString> pick;
    bool filledIn;
  } cases[] = {
      {R"({"selectedTag": "HK 01"})", QStringLiteral("HK 01"), false},
      {R"({"selectedTag": "HK 01", "selectedTagFilledIn": "yes"})", QStringLiteral("HK 01"), false},
      {R"({"selectedTag": null, "selectedTagFilledIn": true})", std::nullopt, false},
      {R"({"selectedTag": "HK 01", "selectedTagFilledIn": true, "selectedTagBy": {"later": 1}})",
       QStringLiteral("HK 01"), true},
  };
  for (const auto& c : cases) {
    const PersistedState decoded = PersistedStateCodec::decode(Json::parse(c.text));
    EXPECT_EQ(decoded.selectedTag, c.pick) << c.text;
    EXPECT_EQ(decoded.selectionFilledIn, c.filledIn) << c.text;
  }
}

}  // namespace
}  // namespace movaro
