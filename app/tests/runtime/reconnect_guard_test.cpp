/*
 * Checks the reconnect guard's pure rules and its persisted ledger. backoff maps the number of
 * recent automatic starts to a wait. decide measures the time since the newest start inside a 600
 * s window against that wait, and gives up once five starts fall in the window or suppression is
 * set. ReconnectGuardLedger keeps start times in milliseconds and a suppression flag in a
 * key-value store. admit reads them, decides and records allowed starts, and noteUserAction
 * removes both keys.
 */
#include "core/runtime/default_reconnect_guard.h"

#include <gtest/gtest.h>

#include "support/memory_key_value_store.h"
#include "runtime_harness.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using test_support::MemoryKeyValueStore;
using test_support::Started;

// Fixed base instant that every offset is added to.
const Instant kT0 = Instant::fromMillisSinceEpoch(1735689600000);

QList<Instant> at(std::initializer_list<std::chrono::seconds> offsets) {
  QList<Instant> out;
  for (auto offset : offsets) out.append(kT0 + offset);
  return out;
}

// A count of zero or less waits nothing. From one, the wait is 20 s doubled per extra start,
// capped at 320 s: 3 gives 80 s, 5 reaches 320 s and 40 stays there.
TEST(DefaultReconnectGuard, BackOffDoublesFrom20sAndStopsAt320s) {
  const DefaultReconnectGuard guard;
  const std::pair<int, std::chrono::seconds> cases[] = {{-1, 0s}, {0, 0s},  {1, 20s},  {2, 40s},   {3, 80s},
                                                        {4, 160s}, {5, 320s}, {6, 320s}, {40, 320s}};
  for (const auto& [count, wait] : cases) EXPECT_EQ(guard.backoff(count), wait) << count;
}

TEST(DefaultReconnectGuard, DecidesFromTheStartsInsideTheWindow) {
  const DefaultReconnectGuard guard;
  struct Case {
    const char* name;
    QList<Instant> starts;
    Instant now;
    bool suppressed;
    ReconnectDecision expected;
  };
  // Worked case: starts at 0, 30, 90 and 200 s with now at 300 s are all inside the window, so
  // four starts ask for 160 s. The newest is 100 s old, leaving 60 s.
  const Case cases[] = {
      {"no history", {}, kT0, false, ReconnectAllow{}},
      {"suppressed, empty window", {}, kT0, true, ReconnectGiveUp{0}},
      {"four starts, 100 s since the newest of a 160 s wait", at({0s, 30s, 90s, 200s}), kT0 + 300s, false,
       ReconnectBackOff{60s}},
      {"one start, the 20 s passed exactly", at({0s}), kT0 + 20s, false, ReconnectAllow{}},
      {"one start 5 s ago", at({0s}), kT0 + 5s, false, ReconnectBackOff{15s}},
      {"five starts in the window", at({0s, 20s, 60s, 140s, 300s}), kT0 + 599s, false, ReconnectGiveUp{5}},
      {"starts older than 600 s fall out", at({0s, 590s}), kT0 + 605s, false, ReconnectBackOff{5s}},
      {"a start in the future is not counted", at({700s}), kT0 + 100s, false, ReconnectAllow{}},
      {"unsorted history", at({200s, 0s, 90s, 30s}), kT0 + 300s, false, ReconnectBackOff{60s}},
      {"suppressed with history", at({0s}), kT0 + 500s, true, ReconnectGiveUp{1}},
  };
  // At 605 s the start at 0 s has left the window while the one at 590 s is 15 s old, so one
  // start's 20 s wait leaves 5 s. A start after now is not counted, and history order does not
  // matter.
  for (const Case& c : cases) EXPECT_EQ(guard.decide(c.starts, c.now, c.suppressed), c.expected) << c.name;
  // At 650 s, 0 s is older than the window and 700 s lies ahead, so only 200 s remains.
  EXPECT_EQ(DefaultReconnectGuard::inWindow(at({200s, 0s, 700s}), kT0 + 650s), at({200s}));
}

TEST(ReconnectGuardLedger, KeepsOnlyExactIntegersInsideTheWindow) {
  const auto key = ReconnectGuardLedger::kAutoStartsKey;
  const qint64 t0 = kT0.toMillisSinceEpoch();
  // Six entries: one 700 s old, a text, a double written with .0, a fraction, null, and a plain
  // integer 4 s old. Only the last survives.
  const QString mixed = QStringLiteral("[%1, \"%2\", %3.0, %4.5, null, %5]")
                            .arg(t0 - 700000)
                            .arg(t0 - 1000)
                            .arg(t0 - 2000)
                            .arg(t0 - 3000)
                            .arg(t0 - 4000);
  struct Case {
    const char* name;
    std::optional<QVariant> stored;
    QList<Instant> expected;
  };
  // A stored value that is absent, not a JSON array text, or a raw integer reads as no starts.
  const Case cases[] = {
      {"nothing stored", std::nullopt, {}},
      {"not JSON", QVariant(QStringLiteral("[1,2")), {}},
      {"not an array", QVariant(QStringLiteral("{\"a\":1}")), {}},
      {"stored as an integer, not text", QVariant(qlonglong(t0)), {}},
      {"texts, doubles and old entries skipped", QVariant(mixed), {kT0 - 4s}},
  };
  for (const Case& c : cases) {
    MemoryKeyValueStore store;
    // A fresh store per case, so earlier cases leave nothing behind.
    if (c.stored) store.values[key] = *c.stored;
    ReconnectGuardLedger ledger(store);
    EXPECT_EQ(ledger.autoStarts(kT0), c.expected) << c.name;
  }
}

TEST(ReconnectGuardLedger, AdmissionRecordsStartsAndSuppressionAndAUserActionClearsBoth) {
  MemoryKeyValueStore store;
  ReconnectGuardLedger ledger(store);
  // The in-memory store completes at once, so each admission is done without pumping.
  const auto admit = [&](Instant now) {
    Started<ReconnectDecision> admitting(ledger.admit(now));
    EXPECT_TRUE(admitting.done());
    return admitting.take();
  };
  EXPECT_EQ(admit(kT0), ReconnectDecision(ReconnectAllow{}));
  // Ten seconds after one start, 10 s of the 20 s wait remain. This back-off is not recorded: the
  // stored list two lines on holds only the two allowed starts.
  EXPECT_EQ(admit(kT0 + 10s), ReconnectDecision(ReconnectBackOff{10s}));
  EXPECT_EQ(admit(kT0 + 20s), ReconnectDecision(ReconnectAllow{}));
  EXPECT_EQ(store.getString(ReconnectGuardLedger::kAutoStartsKey),
            QStringLiteral("[%1,%2]").arg(kT0.toMillisSinceEpoch()).arg((kT0 + 20s).toMillisSinceEpoch()));
  // At 60 s, two starts ask for 40 s and the newest is 40 s old. At 140 s, three ask for 80 s
  // after 60 s, and at 300 s four ask for 160 s after 140 s. All are allowed exactly on time.
  EXPECT_EQ(admit(kT0 + 60s), ReconnectDecision(ReconnectAllow{}));
  EXPECT_EQ(admit(kT0 + 140s), ReconnectDecision(ReconnectAllow{}));
  EXPECT_EQ(admit(kT0 + 300s), ReconnectDecision(ReconnectAllow{}));
  EXPECT_FALSE(ledger.suppressed());
  // The fifth start inside 600 s gives up and sets suppression.
  EXPECT_EQ(admit(kT0 + 599s), ReconnectDecision(ReconnectGiveUp{5}));
  EXPECT_TRUE(ledger.suppressed());
  // Suppression holds even once the window has emptied.
  EXPECT_EQ(admit(kT0 + 2h), ReconnectDecision(ReconnectGiveUp{0}));

  // The flag is read typed: a text "true" is no suppression.
  store.values[ReconnectGuardLedger::kSuppressedKey] = QVariant(QStringLiteral("true"));
  EXPECT_FALSE(ledger.suppressed());
  store.values[ReconnectGuardLedger::kSuppressedKey] = QVariant(true);

  Started<void> clearing(ledger.noteUserAction());
  EXPECT_TRUE(clearing.done());
  EXPECT_FALSE(store.values.contains(ReconnectGuardLedger::kAutoStartsKey));
  EXPECT_FALSE(store.values.contains(ReconnectGuardLedger::kSuppressedKey));
  // The last two writes are the removals, starts key first.
  EXPECT_EQ(store.writes.mid(store.writes.size() - 2),
            (QStringList{QStringLiteral("remove movaro.reconnect.autoStartsMs"),
                         QStringLiteral("remove movaro.reconnect.suppressed")}));
}

}  // namespace
}  // namespace movaro
