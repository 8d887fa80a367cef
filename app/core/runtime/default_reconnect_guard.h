#pragma once

#include <chrono>

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include "core/contracts/runtime/reconnect_guard.h"

namespace movaro {

class KeyValueStore;

// At most five admitted automatic starts within 600 s, each 20, 40, 80 and 160 s after the
// previous one. Holds no state.
class DefaultReconnectGuard final : public ReconnectGuard {
 public:
  static constexpr std::chrono::seconds kWindow{600};
  static constexpr int kMaxStarts = 5;

  ReconnectDecision decide(const QList<Instant>& starts, Instant now, bool suppressed) const override;
  std::chrono::microseconds backoff(int count) const override;

  // The starts t with 0 <= now - t <= window, oldest first.
  static QList<Instant> inWindow(const QList<Instant>& starts, Instant now);
};

// The guard's history and suppression in the key-value store, so that they survive restarts.
// Only a user connect or disconnect clears them.
class ReconnectGuardLedger {
 public:
  static inline const QString kAutoStartsKey = QStringLiteral("movaro.reconnect.autoStartsMs");
  static inline const QString kSuppressedKey = QStringLiteral("movaro.reconnect.suppressed");

  explicit ReconnectGuardLedger(KeyValueStore& store) : store_(store) {}

  // Decides for an automatic start now and records the outcome; never fails.
  QCoro::Task<ReconnectDecision> admit(Instant now);
  // The admitted starts inside the window; a damaged history reads as empty.
  QList<Instant> autoStarts(Instant now) const;
  bool suppressed() const;
  // Completes when both keys are removed; never fails.
  QCoro::Task<> noteUserAction();

 private:
  static QCoro::Task<> write(QCoro::Task<> task);

  KeyValueStore& store_;
  const DefaultReconnectGuard guard_;
};

}  // namespace movaro
