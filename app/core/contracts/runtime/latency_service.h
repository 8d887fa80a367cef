#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>
#include <QStringList>

#include "core/async/cancel_token.h"
#include "core/async/registration.h"
#include "core/async/scheduler.h"

namespace movaro {

// How a round measures: the engine's command line before connecting, or the running engine
// through the tunnel.
enum class LatencyRoundKind { preconnect, viaTunnel };

QString toName(LatencyRoundKind value);

// The current or last round. Immutable, and compared by identity: every change makes a new one,
// so a listener can tell each publish from the last even when the contents are equal.
class LatencyRoundState {
 public:
  struct Fields {
    bool running = false;
    std::optional<LatencyRoundKind> kind{};
    // The subscription whose test asked for the round, only while such a round prepares.
    std::optional<QString> requestedBy{};
    // The round stopped at its deadline before the engine reported done.
    bool truncated = false;
  };

  // The idle round: not running, no kind, no requester, not truncated.
  LatencyRoundState() : LatencyRoundState(Fields{}) {}
  explicit LatencyRoundState(Fields fields) : fields_(std::make_shared<const Fields>(std::move(fields))) {}

  bool running() const { return fields_->running; }
  const std::optional<LatencyRoundKind>& kind() const { return fields_->kind; }
  const std::optional<QString>& requestedBy() const { return fields_->requestedBy; }
  bool truncated() const { return fields_->truncated; }
  const Fields& fields() const { return *fields_; }

  // Whether a subscription view shows its test as running.
  bool showsTesting(const QString& subscriptionId) const { return running() || requestedBy() == subscriptionId; }

  friend bool operator==(const LatencyRoundState& a, const LatencyRoundState& b) { return a.fields_ == b.fields_; }

 private:
  std::shared_ptr<const Fields> fields_;
};

// The round and the latest milliseconds by node tag: above 0 measured, 0 or less failed, absent
// not measured. Immutable and compared by identity, like its round.
class LatencySnapshot {
 public:
  LatencySnapshot() : LatencySnapshot(LatencyRoundState(), {}) {}
  LatencySnapshot(LatencyRoundState round, QHash<QString, int> results)
      : data_(std::make_shared<const Data>(Data{std::move(round), std::move(results)})) {}

  const LatencyRoundState& round() const { return data_->round; }
  const QHash<QString, int>& results() const { return data_->results; }

  friend bool operator==(const LatencySnapshot& a, const LatencySnapshot& b) { return a.data_ == b.data_; }

 private:
  struct Data {
    LatencyRoundState round;
    QHash<QString, int> results;
  };
  std::shared_ptr<const Data> data_;
};

// Node latencies measured through the engine.
class LatencyService {
 public:
  virtual ~LatencyService() = default;

  // Measures every connectable node; joins a round of the current generation in flight.
  // Completes when the round ends; fails only when the round itself fails unexpectedly.
  virtual QCoro::Task<> runRound(std::optional<QString> requestedBy) = 0;
  // Milliseconds by tag for the given tags only (0 or less: the test failed; absent: not
  // measured), reusing a running round. `budget` bounds the polling; preparing and starting the
  // test come on top of it.
  virtual QCoro::Task<QHash<QString, int>> probe(QStringList tags, CancelToken cancel, Scheduler::Duration budget) = 0;
  // Forgets every result, abandoning a round that runs.
  virtual void clearResults() = 0;

  virtual LatencySnapshot snapshot() const = 0;
  // Listeners run synchronously inside the step that publishes.
  [[nodiscard]] virtual Registration changes(std::function<void(const LatencySnapshot&)> listener) = 0;
};

}  // namespace movaro
