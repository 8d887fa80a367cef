/*
 * Tests the rules behind the connection check rows: building a row from its code and placeholders,
 * mapping a connection snapshot to a check phase and last failure, and choosing the local network,
 * subscription, line, proxy and preflight rows from probe results and facts. The rules are static
 * functions on ConnectionCheckRules that take plain values, so most tests are tables of cases
 * compared by row code and wording. Rules that depend on dates take an Instant and a
 * SystemLocalCalendar over a FakeScheduler whose time zone the test sets, so dates and day counts
 * do not depend on the machine's own zone.
 */
#include <gtest/gtest.h>

#include <QTimeZone>

#include <nlohmann/json.hpp>

#include "core/async/fake_scheduler.h"
#include "core/model/user_messages.h"
#include "core/runtime/connection_check_rules.h"
#include "core/runtime/local_calendar.h"

namespace movaro {
namespace {

using Rules = ConnectionCheckRules;
// One gibibyte in bytes, 2^30; plan sizes below are built from it.
constexpr std::int64_t kGiB = 1073741824;

// The parse result is dereferenced without a check, so every literal passed in must be a valid ISO
// instant.
Instant utc(const char* iso) { return *Instant::fromIsoString(QString::fromLatin1(iso)); }
QString q(const char* utf8) { return QString::fromUtf8(utf8); }

TEST(CheckRow, FillsPlaceholdersAndTakesGivenTexts) {
  // row fills the {placeholders} of the code's detail templates from the arguments; for line.ok
  // the compact detail keeps only the ms part, the state is passed and there is no advice.
  CheckRow row = Rules::row(QStringLiteral("line.ok"), std::nullopt, {{"name", q("香港 01")}, {"ms", "85"}});
  EXPECT_EQ(row.detail, q("香港 01 · 85 ms"));
  EXPECT_EQ(row.compactDetail, q("85 ms"));
  EXPECT_EQ(row.state, CheckRowState::passed);
  EXPECT_EQ(row.code, QStringLiteral("line.ok"));
  EXPECT_FALSE(row.advice);

  // A missing argument leaves its placeholder; given texts are taken unchanged.
  row = Rules::row(QStringLiteral("line.downAltOk"), std::nullopt, {{"name", "A"}});
  EXPECT_EQ(row.advice, q("当前线路连不上，换条线路试试，比如「{alt}」。"));
  EXPECT_EQ(row.priority, 40);
  // The second argument is the advice and the fourth the detail; given texts are taken as they
  // are, so their {gb} stays unfilled even though gb is supplied.
  row = Rules::row(QStringLiteral("sub.low"), QStringLiteral("{gb} as given"), {{"gb", "1"}}, QStringLiteral("{gb}"));
  EXPECT_EQ(row.advice, QStringLiteral("{gb} as given"));
  EXPECT_EQ(row.detail, QStringLiteral("{gb}"));

  // Some codes take their advice from elsewhere: pre.vpnDenied from the default sentence for
  // vpnPermissionDenied, pre.helperMissing from the Windows text table.
  EXPECT_EQ(Rules::row(QStringLiteral("pre.vpnDenied")).advice,
            DefaultUserFacingMessages::defaultSentence(FailureCode::vpnPermissionDenied));
  EXPECT_EQ(Rules::row(QStringLiteral("pre.helperMissing")).advice, Rules::windowsText(QStringLiteral("helper_not_installed")));

  // An unknown code throws CheckCodeError naming the argument and its value, while windowsText
  // with an unknown key throws std::out_of_range.
  try {
    Rules::row(QStringLiteral("net.unknown"));
    FAIL() << "an unknown code must throw";
  } catch (const CheckCodeError& e) {
    EXPECT_EQ(e.name(), QStringLiteral("code"));
    EXPECT_EQ(e.value(), QStringLiteral("net.unknown"));
    EXPECT_NE(QString::fromStdString(e.what()).indexOf(q("没有这个连接检查码")), -1);
  }
  EXPECT_THROW(Rules::windowsText(QStringLiteral("nope")), std::out_of_range);
}

// checkPhaseOf follows the layer phase, except that a pending reconnect wait turns connecting into
// failed and, in off, a non-empty note or a failure means failed; a note that is an empty QString
// counts like no note. lastFailureOf returns the failure's code, or tunnelDroppedBySystem when
// only a note explains the stop.
TEST(CheckPhaseRules, PhaseLastFailureAndSlot) {
  struct Case {
    ConnectionLayerPhase phase;
    std::optional<MovaroFailure> failure;
    std::optional<QString> note;
    bool reconnectWait;
    CheckPhase checkPhase;
    std::optional<FailureCode> last;
  };
  const MovaroFailure crash(FailureCode::coreCrashed);
  const Case cases[] = {
      {ConnectionLayerPhase::on, std::nullopt, std::nullopt, false, CheckPhase::connected, std::nullopt},
      {ConnectionLayerPhase::disconnecting, crash, std::nullopt, false, CheckPhase::disconnecting, FailureCode::coreCrashed},
      {ConnectionLayerPhase::connecting, std::nullopt, std::nullopt, false, CheckPhase::connecting, std::nullopt},
      {ConnectionLayerPhase::connecting, std::nullopt, std::nullopt, true, CheckPhase::failed, std::nullopt},
      {ConnectionLayerPhase::off, std::nullopt, std::nullopt, false, CheckPhase::disconnected, std::nullopt},
      {ConnectionLayerPhase::off, std::nullopt, QString(), false, CheckPhase::disconnected, std::nullopt},
      {ConnectionLayerPhase::off, std::nullopt, q("系统断开了连接"), false, CheckPhase::failed, FailureCode::tunnelDroppedBySystem},
      {ConnectionLayerPhase::off, crash, q("note"), false, CheckPhase::failed, FailureCode::coreCrashed},
  };
  for (const Case& c : cases) {
    ConnectionSnapshot snapshot;
    snapshot.phase = c.phase;
    snapshot.failure = c.failure;
    snapshot.note = c.note;
    if (c.reconnectWait) snapshot.reconnectWait = ReconnectWait{1, utc("2025-01-01T00:00:05Z")};
    EXPECT_EQ(Rules::checkPhaseOf(snapshot), c.checkPhase) << toName(c.phase).toStdString();
    EXPECT_EQ(Rules::lastFailureOf(snapshot), c.last) << toName(c.phase).toStdString();
  }

  // failureSlot names the row that explains a failure code; codes no row explains, such as
  // cancelled, give nullopt.
  const std::pair<FailureCode, std::optional<CheckSlot>> slotCases[] = {
      {FailureCode::noNetwork, CheckSlot::localNetwork},        {FailureCode::planExhausted, CheckSlot::subscriptions},
      {FailureCode::noNodes, CheckSlot::subscriptions},         {FailureCode::nodeNotInSubscription, CheckSlot::currentNode},
      {FailureCode::vpnRevoked, CheckSlot::proxy},              {FailureCode::coreRefused, CheckSlot::proxy},
      {FailureCode::platformCallFailed, CheckSlot::proxy},      {FailureCode::fetchTimedOut, std::nullopt},
      {FailureCode::switchNodeFailed, std::nullopt},            {FailureCode::cancelled, std::nullopt},
  };
  for (const auto& entry : slotCases) {
    EXPECT_EQ(Rules::failureSlot(entry.first), entry.second) << toName(entry.first).toStdString();
  }
}

// Builds a probe result for the table below; dns defaults to ok and the platform's captive portal
// flag to unknown.
PhysicalProbeResult probe(std::variant<CaptiveHttpReply, CaptiveHttpFailure> http, std::optional<ProbeStep> tcp,
                          ProbeStep dns = ProbeStep::ok, std::optional<bool> portal = std::nullopt) {
  PhysicalProbeResult r;
  r.dns = dns;
  r.http = http;
  r.tcp = tcp;
  r.captivePortal = portal;
  return r;
}

// Read off the rows: no network wins over any probe, and no probe gives inferred; denied counts on
// Android and fake but never on macOS; a redirect to the captive page's own host is okIpOnly,
// while other redirects, one without a location, a 200 with the wrong body, 511 or the platform's
// portal flag give portal; the expected reply is ok even with dns failed; a 4xx gives blocked;
// after a timed-out fetch, failed dns gives dns, no tcp answer gives inferred and a tcp timeout
// gives noInternet.
TEST(LocalNetworkRow, ChoosesByProbeAndNetwork) {
  const CaptiveHttpReply success{200, std::nullopt, true};
  const CaptiveHttpReply ownRedirect{302, QStringLiteral("http://CAPTIVE.apple.com/other"), false};
  const CaptiveHttpReply foreignRedirect{302, QStringLiteral("http://login.hotel.test/"), false};
  const CaptiveHttpFailure denied{ProbeFailure::denied};
  const CaptiveHttpFailure timedOut{ProbeFailure::timedOut};
  struct Case {
    const char* name;
    PlatformKind kind;
    std::optional<PhysicalProbeResult> result;
    std::optional<NetworkSnapshot> network;
    const char* code;
  };
  const Case cases[] = {
      {"no network wins", PlatformKind::macos, probe(success, ProbeStep::ok), NetworkSnapshot{.kind = NetworkKind::none}, "net.none"},
      {"no probe", PlatformKind::macos, std::nullopt, NetworkSnapshot{}, "net.inferred"},
      {"android denied", PlatformKind::android, probe(denied, ProbeStep::ok), std::nullopt, "net.denied"},
      {"fake tcp denied", PlatformKind::fake, probe(timedOut, ProbeStep::denied), std::nullopt, "net.denied"},
      {"macos never denied", PlatformKind::macos, probe(denied, ProbeStep::denied), std::nullopt, "net.noInternet"},
      {"redirect to own host", PlatformKind::macos, probe(ownRedirect, ProbeStep::ok), std::nullopt, "net.okIpOnly"},
      {"redirect elsewhere", PlatformKind::macos, probe(foreignRedirect, ProbeStep::ok), std::nullopt, "net.portal"},
      {"redirect without location", PlatformKind::macos, probe(CaptiveHttpReply{301, std::nullopt, false}, ProbeStep::ok), std::nullopt, "net.portal"},
      {"body mismatch", PlatformKind::macos, probe(CaptiveHttpReply{200, std::nullopt, false}, ProbeStep::ok), std::nullopt, "net.portal"},
      {"511", PlatformKind::macos, probe(CaptiveHttpReply{511, std::nullopt, false}, ProbeStep::ok), std::nullopt, "net.portal"},
      {"platform says portal", PlatformKind::macos, probe(timedOut, ProbeStep::ok, ProbeStep::ok, true), std::nullopt, "net.portal"},
      {"success", PlatformKind::macos, probe(success, std::nullopt, ProbeStep::failed, true), std::nullopt, "net.ok"},
      {"4xx before tcp", PlatformKind::macos, probe(CaptiveHttpReply{403, std::nullopt, false}, ProbeStep::ok), std::nullopt, "net.blocked"},
      {"dns failed", PlatformKind::macos, probe(timedOut, ProbeStep::ok, ProbeStep::failed), std::nullopt, "net.dns"},
      {"no tcp answer", PlatformKind::macos, probe(timedOut, std::nullopt), std::nullopt, "net.inferred"},
      {"tcp timed out", PlatformKind::macos, probe(timedOut, ProbeStep::timedOut), std::nullopt, "net.noInternet"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Rules::localNetworkRow(c.kind, c.result, c.network).code, QString::fromLatin1(c.code)) << c.name;
  }
}

// One subscription with three lines, refreshed an hour before now, checked on a calendar set to
// Shanghai so expiry dates are worded in that zone.
class SubscriptionRowTest : public ::testing::Test {
 protected:
  SubscriptionRowTest() { scheduler.setLocalTimeZone(QTimeZone("Asia/Shanghai")); }
  CheckSubscriptionFacts facts(std::optional<SubscriptionUserInfo> info, bool fresh = true) const {
    CheckSubscriptionFacts f;
    f.subscriptionCount = 1;
    f.lineCount = 3;
    f.subscriptionId = QStringLiteral("S1");
    f.url = QStringLiteral("https://sub.example.test/s1");
    f.userInfo = info;
    f.userInfoFresh = fresh;
    f.lastRefreshedAt = now - std::chrono::hours(1);
    return f;
  }
  CheckRow rowOf(const CheckSubscriptionFacts& f, std::optional<SubscriptionProbeOutcome> outcome = std::nullopt) const {
    return Rules::subscriptionRow(f, now, outcome, calendar);
  }

  FakeScheduler scheduler;
  SystemLocalCalendar calendar{scheduler};
  const Instant now = utc("2025-05-10T04:00:00Z");  // 12:00 in Shanghai
};

// Read off the rows: no subscription and no lines come first; a probe's 401 or 403 wins even over
// an exhausted plan; fresh plan info gives exhausted or expired, stale info only the maybe- codes;
// a probe that fetched replaces stale info, and one that fetched no info still gives ok; a
// recorded error counts as a failed fetch unless a fetch now succeeds.
TEST_F(SubscriptionRowTest, ChoosesTheRowOfThePlanAndTheProbe) {
  const SubscriptionUserInfo exhausted{.upload = 0, .download = 10 * kGiB, .total = 10 * kGiB};
  // An expiry equal to now already counts as expired.
  const SubscriptionUserInfo expired{.total = 10 * kGiB, .expire = now};
  const SubscriptionUserInfo plenty{.download = 0, .total = 100 * kGiB};
  const SubscriptionProbeFailed http500{FetchFailureKind::httpStatus, 500, false};
  struct Case {
    const char* name;
    CheckSubscriptionFacts facts;
    std::optional<SubscriptionProbeOutcome> outcome;
    const char* code;
  };
  CheckSubscriptionFacts none = facts(std::nullopt);
  none.subscriptionCount = 0;
  CheckSubscriptionFacts noLines = facts(std::nullopt);
  noLines.lineCount = 0;
  CheckSubscriptionFacts withError = facts(plenty);
  withError.lastError = q("下载失败");
  const Case cases[] = {
      {"no subscription", none, std::nullopt, "sub.none"},
      {"no lines", noLines, std::nullopt, "sub.noLines"},
      {"401", facts(plenty), SubscriptionProbeFailed{FetchFailureKind::httpStatus, 401, false}, "sub.revoked"},
      {"403 before plan", facts(exhausted), SubscriptionProbeFailed{FetchFailureKind::httpStatus, 403, false}, "sub.revoked"},
      {"404", facts(plenty), SubscriptionProbeFailed{FetchFailureKind::httpStatus, 404, false}, "sub.notFound"},
      {"empty", facts(plenty), SubscriptionProbeFailed{FetchFailureKind::empty}, "sub.empty"},
      {"web page", facts(plenty), SubscriptionProbeFailed{FetchFailureKind::blockedByFirewall}, "sub.html"},
      {"fresh exhausted", facts(exhausted), std::nullopt, "sub.exhausted"},
      {"fresh expired", facts(expired), std::nullopt, "sub.expired"},
      {"stale exhausted", facts(exhausted, false), std::nullopt, "sub.maybeExhausted"},
      {"stale expired, probe failed", facts(expired, false), http500, "sub.maybeExpired"},
      {"stale exhausted, probe fetched fresh plenty", facts(exhausted, false), SubscriptionProbeFetched{plenty}, "sub.ok"},
      {"fetched without info keeps stale facts quiet", facts(exhausted, false), SubscriptionProbeFetched{}, "sub.ok"},
      {"fetched exhausted", facts(plenty, false), SubscriptionProbeFetched{exhausted}, "sub.exhausted"},
      {"certificate date", facts(plenty), SubscriptionProbeFailed{FetchFailureKind::transport, std::nullopt, true}, "sub.certDate"},
      {"insecure", facts(plenty), SubscriptionProbeFailed{FetchFailureKind::insecureHttp}, "sub.insecure"},
      {"timed out", facts(plenty), SubscriptionProbeFailed{FetchFailureKind::timedOut}, "sub.fetchFailed"},
      {"recorded error without probe", withError, std::nullopt, "sub.fetchFailed"},
      {"recorded error, fetched now", withError, SubscriptionProbeFetched{plenty}, "sub.ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(rowOf(c.facts, c.outcome).code, QString::fromLatin1(c.code)) << c.name;

  // Other HTTP statuses are named by number in the advice.
  EXPECT_EQ(rowOf(facts(plenty), http500).advice, q("订阅服务器返回 HTTP 500，已有线路照常能用。"));
}

TEST_F(SubscriptionRowTest, WordsTrafficAndExpiry) {
  // Expiry days are calendar days counted from noon in Shanghai; 3 days left is still expiring
  // while 4 days is ok.
  const auto at = [this](int days) { return now + std::chrono::hours(24 * days); };
  struct Case {
    const char* name;
    std::optional<SubscriptionUserInfo> info;
    const char* code;
    const char* detail;
  };
  // 50 − 39.5 GiB leaves 10.5; 30 days after 10 May is 9 June; 950 of 1000 used leaves 50, which
  // counts as low.
  const Case cases[] = {
      {"low traffic", SubscriptionUserInfo{.download = 950 * kGiB, .total = 1000 * kGiB}, "sub.low", "流量不足 · 剩余 50 GB"},
      {"three days left", SubscriptionUserInfo{.download = 0, .total = 10 * kGiB, .expire = at(3)}, "sub.expiring", "即将到期 · 2025-05-13"},
      {"four days left", SubscriptionUserInfo{.download = 0, .total = 10 * kGiB, .expire = at(4)}, "sub.ok", "剩余 10 GB · 2025-05-14 到期"},
      {"ok with both", SubscriptionUserInfo{.download = 39 * kGiB + kGiB / 2, .total = 50 * kGiB, .expire = at(30)}, "sub.ok", "剩余 10.5 GB · 2025-06-09 到期"},
      {"never expires", SubscriptionUserInfo{.expireNever = true}, "sub.ok", "长期有效"},
      {"nothing known", SubscriptionUserInfo{}, "sub.ok", "正常 · 流量信息未提供"},
      {"no information", std::nullopt, "sub.ok", "正常 · 流量信息未提供"},
  };
  for (const Case& c : cases) {
    const CheckRow row = rowOf(facts(c.info));
    EXPECT_EQ(row.code, QString::fromLatin1(c.code)) << c.name;
    EXPECT_EQ(row.detail, q(c.detail)) << c.name;
  }
}

// gigabytes divides by 2^30 and rounds to one decimal, dropping a trailing .0: 1.25 shows 1.3, so
// halves round up; 1/20 GiB plus one byte shows 0.1, and 1/21 GiB, about 0.048, shows 0.
TEST(CheckFormatting, GigabytesDatesAndDays) {
  const std::pair<std::int64_t, const char*> sizes[] = {
      {2 * kGiB, "2"}, {kGiB + kGiB / 4, "1.3"}, {kGiB * 105 / 10, "10.5"}, {kGiB / 20 + 1, "0.1"}, {kGiB / 21, "0"}, {0, "0"}};
  for (const auto& size : sizes) {
    EXPECT_EQ(Rules::gigabytes(size.first), QString::fromLatin1(size.second)) << size.first;
  }

  FakeScheduler scheduler;
  scheduler.setLocalTimeZone(QTimeZone("America/Los_Angeles"));
  SystemLocalCalendar calendar(scheduler);
  const Instant late = utc("2025-03-01T07:30:00Z");  // 23:30 on 28 February in Los Angeles
  EXPECT_EQ(Rules::formatDate(late, calendar), QStringLiteral("2025-02-28"));
  // calendarDaysUntil(a, b) counts local calendar days from b to a: 27 February at 12:00 in Los
  // Angeles to 28 February is 1, and swapped it is −1.
  EXPECT_EQ(Rules::calendarDaysUntil(late, utc("2025-02-27T20:00:00Z"), calendar), 1);
  EXPECT_EQ(Rules::calendarDaysUntil(utc("2025-02-27T20:00:00Z"), late, calendar), -1);
  // 10 March 07:30 UTC is 00:30 PDT on 10 March: ten calendar days after 28 February although only
  // 216 hours after the first instant.
  EXPECT_EQ(Rules::calendarDaysUntil(utc("2025-03-10T07:30:00Z"), late, calendar), 10);  // across the DST start
}

// As the rows show, without escalation only signs of trouble start a probe: a recorded error, no
// refresh yet, stale info, an exhausted plan, or a last failure in the plan. With escalation a
// probe starts unless one already started, the subscription lacks id or url, it is refreshing, the
// phase is connecting, or the local network failed.
TEST(ShouldProbeSubscription, FirstRuleDecides) {
  const Instant now = utc("2025-05-10T00:00:00Z");
  CheckSubscriptionFacts base;
  base.subscriptionCount = 1;
  base.lineCount = 1;
  base.subscriptionId = QStringLiteral("S1");
  base.url = QStringLiteral("https://sub.example.test/");
  base.userInfo = SubscriptionUserInfo{.download = 0, .total = 10};
  base.userInfoFresh = true;
  base.lastRefreshedAt = now;
  // with copies base and applies one change, so each row differs from the healthy facts in a
  // single field.
  auto with = [&](auto change) {
    CheckSubscriptionFacts f = base;
    change(f);
    return f;
  };
  struct Case {
    const char* name;
    CheckSubscriptionFacts facts;
    bool started = false;
    bool escalate = false;
    std::optional<FailureCode> last{};
    bool localFailed = false;
    CheckPhase phase = CheckPhase::disconnected;
    bool probe = false;
  };
  const Case cases[] = {
      {"healthy: nothing to learn", base},
      {"escalation", base, false, true, {}, false, CheckPhase::disconnected, true},
      {"already started", base, true, true, {}, false, CheckPhase::disconnected, false},
      {"no id", with([](auto& f) { f.subscriptionId.reset(); }), false, true},
      {"no url", with([](auto& f) { f.url = QString(); }), false, true},
      {"refreshing", with([](auto& f) { f.refreshing = true; }), false, true},
      {"connecting", base, false, true, {}, false, CheckPhase::connecting, false},
      {"local network failed", base, false, true, {}, true, CheckPhase::disconnected, false},
      {"last error", with([](auto& f) { f.lastError = QStringLiteral("x"); }), false, false, {}, false, CheckPhase::disconnected, true},
      {"never refreshed", with([](auto& f) { f.lastRefreshedAt.reset(); }), false, false, {}, false, CheckPhase::disconnected, true},
      {"stale info", with([](auto& f) { f.userInfoFresh = false; }), false, false, {}, false, CheckPhase::disconnected, true},
      {"exhausted", with([](auto& f) { f.userInfo->download = 10; }), false, false, {}, false, CheckPhase::disconnected, true},
      {"failed in the plan", base, false, false, FailureCode::planExpired, false, CheckPhase::failed, true},
      {"failed elsewhere", base, false, false, FailureCode::coreCrashed, false, CheckPhase::failed, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Rules::shouldProbeSubscription(c.facts, c.started, c.escalate, c.last, c.localFailed, now, c.phase), c.probe)
        << c.name;
  }
}

// With the certificate-date text, a transport failure sets the certificate flag and a timeout does
// not; an HTTP failure keeps its status code; cancelled gives no outcome; any other failure or
// exception becomes a plain transport failure.
TEST(ProbeOutcomeOfError, MapsFailures) {
  const auto outcome = [](auto error) { return Rules::probeOutcomeOfError(std::make_exception_ptr(error)); };
  const QString certificate = q("连不上订阅服务器：服务器证书已过期或尚未生效，请确认设备日期和时间准确，或联系服务商");
  EXPECT_EQ(outcome(SubscriptionFetchException(FetchFailureKind::transport, certificate)),
            SubscriptionProbeOutcome(SubscriptionProbeFailed{FetchFailureKind::transport, std::nullopt, true}));
  EXPECT_EQ(outcome(SubscriptionFetchException(FetchFailureKind::timedOut, certificate)),
            SubscriptionProbeOutcome(SubscriptionProbeFailed{FetchFailureKind::timedOut, std::nullopt, false}));
  EXPECT_EQ(outcome(SubscriptionFetchException(FetchFailureKind::httpStatus, QStringLiteral("x"), {.statusCode = 502})),
            SubscriptionProbeOutcome(SubscriptionProbeFailed{FetchFailureKind::httpStatus, 502, false}));
  EXPECT_EQ(outcome(MovaroFailure(FailureCode::cancelled)), std::nullopt);
  EXPECT_EQ(outcome(MovaroFailure(FailureCode::unknown)),
            SubscriptionProbeOutcome(SubscriptionProbeFailed{FetchFailureKind::transport}));
  EXPECT_EQ(outcome(std::runtime_error("boom")), SubscriptionProbeOutcome(SubscriptionProbeFailed{FetchFailureKind::transport}));
}

// Test node: the second field, N- plus the tag, is the name that appears in advice such as 「N-y」.
CheckNode node(const char* tag, const char* sub, std::optional<QString> region = std::nullopt) {
  return CheckNode{QString::fromLatin1(tag), QStringLiteral("N-") + QString::fromLatin1(tag), QString::fromLatin1(sub), region};
}

// Expected order: the target, then its own subscription's nodes by region preference (JP before
// US), then other subscriptions' nodes (HK before TW); nodes without a region are left out, and
// the result stops at five, without b1 in SG. With no target nothing is picked.
TEST(PickCandidates, TargetThenOwnSubscriptionThenOthersInRegionOrder) {
  CheckLineFacts facts;
  facts.tag = QStringLiteral("a0");
  facts.subscriptionId = QStringLiteral("A");
  facts.nodes = {node("b1", "B", "SG"), node("a1", "A", QStringLiteral("US")), node("a0", "A", QStringLiteral("HK")),
                 node("a2", "A", QStringLiteral("JP")), node("a3", "A"), node("b2", "B", QStringLiteral("HK")),
                 node("b3", "B"), node("b4", "B", QStringLiteral("TW")), node("b5", "B")};
  EXPECT_EQ(Rules::pickCandidates(facts), (QStringList{"a0", "a2", "a1", "b2", "b4"}));
  facts.tag.reset();
  EXPECT_TRUE(Rules::pickCandidates(facts).isEmpty());
}

// Target t in subscription A (HK), an alternative x in B (US) and y in A (JP).
class LineRowTest : public ::testing::Test {
 protected:
  LineRowTest() {
    facts.tag = QStringLiteral("t");
    facts.name = q("香港 01");
    facts.subscriptionId = QStringLiteral("A");
    facts.nodes = {node("t", "A", QStringLiteral("HK")), node("x", "B", QStringLiteral("US")), node("y", "A", QStringLiteral("JP"))};
  }
  // options is a copy, so each call can set its own measurement without touching the caller's
  // value.
  CheckRow rowOf(CheckPhase phase, std::optional<LineMeasurement> m, Rules::LineRowOptions options = {},
                 bool localFailed = false) const {
    options.measurement = m;
    return Rules::lineRow(facts, localFailed, phase, options);
  }
  CheckLineFacts facts;
};

TEST_F(LineRowTest, ChoosesByTargetPhaseAndMeasurement) {
  // LineResults hold the delay measured for each tag and the tags tried; a zero delay counts as
  // not reached, as for t in altOk.
  const LineResults fast{{{"t", 85}}, {"t"}};
  const LineResults altOk{{{"t", 0}, {"x", 120}, {"y", 90}}, {"t", "x", "y"}};
  const LineResults noneUp{{}, {"t", "x", "y", "p", "q"}};
  const LineResults single{{}, {"t"}};
  struct Case {
    const char* name;
    CheckPhase phase;
    std::optional<LineMeasurement> m;
    const char* code;
    const char* detail;
  };
  const Case cases[] = {
      {"ok", CheckPhase::disconnected, fast, "line.ok", "香港 01 · 85 ms"},
      {"busy", CheckPhase::connecting, fast, "line.busy", "连接中…"},
      {"disconnecting", CheckPhase::disconnecting, fast, "line.busy", "正在断开…"},
      {"alternative up", CheckPhase::disconnected, altOk, "line.downAltOk", "香港 01 · 超时"},
      {"all down before connecting", CheckPhase::disconnected, noneUp, "line.allDown", "香港 01 · 超时"},
      {"down while connected", CheckPhase::connected, noneUp, "line.down", "香港 01 · 超时"},
      {"one measured", CheckPhase::failed, single, "line.down", "香港 01 · 超时"},
      {"test failed", CheckPhase::disconnected, LineTestFailed{}, "line.testFailed", "测速失败"},
      {"no measurement", CheckPhase::disconnected, std::nullopt, "line.testFailed", "测速失败"},
  };
  for (const Case& c : cases) {
    const CheckRow row = rowOf(c.phase, c.m);
    EXPECT_EQ(row.code, QString::fromLatin1(c.code)) << c.name;
    EXPECT_EQ(row.detail, q(c.detail)) << c.name;
  }
  // The alternative named is the preferred region's (JP before US).
  EXPECT_EQ(rowOf(CheckPhase::disconnected, altOk).advice, q("当前线路连不上，换条线路试试，比如「N-y」。"));
  // The all-down advice counts every tag tried, five here.
  EXPECT_TRUE(rowOf(CheckPhase::disconnected, noneUp).advice->startsWith(q("试了 5 条线路都连不上：")));

  // A failed local network skips the line test only while not connected.
  EXPECT_EQ(rowOf(CheckPhase::disconnected, fast, {}, true).code, QStringLiteral("line.skipNet"));
  EXPECT_EQ(rowOf(CheckPhase::connected, fast, {}, true).code, QStringLiteral("line.ok"));
  // Without the target's node the row is line.gone, and without a target at all it is line.none.
  facts.nodes.removeFirst();
  EXPECT_EQ(rowOf(CheckPhase::disconnected, fast).code, QStringLiteral("line.gone"));
  facts.tag.reset();
  EXPECT_EQ(rowOf(CheckPhase::disconnected, fast).code, QStringLiteral("line.none"));
}

TEST_F(LineRowTest, ClockWording) {
  const LineResults fast{{{"t", 85}}, {"t"}};
  const LineResults down{{}, {"t"}};
  // A reading holds the offset in ms, its source and whether a certificate date was involved; the
  // flag also selects httpDate over ntp.
  const auto off = [](std::int64_t ms, bool certificate = false) {
    return ClockReading{ms, certificate ? ClockSource::httpDate : ClockSource::ntp, certificate};
  };
  constexpr std::int64_t day = 86'400'000;

  // A passed row two days off becomes a clock warning.
  CheckRow row = rowOf(CheckPhase::disconnected, fast, {.clock = off(-2 * day - 3'600'000)});
  EXPECT_EQ(row.code, QStringLiteral("clock.severe"));
  EXPECT_EQ(row.state, CheckRowState::warning);
  EXPECT_EQ(row.priority, 80);
  EXPECT_EQ(row.detail, q("香港 01 · 85 ms · 设备时间不准"));
  EXPECT_EQ(row.compactDetail, q("85 ms · 设备时间不准"));
  EXPECT_EQ(row.advice, q("设备时间和标准时间差了约 2 天，订阅更新等会失败：到系统设置里打开「自动设置时间」。"));

  // A certificate date error seen during the check alone gives clock.certDate, worded without a
  // day count.
  row = rowOf(CheckPhase::disconnected, fast, {.certificateDateSeen = true});
  EXPECT_EQ(row.code, QStringLiteral("clock.certDate"));
  EXPECT_EQ(row.advice, q("设备时间不准，订阅更新等会失败：到系统设置里打开「自动设置时间」。"));

  // A failed row keeps its code and gains the clock advice after its own.
  row = rowOf(CheckPhase::connected, down, {.clock = off(day, true)});
  EXPECT_EQ(row.code, QStringLiteral("line.down"));
  EXPECT_EQ(row.state, CheckRowState::failed);
  EXPECT_EQ(row.compactDetail, q("超时 · 设备时间不准"));
  EXPECT_EQ(row.advice, q("当前线路连不上，换条线路试试。设备时间和标准时间差了约 1 天，订阅更新等会失败：到系统设置里打开「自动设置时间」。"));

  // Below a day: only a failed, time-sensitive row gets a note.
  struct Case {
    const char* name;
    std::optional<ClockReading> clock;
    std::optional<bool> timeSensitive;
    bool localPassed;
    const char* note;
  };
  // From the rows: offsets are rounded to the nearest minute, 30 000 ms to 1 minute while 29 999
  // ms gets no note, and 90 minutes to 2 hours; an unmeasured clock gets its own note only when
  // the local network passed; no note unless the target is known to be time-sensitive.
  const Case cases[] = {
      {"45 minutes", off(45 * 60'000 + 29'000), true, true, "另外设备时间差了约 45 分钟，建议在系统设置里打开「自动设置时间」。"},
      {"90 minutes round to 2 hours", off(-90 * 60'000), true, true, "另外设备时间差了约 2 小时，建议在系统设置里打开「自动设置时间」。"},
      {"30 seconds", off(30'000), true, true, "另外设备时间差了约 1 分钟，建议在系统设置里打开「自动设置时间」。"},
      {"29 seconds", off(29'999), true, true, ""},
      {"not measured", std::nullopt, true, true, "另外这次没能校准时间，请确认系统时间设为自动。"},
      {"not measured, network failed", std::nullopt, true, false, ""},
      {"not time sensitive", off(45 * 60'000), false, true, ""},
      {"unknown sensitivity", off(45 * 60'000), std::nullopt, true, ""},
  };
  const QString own = q("当前线路连不上，换条线路试试。");
  for (const Case& c : cases) {
    row = rowOf(CheckPhase::connected, down, {.clock = c.clock, .localNetworkPassed = c.localPassed, .targetTimeSensitive = c.timeSensitive});
    EXPECT_EQ(row.advice, own + q(c.note)) << c.name;
  }
  // A line that could not be tested gets only its retry advice, and a passed line stays line.ok:
  // the small-offset note is added only to down rows.
  row = rowOf(CheckPhase::connected, LineTestFailed{}, {.clock = off(45 * 60'000), .targetTimeSensitive = true});
  EXPECT_EQ(row.advice, q("这次没能测速，稍后再检查一次。"));
  row = rowOf(CheckPhase::connected, fast, {.clock = off(45 * 60'000), .targetTimeSensitive = true});
  EXPECT_EQ(row.code, QStringLiteral("line.ok"));
}

// A taken system proxy wins and names the first conflicting app, or other proxy software in
// general. Otherwise the domestic and overseas outcomes choose ok, overseasDown, domesticDown,
// timeout or down; for down, the local advice is used only when the local check failed, not when
// it is unknown.
TEST(ProxyRows, ConnectedAccessAndBusy) {
  using A = AccessOutcome;
  struct Case {
    const char* name;
    QStringList apps;
    A domestic;
    std::optional<QString> localAdvice;
    A overseas;
    std::optional<bool> localOk;
    bool taken;
    const char* code;
    const char* advice;
  };
  const Case cases[] = {
      {"taken, unknown app", {}, A::ok, std::nullopt, A::ok, true, true, "proxy.sysproxyStolen", "系统代理被别的软件改掉了：退出其他代理软件后断开重连。"},
      {"taken by an app", {"ClashX", "Other"}, A::ok, std::nullopt, A::ok, true, true, "proxy.sysproxyStolen", "系统代理被别的软件改掉了：退出 ClashX 后断开重连。"},
      {"both ok", {}, A::ok, std::nullopt, A::ok, true, false, "proxy.ok", nullptr},
      {"overseas down", {}, A::ok, std::nullopt, A::failed, true, false, "proxy.overseasDown", "国内网站正常、国外打不开：当前线路可能有问题，换条线路试试。"},
      {"domestic down", {}, A::timedOut, std::nullopt, A::ok, true, false, "proxy.domesticDown", "国外网站正常、国内打不开：断开后重新连接一次试试。"},
      {"both slow", {}, A::timedOut, std::nullopt, A::timedOut, true, false, "proxy.timeout", "访问很慢：换条线路试试。"},
      {"local failed with advice", {}, A::failed, QStringLiteral("local advice"), A::timedOut, false, false, "proxy.down", "local advice"},
      {"local unknown", {}, A::failed, QStringLiteral("local advice"), A::failed, std::nullopt, false, "proxy.down", "已连接但上不了网：断开后重新连接一次；还不行就换条线路。"},
  };
  for (const Case& c : cases) {
    const CheckRow row = Rules::proxyConnectedRow(c.apps, c.domestic, c.localAdvice, c.overseas, c.localOk, c.taken);
    EXPECT_EQ(row.code, QString::fromLatin1(c.code)) << c.name;
    EXPECT_EQ(row.advice, c.advice ? std::optional<QString>(q(c.advice)) : std::nullopt) << c.name;
  }
  // The busy row words disconnecting and connecting differently.
  EXPECT_EQ(Rules::proxyBusyRow(CheckPhase::disconnecting).detail, q("正在断开…"));
  EXPECT_EQ(Rules::proxyBusyRow(CheckPhase::connecting).detail, q("连接中…"));
}

// Where a case sets two problems, it shows which wins: quarantine over conflicting apps,
// conflicting apps over another VPN, a stopped helper over another VPN, a missing core over no
// free port, and a dead proxy over forwarding.
TEST(PreflightRow, PerPlatformAndMode) {
  auto pf = [](auto change) {
    TunnelPreflight p;
    change(p);
    return p;
  };
  const QString failureText = q("连接失败：内核崩溃");
  struct Case {
    const char* name;
    TunnelPreflight preflight;
    std::optional<FailureCode> last;
    std::optional<QString> failureText;
    TunnelMethod method;
    PlatformKind kind;
    const char* code;
    const char* detail;
    const char* advice;  // nullptr: not checked
  };
  // A last failure like coreCrashed gives pre.lastFailure with its text as advice, even over a
  // helper that is too old, while planExpired leaves the row ready. On Android a past permission
  // denial counts only while consent is not granted. Unknown Windows policy and helper codes fall
  // back to generic advice, and an empty tunnel name is skipped in favour of the next one.
  const Case cases[] = {
      {"mac ready", {}, std::nullopt, std::nullopt, TunnelMethod::tun, PlatformKind::macos, "pre.ready", "可以连接", nullptr},
      {"mac quarantined", pf([](auto& p) { p.helperVerdict = HelperVerdict::quarantined; p.conflictingApps = {"X"}; }), std::nullopt, std::nullopt, TunnelMethod::tun, PlatformKind::macos, "pre.quarantined", "连接服务被系统拦下", nullptr},
      {"mac install failed", pf([](auto& p) { p.helperVerdict = HelperVerdict::installFailed; p.installFailure = QStringLiteral("why"); }), std::nullopt, std::nullopt, TunnelMethod::tun, PlatformKind::macos, "pre.installFailed", "连接服务没装上", "why"},
      {"mac no answer", pf([](auto& p) { p.helperVerdict = HelperVerdict::noAnswer; }), std::nullopt, std::nullopt, TunnelMethod::tun, PlatformKind::macos, "pre.helperNoAnswer", "连接服务没响应", nullptr},
      {"mac not installed", pf([](auto& p) { p.helperVerdict = HelperVerdict::notInstalled; }), std::nullopt, std::nullopt, TunnelMethod::tun, PlatformKind::macos, "pre.helperInstall", "可以连接 · 首次需安装连接服务", nullptr},
      {"mac helper too old", pf([](auto& p) { p.helperVerdict = HelperVerdict::helperTooOld; }), std::nullopt, std::nullopt, TunnelMethod::tun, PlatformKind::macos, "pre.helperInstall", "可以连接 · 会先升级连接服务", nullptr},
      {"mac too old after a failure", pf([](auto& p) { p.helperVerdict = HelperVerdict::helperTooOld; }), FailureCode::coreCrashed, failureText, TunnelMethod::tun, PlatformKind::macos, "pre.lastFailure", "可以连接 · 上次失败", "连接失败：内核崩溃"},
      {"mac two conflicts", pf([](auto& p) { p.conflictingApps = {"AppOne", "AppTwo"}; p.otherVpn = true; }), std::nullopt, std::nullopt, TunnelMethod::tun, PlatformKind::macos, "pre.conflict", "检测到 AppOne 等", "电脑上开着 AppOne，两个代理软件会互相抢网络：先退出它再连接。"},
      {"mac foreign proxy", pf([](auto& p) { p.foreignSystemProxy = true; }), std::nullopt, std::nullopt, TunnelMethod::tun, PlatformKind::macos, "pre.foreignProxy", "系统代理被其他软件占用", nullptr},
      {"mac other vpn", pf([](auto& p) { p.otherVpn = true; }), std::nullopt, std::nullopt, TunnelMethod::tun, PlatformKind::macos, "pre.otherVpn", "另一个 VPN 在用", "电脑上开着别的 VPN，连接沐岚时会互相抢网络；如果连不上，先在那个软件里断开它。"},
      {"mac failure outside proxy slot", {}, FailureCode::planExpired, failureText, TunnelMethod::tun, PlatformKind::macos, "pre.ready", "可以连接", nullptr},
      {"android denied", pf([](auto& p) { p.consent = VpnConsent::notYet; }), FailureCode::vpnPermissionDenied, failureText, TunnelMethod::tun, PlatformKind::android, "pre.vpnDenied", "没有 VPN 权限", nullptr},
      {"android denied, since granted", pf([](auto& p) { p.consent = VpnConsent::granted; }), FailureCode::vpnPermissionDenied, failureText, TunnelMethod::tun, PlatformKind::android, "pre.ready", "可以连接", nullptr},
      {"android revoked", {}, FailureCode::vpnRevoked, std::nullopt, TunnelMethod::tun, PlatformKind::android, "pre.revoked", "被别的 VPN 接管过", nullptr},
      {"android first consent", pf([](auto& p) { p.consent = VpnConsent::notYet; }), std::nullopt, std::nullopt, TunnelMethod::tun, PlatformKind::android, "pre.firstConsent", "可以连接 · 首次需授权", nullptr},
      {"fake helper stopped", pf([](auto& p) { p.helperVerdict = HelperVerdict::stopped; p.otherVpn = true; }), std::nullopt, std::nullopt, TunnelMethod::tun, PlatformKind::fake, "pre.helperStopped", "连接服务没在运行", nullptr},
      {"win quick core missing", pf([](auto& p) { p.coreMissing = true; p.noFreePort = true; }), std::nullopt, std::nullopt, TunnelMethod::quick, PlatformKind::windows, "pre.coreMissing", "内核文件缺失", nullptr},
      {"win quick policy", pf([](auto& p) { p.proxyPolicy = QStringLiteral("policy_per_machine"); }), std::nullopt, std::nullopt, TunnelMethod::quick, PlatformKind::windows, "pre.policyLocked", "系统代理被锁定", "管理员把代理设置锁成了「全机生效」。请用管理员身份运行沐岚，或者改用虚拟网卡模式。"},
      {"win quick unknown policy", pf([](auto& p) { p.proxyPolicy = QStringLiteral("policy_new"); }), std::nullopt, std::nullopt, TunnelMethod::quick, PlatformKind::windows, "pre.policyLocked", "系统代理被锁定", "管理员锁住了代理设置。请改用虚拟网卡模式。"},
      {"win quick policy ok", pf([](auto& p) { p.proxyPolicy = QStringLiteral("policy_ok"); }), std::nullopt, std::nullopt, TunnelMethod::quick, PlatformKind::windows, "pre.ready", "可以连接", nullptr},
      {"win quick other vpn", pf([](auto& p) { p.otherVpn = true; p.otherTunnels = {"", "WireVPN"}; }), std::nullopt, std::nullopt, TunnelMethod::quick, PlatformKind::windows, "pre.otherTunnelQuick", "另一个 VPN 在用", "电脑上开着「WireVPN」的虚拟网卡，快速模式的流量也会被它接走，可能变慢或连不上：如果连不上，先在 WireVPN 里断开它。"},
      {"win quick conflict keeps template advice", pf([](auto& p) { p.conflictingApps = {"AppOne"}; }), std::nullopt, std::nullopt, TunnelMethod::quick, PlatformKind::windows, "pre.conflict", "检测到 AppOne", "电脑上开着 AppOne，两个代理软件会互相抢网络：先退出它（任务管理器里也结束它的后台进程）再连接。"},
      {"win tun unverified", pf([](auto& p) { p.helperVerdict = HelperVerdict::unverified; p.helperCode = QStringLiteral("identity_account"); }), std::nullopt, std::nullopt, TunnelMethod::tun, PlatformKind::windows, "pre.helperUnverified", "连接服务校验没通过", "后台服务不是以系统账户运行的，出于安全本次不继续。请重新运行一次沐岚安装程序。"},
      {"win tun unverified, unknown code", pf([](auto& p) { p.helperVerdict = HelperVerdict::unverified; p.helperCode = QStringLiteral("new_code"); }), std::nullopt, std::nullopt, TunnelMethod::tun, PlatformKind::windows, "pre.helperUnverified", "连接服务校验没通过", "这条通道背后不是沐岚的后台服务，出于安全本次不继续。请重启电脑后再试。"},
      {"win tun other vpn", pf([](auto& p) { p.otherVpn = true; }), std::nullopt, std::nullopt, TunnelMethod::tun, PlatformKind::windows, "pre.otherTunnel", "另一个 VPN 在用", "检测到另一个 VPN 的虚拟网卡正在使用，沐岚没法同时连接。请先断开那个 VPN，再连接沐岚。"},
      {"win tun named vpn", pf([](auto& p) { p.otherVpn = true; p.otherTunnels = {"WireVPN"}; }), std::nullopt, std::nullopt, TunnelMethod::tun, PlatformKind::windows, "pre.otherTunnel", "另一个 VPN 在用", "检测到「WireVPN」的虚拟网卡正在使用，沐岚没法同时连接。请先在 WireVPN 里断开，再连接沐岚。"},
      {"win tun dead proxy before forwarding", pf([](auto& p) { p.deadProxy = true; p.forwarding = true; }), std::nullopt, std::nullopt, TunnelMethod::tun, PlatformKind::windows, "pre.deadProxy", "系统代理指向的程序没在运行", nullptr},
      {"win tun forwarding", pf([](auto& p) { p.forwarding = true; }), std::nullopt, std::nullopt, TunnelMethod::tun, PlatformKind::windows, "pre.forwarding", "网络共享已打开", nullptr},
      {"win tun helper no answer", pf([](auto& p) { p.helperVerdict = HelperVerdict::noAnswer; p.helperCode = QStringLiteral("helper_timeout"); }), std::nullopt, std::nullopt, TunnelMethod::tun, PlatformKind::windows, "pre.helperNoAnswer", "连接服务没响应", "后台服务没在规定时间内答话。请等几秒再点一次；一直这样就重启电脑试试。"},
  };
  for (const Case& c : cases) {
    const CheckRow row = Rules::preflightRow(c.preflight, c.last, c.failureText, c.method, c.kind);
    EXPECT_EQ(row.code, QString::fromLatin1(c.code)) << c.name;
    EXPECT_EQ(row.detail, q(c.detail)) << c.name;
    if (c.advice) {
      EXPECT_EQ(row.advice, q(c.advice)) << c.name;
    }
  }
  // Without a helper code on macOS, a helper that does not answer gets the default sentence for
  // helperNoAnswer.
  EXPECT_EQ(Rules::preflightRow(pf([](auto& p) { p.helperVerdict = HelperVerdict::noAnswer; }), std::nullopt,
                                std::nullopt, TunnelMethod::tun, PlatformKind::macos)
                .advice,
            DefaultUserFacingMessages::defaultSentence(FailureCode::helperNoAnswer));
}

// vmess, or shadowsocks or ss with a 2022 method, is time-sensitive; type and method are trimmed
// and compared without case, and cipher is used only when method is absent, so an explicit older
// method wins. A non-string type, a missing type or a non-object is not sensitive.
TEST(TimeSensitiveOutbound, VmessAndShadowsocks2022) {
  struct Case {
    const char* json;
    bool sensitive;
  };
  const Case cases[] = {
      {R"({"type":"vmess"})", true},
      {R"({"type":" VMess "})", true},
      {R"({"type":"shadowsocks","method":"2022-blake3-aes-128-gcm"})", true},
      {R"({"type":"ss","cipher":" 2022-BLAKE3-CHACHA20-POLY1305"})", true},
      {R"({"type":"ss","method":"aes-128-gcm","cipher":"2022-blake3-aes-128-gcm"})", false},
      {R"({"type":"shadowsocks"})", false},
      {R"({"type":"trojan"})", false},
      {R"({"method":"2022-blake3-aes-128-gcm"})", false},
      {R"({"type":5})", false},
      {R"([1])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Rules::isTimeSensitiveOutbound(nlohmann::json::parse(c.json)), c.sensitive) << c.json;
}

// The request takes the dns host from the captive URL, a tcp target on port 443 from each mainland
// DoH host and the IPv6 resolver, timeouts of 3, 5 and 3 s, the expected body text and a 4096-byte
// body cap.
TEST(PhysicalProbeRequest, TargetsComeFromTheConfigurationHosts) {
  KernelConfigConstants constants = KernelConfigConstants::standard();
  constants.captivePortalUrl = QStringLiteral("http://127.0.0.1:8080/portal.html");
  constants.mainlandDoh = QStringLiteral("https://127.0.0.2/dns-query");
  constants.secondMainlandDoh = QStringLiteral("https://127.0.0.3/dns-query");
  constants.ipv6Resolver = QStringLiteral("::1");
  const PhysicalProbeRequest request = Rules::physicalProbeRequest(constants);
  EXPECT_EQ(request.dnsHost, QStringLiteral("127.0.0.1"));
  EXPECT_EQ(request.httpUrl, QUrl(constants.captivePortalUrl));
  EXPECT_EQ(request.expectBody, QStringLiteral("Success"));
  EXPECT_EQ(request.tcpTargets, (QList<ProbeTcpTarget>{{"127.0.0.2", 443}, {"127.0.0.3", 443}, {"::1", 443}}));
  EXPECT_EQ(request.dnsTimeout, std::chrono::seconds(3));
  EXPECT_EQ(request.httpTimeout, std::chrono::seconds(5));
  EXPECT_EQ(request.tcpTimeout, std::chrono::seconds(3));
  EXPECT_EQ(request.maxBodyBytes, 4096);

  // The captive page's own host is what a redirect may name without counting as a portal.
  PhysicalProbeResult result;
  result.http = CaptiveHttpReply{302, QStringLiteral("http://127.0.0.1:8080/elsewhere"), false};
  result.tcp = ProbeStep::ok;
  result.dns = ProbeStep::ok;
  // Passing the constants makes localNetworkRow compare the redirect with this captive host rather
  // than the standard one.
  EXPECT_EQ(Rules::localNetworkRow(PlatformKind::macos, result, std::nullopt, constants).code, QStringLiteral("net.okIpOnly"));
}

}  // namespace
}  // namespace movaro
