/*
 * Decides whether an automatic reconnect may start, and keeps the list of admitted starts and a
 * give-up flag in a key-value store so they survive restarts. The guard holds no state: decide
 * filters the starts to the window, gives up when suppressed or at the cap, and otherwise asks for
 * an exponential wait after the newest start. The ledger reads the stored history, asks the guard,
 * then appends now on allow or sets suppression on give-up, while noteUserAction removes both
 * keys. Store failures pass through write, which swallows them.
 */
#include "core/runtime/default_reconnect_guard.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/storage/key_value_store.h"

namespace movaro {

namespace {
constexpr std::chrono::seconds kFirstWait{20};
constexpr std::chrono::seconds kLongestWait{320};
}  // namespace

// Starts in the future (negative age) or older than kWindow are dropped. Sorting puts the newest
// start last, and decide relies on that through window.last().
QList<Instant> DefaultReconnectGuard::inWindow(const QList<Instant>& starts, Instant now) {
  QList<Instant> out;
  for (const Instant& t : starts) {
    const auto age = now - t;
    if (age >= std::chrono::microseconds(0) && age <= kWindow) out.append(t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::chrono::microseconds DefaultReconnectGuard::backoff(int count) const {
  if (count < 1) return std::chrono::microseconds(0);
  // The exponent stops at 5, so counts 1 to 5 give 20, 40, 80, 160 and 320 s, and the shift cannot
  // overflow. Because decide gives up at kMaxStarts, it only ever asks for counts 1 to 4.
  const int exponent = std::min(count, 6) - 1;
  return std::min<std::chrono::microseconds>(kFirstWait * (1 << exponent), kLongestWait);
}

ReconnectDecision DefaultReconnectGuard::decide(const QList<Instant>& starts, Instant now, bool suppressed) const {
  const QList<Instant> window = inWindow(starts, now);
  const int count = static_cast<int>(window.size());
  // Suppression wins over any count, and the give-up carries the number of starts in the window.
  if (suppressed || count >= kMaxStarts) return ReconnectGiveUp{count};
  if (count == 0) return ReconnectAllow{};
  const auto wait = backoff(count);
  // Example: two starts in the window, the newest 25 s ago, gives a 40 s wait and 25 s passed, so
  // the result is a back-off of 15 s.
  const auto passed = now - window.last();
  if (passed >= wait) return ReconnectAllow{};
  return ReconnectBackOff{wait - passed};
}

QList<Instant> ReconnectGuardLedger::autoStarts(Instant now) const {
  const std::optional<QString> text = store_.getString(kAutoStartsKey);
  if (!text) return {};
  // Parsing with exceptions disabled turns malformed text into a discarded value, so a damaged
  // history reads as no starts.
  const nlohmann::json value = nlohmann::json::parse(text->toStdString(), nullptr, false);
  if (value.is_discarded() || !value.is_array()) return {};
  QList<Instant> starts;
  for (const auto& entry : value) {
    // Only exact integers: 1.0 and "1" are not times.
    if (entry.is_number_integer()) starts.append(Instant::fromMillisSinceEpoch(entry.get<std::int64_t>()));
  }
  return DefaultReconnectGuard::inWindow(starts, now);
}

bool ReconnectGuardLedger::suppressed() const { return store_.getBool(kSuppressedKey).value_or(false); }

QCoro::Task<ReconnectDecision> ReconnectGuardLedger::admit(Instant now) {
  const QList<Instant> starts = autoStarts(now);
  const ReconnectDecision decision = guard_.decide(starts, now, suppressed());
  // On allow, the rewritten array holds only the in-window starts plus now, so expired entries
  // leave the store here. A back-off writes nothing.
  if (std::holds_alternative<ReconnectAllow>(decision)) {
    nlohmann::json array = nlohmann::json::array();
    for (const Instant& t : starts) array.push_back(t.toMillisSinceEpoch());
    array.push_back(now.toMillisSinceEpoch());
    co_await write(store_.setString(kAutoStartsKey, QString::fromStdString(array.dump())));
  } else if (std::holds_alternative<ReconnectGiveUp>(decision)) {
    co_await write(store_.setBool(kSuppressedKey, true));
  }
  co_return decision;
}

QCoro::Task<> ReconnectGuardLedger::noteUserAction() {
  // Both removals are issued before the first suspension: the ledger need not outlive them.
  QCoro::Task<> starts = write(store_.remove(kAutoStartsKey));
  QCoro::Task<> suppression = write(store_.remove(kSuppressedKey));
  co_await std::move(starts);
  co_await std::move(suppression);
}

// Any exception from the store task is discarded, so admit still returns its decision and
// noteUserAction still completes.
QCoro::Task<> ReconnectGuardLedger::write(QCoro::Task<> task) {
  try {
    co_await std::move(task);
  } catch (...) {
  }
}

}  // namespace movaro
