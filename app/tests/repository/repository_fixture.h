#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "core/async/fake_scheduler.h"
#include "core/async/shared_future.h"
#include "core/contracts/secure_key_store.h"
#include "core/storage/encrypted_file_state_store.h"
#include "core/subscription/subscription_fetcher.h"
#include "core/subscription/subscription_parser.h"
#include "core/subscription/subscription_repository.h"
#include "storage/recording_log.h"
#include "support/run_until_done.h"

namespace movaro::repository_test {

using testing_fakes::RecordingLog;

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

// Runs posted events, worker results and due virtual timers until `done` holds.
void pumpUntil(FakeScheduler& fake, const std::function<bool()>& done);

// A task started now whose outcome the test reads later.
template <typename T>
class Running {
 public:
  explicit Running(QCoro::Task<T> task) : state_(std::make_shared<State>()) {
    detach(capture(state_, std::move(task)));
  }
  bool done() const { return state_->done; }
  std::exception_ptr error() const { return state_->error; }
  T value() const {
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return *state_->value;
  }

 private:
  struct State {
    bool done = false;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
  };
  static QCoro::Task<> capture(std::shared_ptr<State> state, QCoro::Task<T> task) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
      } else {
        state->value.emplace(co_await std::move(task));
      }
    } catch (...) {
      state->error = std::current_exception();
    }
    state->done = true;
  }
  std::shared_ptr<State> state_;
};

// A door that scripted answers wait at until the test opens it; it stays open.
class Hold {
 public:
  void open() { completer_->complete(); }
  SharedFuture<void> future() const { return completer_->future(); }
  std::shared_ptr<Completer<void>> completer() const { return completer_; }

 private:
  std::shared_ptr<Completer<void>> completer_ = std::make_shared<Completer<void>>();
};

// Keys in memory; reads can be made busy or refused, as the keychain does.
class ScriptedKeyStore final : public SecureKeyStore {
 public:
  QCoro::Task<std::optional<QByteArray>> read(QString name) override;
  QCoro::Task<> write(QString name, QByteArray value) override;

  QMap<QString, QByteArray> keys;
  int busyReads = 0;
  bool refuse = false;
  QSet<QString> refusedNames;      // refused whatever else holds
  int refuseNext = 0;              // the next reads refuse, whatever they ask for
  std::shared_ptr<Hold> holdReads;  // reads wait here before they answer
};

// Answers downloads from a script per identity. An answer may wait at a hold or for a virtual
// delay; like the real fetcher, a cancelled token ends the wait with the cancelled failure.
class ScriptedFetcher final : public SubscriptionFetcher {
 public:
  struct Answer {
    std::function<FetchedSubscription()> result;  // may throw
    std::shared_ptr<Hold> hold;
    std::optional<Scheduler::Duration> delay;
    bool ignoresCancel = false;  // answers late even when cancelled
  };
  struct Call {
    QString url;
    FetchIdentity identity;
  };

  explicit ScriptedFetcher(Scheduler& scheduler) : scheduler_(scheduler) {}

  QCoro::Task<FetchedSubscription> fetch(QString url, CancelToken cancel, FetchIdentity identity) override;
  QCoro::Task<FetchedSubscription> probe(QString, std::optional<CancelToken>) override;

  void answer(FetchIdentity identity, Answer answer) { queue(identity).push_back(std::move(answer)); }
  void body(FetchIdentity identity, const QString& body, std::optional<SubscriptionUserInfo> userInfo = {});
  template <typename Failure>
  void fail(FetchIdentity identity, Failure failure) {
    answer(identity, {[failure]() -> FetchedSubscription { throw failure; }, nullptr, std::nullopt});
  }
  std::shared_ptr<Hold> held(FetchIdentity identity, const QString& body);

  QList<Call> calls;

 private:
  std::deque<Answer>& queue(FetchIdentity identity) { return identity == FetchIdentity::primary ? primary_ : legacy_; }
  Scheduler& scheduler_;
  std::deque<Answer> primary_, legacy_;
};

// Parses a body of the form "node name\n…" into one trojan outbound per name; other bodies
// can be scripted to fail or to give a fixed result.
class ScriptedParser final : public SubscriptionParser {
 public:
  QCoro::Task<ParsedSubscription> parse(QString body) override;

  QHash<QString, std::function<ParsedSubscription()>> special;
  int calls = 0;
};

// The outbounds and nodes of these names, as the parser would give them.
ParsedSubscription parsedOf(const QStringList& names);
QString outboundsOf(const QStringList& names);

// Passes everything to the real store, counting updates; can hold the load's answer and updates.
class ObservedStore final : public StateStore {
 public:
  explicit ObservedStore(StateStore& inner) : inner_(inner) {}

  QCoro::Task<StateLoadResult> load() override;
  QCoro::Task<PersistedState> update(Transform transform) override;
  // Also waits for the updates held here, which the real store has not seen yet.
  QCoro::Task<> settled() override;
  bool writesDisabled() const override { return inner_.writesDisabled(); }
  Registration earlierStates(std::function<void(const EarlierStateNews&)> listener) override {
    return inner_.earlierStates(std::move(listener));
  }

  std::shared_ptr<Hold> holdAnswer;   // the load's answer waits here
  std::shared_ptr<Hold> holdUpdates;  // every update waits here before the store sees it
  // While set, every update fails with this error and the real store sees nothing.
  std::exception_ptr failUpdates;
  int updates = 0;
  int transforms = 0;
  int pending = 0;  // updates not finished yet
  bool answered = false;  // the real store has answered the load

 private:
  StateStore& inner_;
  std::shared_ptr<Completer<void>> idle_;  // completed when the last pending update ends
};

// The parts of a test world: a temporary support directory with the real encrypted store.
class RepositoryTest : public ::testing::Test {
 protected:
  RepositoryTest();
  ~RepositoryTest() override;

  std::unique_ptr<DefaultSubscriptionRepository> makeRepository();

  template <typename T>
  T run(QCoro::Task<T> task) {
    return test_support::runUntilDone(std::move(task), scheduler);
  }
  void pump(const std::function<bool()>& done) { pumpUntil(scheduler, done); }
  // Lets pending saves reach the file.
  void settle() { pump([this] { return store->pending == 0; }); }

  // What a fresh store reads from the directory (the fixture's own unless named) now.
  PersistedState savedState() { return savedState(dir.path()); }
  PersistedState savedState(const QString& directory);
  // Writes a state as an earlier session would have.
  void seed(const PersistedState& state) { seed(state, dir.path()); }
  void seed(const PersistedState& state, const QString& directory);
  QByteArray fileBytes() const;
  QStringList logLines(LogLevel level) const { return log.messages(level); }

  static SubscriptionSource sourceWith(const QString& id, const QString& url, const QStringList& nodeNames);
  // Sources A and B at `urlA` and `urlB`, with nodes a1 and b1; a1 selected.
  static PersistedState twoSources(const QString& urlA, const QString& urlB);

  QTemporaryDir dir;
  FakeScheduler scheduler;
  RecordingLog log;
  ScriptedKeyStore keys;
  std::unique_ptr<EncryptedFileStateStore> realStore;
  std::unique_ptr<ObservedStore> store;
  ScriptedFetcher fetcher{scheduler};
  ScriptedParser parser;
};

}  // namespace movaro::repository_test
