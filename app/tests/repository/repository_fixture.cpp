/*
 * Implements the test doubles declared in the fixture header and the event pump the tests use to
 * wait. The key store, fetcher and parser answer from queues, tables and flags that a test fills
 * before acting, and each can be made to wait at a Hold. ObservedStore sits between the repository
 * and the real encrypted store: it counts and holds traffic and tracks pending updates, which
 * settle() waits for. RepositoryTest wires these doubles to the repository and reads or writes
 * state files through separate stores, each with its own log.
 */
#include "repository_fixture.h"

#include <QCoreApplication>
#include <QThread>
#include <nlohmann/json.hpp>

#include "core/async/qt_scheduler.h"
#include "core/subscription/subscription_fetch_exception.h"

namespace movaro::repository_test {

// Virtual time moves only when the posted events have run and done is still false, so callbacks
// queued at the current virtual time run before any later timer fires.
void pumpUntil(FakeScheduler& fake, const std::function<bool()>& done) {
  QtScheduler clock;
  // Thirty million microseconds gives thirty seconds of real time before the pump gives up.
  const std::int64_t limit = clock.monotonicMicros() + 30'000'000;
  while (!done()) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    if (done()) return;
    if (fake.timeUntilNextTimer()) {
      fake.advanceToNextTimer();
      continue;
    }
    QThread::msleep(1);  // a worker thread is still counting or encrypting
    if (clock.monotonicMicros() > limit) throw std::runtime_error("the test world did not settle");
  }
}

// Checks run in a fixed order: the hold, refuseNext, refusedNames, busyReads, refuse, then the
// lookup. For example, with refuseNext 1 and busyReads 1, the first read is refused, the second is
// busy and the third answers.
QCoro::Task<std::optional<QByteArray>> ScriptedKeyStore::read(QString name) {
  if (holdReads) {
    const SharedFuture<void> opened = holdReads->future();
    co_await opened;
  }
  if (refuseNext > 0) {
    --refuseNext;
    throw SecureKeyStoreException(QStringLiteral("access refused"));
  }
  if (refusedNames.contains(name)) throw SecureKeyStoreException(QStringLiteral("access refused"));
  if (busyReads > 0) {
    --busyReads;
    throw SecureKeyStoreBusyException(QStringLiteral("钥匙串已锁定"));
  }
  if (refuse) throw SecureKeyStoreException(QStringLiteral("access refused"));
  auto it = keys.find(name);
  if (it == keys.end()) co_return std::nullopt;
  co_return QByteArray(*it);
}

QCoro::Task<> ScriptedKeyStore::write(QString name, QByteArray value) {
  keys[name] = value;
  co_return;
}

// The call is recorded before the queue is checked, so an unscripted fetch is still listed in
// calls before it throws.
QCoro::Task<FetchedSubscription> ScriptedFetcher::fetch(QString url, CancelToken cancel, FetchIdentity identity) {
  calls.append({url, identity});
  auto& answers = queue(identity);
  if (answers.empty()) throw std::logic_error("unexpected fetch");
  Answer answer = answers.front();
  answers.pop_front();
  if (answer.hold) {
    const SharedFuture<void> opened = answer.hold->future();
    auto completer = answer.hold->completer();
    // Cancelling completes the hold's shared completer, which wakes the wait below and leaves that
    // hold open for good.
    Registration onCancel = cancel.onCancelled([completer] {
      if (completer) completer->complete();
    });
    co_await opened;
  }
  // Such an answer waits on a delay with no token and returns its result even after cancellation.
  if (answer.ignoresCancel) {
    if (answer.delay) co_await scheduler_.delay(*answer.delay);
    co_return answer.result();
  }
  // The delay is given the token and yields false when cancelled, which ends the fetch with the
  // cancelled failure.
  if (answer.delay && !co_await scheduler_.delay(*answer.delay, cancel)) {
    throw SubscriptionFetchErrors::cancelled();
  }
  if (cancel.isCancelled()) throw SubscriptionFetchErrors::cancelled();
  co_return answer.result();
}

// The tests that use this fetcher expect no probe, so any probe call throws.
QCoro::Task<FetchedSubscription> ScriptedFetcher::probe(QString, std::optional<CancelToken>) {
  throw std::logic_error("no probe expected");
  co_return FetchedSubscription{};
}

// Queues an answer with no hold and no delay, so it is returned as soon as it is fetched.
void ScriptedFetcher::body(FetchIdentity identity, const QString& body, std::optional<SubscriptionUserInfo> userInfo) {
  answer(identity, {[body, userInfo] { return FetchedSubscription{body, userInfo, std::nullopt, std::nullopt}; },
                    nullptr, std::nullopt});
}

std::shared_ptr<Hold> ScriptedFetcher::held(FetchIdentity identity, const QString& body) {
  auto hold = std::make_shared<Hold>();
  answer(identity, {[body] { return FetchedSubscription{body, std::nullopt, std::nullopt, std::nullopt}; }, hold,
                    std::nullopt});
  return hold;
}

// Each name becomes one outbound whose tag equals the name, with a fixed server and port.
QString outboundsOf(const QStringList& names) {
  nlohmann::json array = nlohmann::json::array();
  for (const QString& name : names) {
    array.push_back({{"type", "trojan"}, {"tag", name.toStdString()}, {"server", "s.example.com"}, {"server_port", 443}});
  }
  return QString::fromStdString(array.dump());
}

ParsedSubscription parsedOf(const QStringList& names) {
  ParsedSubscription parsed;
  for (const QString& name : names) parsed.nodes.append(NodeEntry{name, name, {}});
  parsed.outboundsJson = outboundsOf(names);
  return parsed;
}

// Looks up a scripted result by the whole body first; any other body becomes one node per
// non-empty line.
QCoro::Task<ParsedSubscription> ScriptedParser::parse(QString body) {
  ++calls;
  if (auto it = special.constFind(body); it != special.constEnd()) co_return (*it)();
  co_return parsedOf(body.split(u'\n', Qt::SkipEmptyParts));
}

// answered is set after the real store returns but before the hold, so a test can act while the
// load still waits to answer.
QCoro::Task<StateLoadResult> ObservedStore::load() {
  StateLoadResult result = co_await inner_.load();
  answered = true;
  if (holdAnswer) {
    const SharedFuture<void> opened = holdAnswer->future();
    co_await opened;
  }
  co_return result;
}

// Counts the update and, for the first pending one, makes a new idle completer. Finished
// decrements pending on every exit, including a failure or an exception, so settle() never waits
// for an update that has already ended.
QCoro::Task<PersistedState> ObservedStore::update(Transform transform) {
  ++updates;
  if (pending++ == 0) idle_ = std::make_shared<Completer<void>>();
  struct Finished {
    int& pending;
    std::shared_ptr<Completer<void>> idle;
    ~Finished() {
      if (--pending == 0) idle->complete();
    }
  } finished{pending, idle_};
  if (holdUpdates) {
    const SharedFuture<void> opened = holdUpdates->future();
    co_await opened;
  }
  // A failing update throws here, after the hold, and never reaches the real store.
  if (failUpdates) std::rethrow_exception(failUpdates);
  // Counts a transform only when the real store actually runs it.
  auto counted = [this, transform = std::move(transform)](const PersistedState& state) {
    ++transforms;
    return transform(state);
  };
  QCoro::Task<PersistedState> inner = inner_.update(std::move(counted));
  co_return co_await std::move(inner);
}

// First waits for the updates still held here, then for the real store's own writes.
QCoro::Task<> ObservedStore::settled() {
  if (pending > 0) {
    const SharedFuture<void> idle = idle_->future();
    co_await idle;
  }
  QCoro::Task<> inner = inner_.settled();
  co_await std::move(inner);
}

// dir, scheduler, log and keys are declared before realStore, so they exist by the time the store
// is built from them.
RepositoryTest::RepositoryTest()
    : realStore(std::make_unique<EncryptedFileStateStore>(dir.path(), keys, log, scheduler)),
      store(std::make_unique<ObservedStore>(*realStore)) {}

RepositoryTest::~RepositoryTest() = default;

std::unique_ptr<DefaultSubscriptionRepository> RepositoryTest::makeRepository() {
  return std::make_unique<DefaultSubscriptionRepository>(*store, fetcher, parser, log, scheduler);
}

// Reads through a separate store with its own log, so checking the file adds no lines to the
// fixture's log.
PersistedState RepositoryTest::savedState(const QString& directory) {
  RecordingLog quiet;
  EncryptedFileStateStore reader(directory, keys, quiet, scheduler);
  return run(reader.load()).state;
}

// The transform ignores the current state and writes the given one whole.
void RepositoryTest::seed(const PersistedState& state, const QString& directory) {
  RecordingLog quiet;
  EncryptedFileStateStore writer(directory, keys, quiet, scheduler);
  run(writer.update([state](const PersistedState&) { return state; }));
}

// Returns an empty array when the state file cannot be opened.
QByteArray RepositoryTest::fileBytes() const {
  QFile file(realStore->statePath());
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

PersistedState RepositoryTest::twoSources(const QString& urlA, const QString& urlB) {
  PersistedState state;
  state.subscriptions = {sourceWith(QStringLiteral("A"), urlA, {QStringLiteral("a1")}),
                         sourceWith(QStringLiteral("B"), urlB, {QStringLiteral("b1")})};
  state.selectedTag = QStringLiteral("a1");
  return state;
}

SubscriptionSource RepositoryTest::sourceWith(const QString& id, const QString& url, const QStringList& nodeNames) {
  SubscriptionSource source;
  source.id = id;
  source.url = url;
  const ParsedSubscription parsed = parsedOf(nodeNames);
  source.nodes = parsed.nodes;
  // With no names the source keeps the default outboundsJson, not an empty array.
  if (!nodeNames.isEmpty()) source.outboundsJson = parsed.outboundsJson;
  return source;
}

}  // namespace movaro::repository_test
