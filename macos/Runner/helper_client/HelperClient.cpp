/*
 * Sends one JSON line per socket connection to the privileged helper and hands every result back
 * to the main thread by queuing it on main_. Start, stop and install work runs in order on the q_
 * queue, while read requests run on the rq_ queue, and callers asking for the same key share one
 * exchange. Start records the uptime at which the helper accepted it, and statusWork uses that
 * time to treat a running helper with no phase as still connecting for a short window.
 * Installation is asked for from the q_ thread but prompts on the main thread, and the q_ thread
 * blocks on a promise until the main thread or the destructor settles it.
 */
#include "HelperClient.h"

#include <QObject>
#include <QThread>
#include <QThreadPool>
#include <future>

#include "HelperClientPlatform.h"
#include "HelperVerbs.h"
#include "WorkQueue.h"
#include "bundle_id.h"

namespace movaro::runner {
namespace {

using namespace std::chrono_literals;

// How long after an accepted start a running status with no phase still counts as connecting, when
// the helper is known to report phases.
constexpr auto kPhaseWindow = 15s;
// Wait after a successful installation before the helper is contacted again.
constexpr auto kInstallPause = 1200ms;

// None when the key is missing or its value is not a JSON string, so a value of 5 under the key
// gives none.
std::optional<QString> textOf(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

// Only a JSON boolean true counts; the string "true" or the number 1 both give false.
bool okIsTrue(const nlohmann::json& object) {
  const auto it = object.find("ok");
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A tab or any Unicode space separator; used only to trim the helper's version text.
bool spaceOrTab(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

}  // namespace

// settled guards the promise against a second set_value, because both the install callback and the
// destructor may try to settle it.
struct HelperClient::PendingInstall {
  std::promise<std::optional<StartFailure>> promise;
  bool settled = false;
};

HelperClient::HelperClient(HelperClientSetup setup)
    : setup_(std::move(setup)), main_(std::make_unique<QObject>()), pool_(std::make_unique<QThreadPool>()) {
  if (!setup_.log) setup_.log = [](const QString&) {};
  // Defaults fill a missing log or prompt, so later code calls both without checking them.
  if (!setup_.installPrompt) setup_.installPrompt = [] { return QStringLiteral("Movaro 沐岚 需要安装连接服务（只需一次）。"); };
  TunnelWatch::Hooks hooks;
  hooks.socketPath = setup_.brand.socketPath();
  // The watch reads at most the last 16384 bytes of the kernel log.
  hooks.readKernelLogTail = [path = setup_.brand.kernelLogPath()] { return tail(path, 16384); };
  hooks.inBackground = [this](std::function<void()> job) { inBackground(std::move(job)); };
  hooks.onMain = [this](std::function<void()> job) { onMain(std::move(job)); };
  hooks.stopAfterFatal = [this](StopCompletion done) { stopAfterFatal(std::move(done)); };
  hooks.isMainThread = [this] { return isMainThread(); };
  hooks.log = setup_.log;
  watch_ = std::make_unique<TunnelWatch>(std::move(hooks), *setup_.clock);
  q_ = std::make_unique<WorkQueue>(MOVARO_BUNDLE_ID ".helper-client");
  rq_ = std::make_unique<WorkQueue>(MOVARO_BUNDLE_ID ".helper-client.read");
}

HelperClient::~HelperClient() {
  {
    // A start waiting for the installation on the main thread must not wait for ever: the main
    // thread is here now.
    std::lock_guard lock(pendingLock_);
    // Once closing_ is set under the lock, an installFromQueue that has not registered yet fails
    // at once instead of waiting on a main thread that will not answer.
    closing_ = true;
    if (pendingInstall_ && !pendingInstall_->settled) {
      pendingInstall_->settled = true;
      pendingInstall_->promise.set_value(
          StartFailure{QStringLiteral("helper_install_failed"), QStringLiteral("连接服务没有安装成功，请再试一次。"),
                       QStringLiteral("Movaro 正在退出")});
    }
  }
  q_.reset();
  rq_.reset();
  // Waits for pool jobs such as stopNow, which capture this, before any member is destroyed.
  pool_->waitForDone();
}

void HelperClient::onMain(std::function<void()> job) const {
  // Always queued, so the job runs on main_'s thread in a later event-loop turn, even when the
  // caller is already there.
  QMetaObject::invokeMethod(main_.get(), std::move(job), Qt::QueuedConnection);
}

bool HelperClient::isMainThread() const { return QThread::currentThread() == main_->thread(); }

void HelperClient::inBackground(std::function<void()> job) { pool_->start(std::move(job)); }

HelperReply HelperClient::send(const nlohmann::json& request, double timeoutSeconds) const {
  std::string line;
  try {
    // dump throws on invalid UTF-8 in a string; that case is reported as noAnswer.
    line = request.dump() + "\n";
  } catch (const nlohmann::json::exception&) {
    return HelperReply::noAnswer();
  }
  // Truncates to whole seconds: 10.9 becomes 10 s, and zero or a negative value becomes 0.
  const auto whole = timeoutSeconds > 0 ? static_cast<long long>(timeoutSeconds) : 0;
  return exchangeWithHelper(setup_.brand.socketPath().toStdString(), line, std::chrono::seconds(whole),
                            maxAnswerBytes, setup_.acceptOwnUserPeer);
}

void HelperClient::coalescedAny(const QString& key, std::function<std::any()> work,
                                std::function<void(const std::any&)> completion) {
  {
    std::lock_guard lock(coalesceLock_);
    // A key already in flight only gains one more waiter; only the first caller creates the entry
    // and posts the work.
    if (auto it = waiters_.find(key); it != waiters_.end()) {
      it->second.push_back(std::move(completion));
      return;
    }
    waiters_[key].push_back(std::move(completion));
  }
  rq_->post([this, key, work = std::move(work)] {
    auto value = std::make_shared<std::any>(work());
    std::vector<std::function<void(const std::any&)>> callbacks;
    {
      std::lock_guard lock(coalesceLock_);
      // Waiters are taken and erased only after the work finishes, so callers that join during the
      // work get this result, and a caller after the erase starts a fresh exchange.
      if (auto it = waiters_.find(key); it != waiters_.end()) {
        callbacks = std::move(it->second);
        waiters_.erase(it);
      }
    }
    auto shared = std::make_shared<decltype(callbacks)>(std::move(callbacks));
    // The single value is delivered to every waiter on the main thread, in join order.
    onMain([shared, value] {
      for (auto& cb : *shared) cb(*value);
    });
  });
}

// ---- tunnel state ----

HelperState HelperClient::state(const std::optional<QString>& status, const std::optional<QString>& phase,
                                bool awaitingFirstPhase) {
  if (status == QLatin1String("running")) {
    // Example: running with phase "ready" is connected, running with phase "dns" is connecting.
    if (phase && !phase->isEmpty()) return *phase == QLatin1String("ready") ? HelperState::connected : HelperState::connecting;
    // With no phase, running counts as connecting only while a first phase is still awaited.
    return awaitingFirstPhase ? HelperState::connecting : HelperState::connected;
  }
  if (status == QLatin1String("stopping")) return HelperState::disconnecting;
  if (status == QLatin1String("stopped")) return HelperState::disconnected;
  // Covers a missing status and any status text not listed above.
  return HelperState::unknown;
}

bool HelperClient::reportsPhase(const std::optional<QString>& helperVersion) {
  if (!helperVersion) return false;
  const QString& v = *helperVersion;
  // Accepts optional space, an optional sign and decimal digits only. " 33 " gives true, while
  // "32", "-40", "33.1" and "" give false.
  qsizetype b = 0, e = v.size();
  while (b < e && spaceOrTab(v[b])) ++b;
  while (e > b && spaceOrTab(v[e - 1])) --e;
  if (b == e) return false;
  bool negative = false;
  if (v[b] == u'+' || v[b] == u'-') {
    negative = v[b] == u'-';
    ++b;
  }
  if (b == e) return false;
  long long n = 0;
  for (auto i = b; i < e; ++i) {
    if (v[i] < u'0' || v[i] > u'9') return false;
    // Stops before n * 10 + 9 could exceed the long long range, so an overlong number gives false
    // rather than overflowing.
    if (n > (std::numeric_limits<long long>::max() - 9) / 10) return false;
    n = n * 10 + (v[i].unicode() - u'0');
  }
  return !negative && n > 32;
}

void HelperClient::setReportsPhase(bool value) {
  std::lock_guard lock(phaseLock_);
  helperReportsPhase_ = value;
}

HelperClient::StatusAnswer HelperClient::statusWork() {
  const auto r = send({{"cmd", helper_verb::status}}, 10);
  // No connection maps to unreachable, while a lost or garbled answer maps to unknown.
  if (r.kind == HelperReply::Kind::connectFailed) return {HelperState::unreachable, std::nullopt};
  if (r.kind == HelperReply::Kind::noAnswer) return {HelperState::unknown, std::nullopt};
  const auto status = textOf(r.object, "status");
  auto phase = textOf(r.object, "phase");
  // An empty phase is handled exactly like a missing one.
  if (phase && phase->isEmpty()) phase.reset();
  bool awaiting = false;
  bool logFallback = false;
  double elapsedSeconds = 0;
  {
    std::lock_guard lock(phaseLock_);
    if (startAcceptedUptime_) {
      const auto elapsed = setup_.clock->uptime() - *startAcceptedUptime_;
      elapsedSeconds = std::chrono::duration<double>(elapsed).count();
      // Example: start accepted at uptime 100 s; a status at 108 s is still awaiting, one at 116 s
      // is not. A negative elapsed time (clock went back) never awaits.
      awaiting = helperReportsPhase_ && elapsed >= HelperClock::Duration::zero() && elapsed < kPhaseWindow;
      // Logged at most once per start, because start clears loggedPhaseFallback_.
      if (status == QLatin1String("running") && !phase && helperReportsPhase_ && !awaiting && !loggedPhaseFallback_) {
        loggedPhaseFallback_ = true;
        logFallback = true;
      }
    }
  }
  // Logging happens outside phaseLock_.
  if (logFallback)
    setup_.log(QStringLiteral("[Movaro] 小助手会报启动阶段,但受理 start %1 秒后 status 里仍没有 phase:按老口径算已连接")
                   .arg(elapsedSeconds, 0, 'f', 0));
  const auto s = state(status, phase, awaiting);
  // The phase is passed on only while the status is running.
  return {s, status == QLatin1String("running") ? phase : std::nullopt};
}

void HelperClient::status(std::function<void(HelperState, std::optional<QString>)> completion) {
  coalesced<StatusAnswer>(QStringLiteral("status"), [this] { return statusWork(); },
                          [this, completion = std::move(completion)](StatusAnswer a) {
                            // The watch sees the state before the caller's completion runs.
                            watch_->observe(a.state);
                            completion(a.state, a.phase);
                          });
}

// ---- start and stop ----

void HelperClient::start(const QString& config, StartCompletion completion) {
  // Runs on the caller's thread, before the start is queued.
  watch_->resetForStart();
  q_->post([this, config, completion = std::move(completion)] {
    const nlohmann::json request{{"cmd", helper_verb::start}, {"config", config.toStdString()}};
    std::optional<StartFailure> failure;
    const auto check = ensureInstalledOnQueue();
    // A failed installation from the check ends the start without sending it.
    if (check.attempted && check.failure) {
      failure = check.failure;
    } else {
      auto r = send(request, 80);
      if (r.kind == HelperReply::Kind::connectFailed) {
        // One dialog per start: after the check's own installation only the retry remains.
        std::optional<StartFailure> installFailure;
        // Installs only when the check did not already try, so each start shows at most one
        // administrator prompt. For example, the version check got no answer but the start then
        // cannot connect.
        if (!check.attempted) {
          installFailure = installFromQueue();
          // After a fresh install the helper is assumed to be the expected version for phase
          // reporting.
          if (!installFailure) setReportsPhase(reportsPhase(QLatin1String(Brand::expectedHelperVersion)));
        }
        if (installFailure) {
          failure = installFailure;
        } else {
          // Pauses, then retries the start exactly once.
          setup_.clock->pause(kInstallPause);
          r = send(request, 80);
        }
      }
      if (!failure) {
        switch (r.kind) {
          case HelperReply::Kind::reply:
            if (!okIsTrue(r.object)) {
              const auto error = textOf(r.object, "error").value_or(QString());
              failure = StartFailure{QStringLiteral("start_failed"), error, QStringLiteral("helper start: ") + error};
            }
            break;
          case HelperReply::Kind::noAnswer:
            failure = StartFailure{QStringLiteral("helper_no_answer"),
                                   QStringLiteral("连接服务没有响应（可能正在处理上一次的断开），请稍等几秒再试。"),
                                   QStringLiteral("start 往返超时或只收到半截")};
            break;
          case HelperReply::Kind::connectFailed:
            failure = StartFailure{QStringLiteral("helper_unreachable"), QString(),
                                   QStringLiteral("装完仍连不上 ") + setup_.brand.socketPath()};
            break;
        }
      }
    }
    {
      std::lock_guard lock(phaseLock_);
      // Success records the acceptance uptime that statusWork measures from; failure clears it so
      // nothing is awaited.
      if (failure) startAcceptedUptime_.reset();
      else startAcceptedUptime_ = setup_.clock->uptime();
      loggedPhaseFallback_ = false;
    }
    onMain([this, failure, completion] {
      // The watch learns the outcome before the caller does.
      watch_->startAnswered(!failure);
      completion(failure);
    });
  });
}

std::pair<bool, std::optional<QString>> HelperClient::sendStop() const {
  const auto r = send({{"cmd", helper_verb::stop}}, 20);
  switch (r.kind) {
    // A helper that cannot be reached is reported as stopped successfully.
    case HelperReply::Kind::connectFailed: return {true, std::nullopt};
    case HelperReply::Kind::noAnswer: return {false, QStringLiteral("连接服务没有响应，断开可能没完成")};
    case HelperReply::Kind::reply: break;
  }
  if (okIsTrue(r.object)) return {true, std::nullopt};
  // A refusal passes the helper's error text on, which may be none.
  return {false, textOf(r.object, "error")};
}

void HelperClient::stop(StopCompletion completion) {
  watch_->willStop();
  // Queued behind any pending start, so a stop cannot overtake it.
  q_->post([this, completion = std::move(completion)] {
    const auto [ok, message] = sendStop();
    onMain([completion, ok = ok, message = message] { completion(ok, message); });
  });
}

void HelperClient::stopNow(StopCompletion completion) {
  watch_->willStop();
  // Bypasses q_ and runs on the pool, so it does not wait behind a queued start or install.
  inBackground([this, completion = std::move(completion)] {
    const auto [ok, message] = sendStop();
    onMain([completion, ok = ok, message = message] { completion(ok, message); });
  });
}

void HelperClient::stopAfterFatal(StopCompletion completion) {
  // Unlike stop, this does not call willStop, and the completion may be empty.
  q_->post([this, completion = std::move(completion)] {
    const auto [ok, message] = sendStop();
    onMain([completion, ok = ok, message = message] {
      if (completion) completion(ok, message);
    });
  });
}

// ---- reading requests ----

void HelperClient::stats(TextCompletion completion) {
  coalesced<std::optional<QString>>(
      QStringLiteral("stats"),
      [this]() -> std::optional<QString> {
        const auto r = send({{"cmd", helper_verb::stats}}, 10);
        if (r.kind != HelperReply::Kind::reply || !okIsTrue(r.object)) return std::nullopt;
        auto data = textOf(r.object, "data");
        // An ok answer with empty data gives none here, while dataOrBraces gives "{}" when data is
        // absent.
        if (data && data->isEmpty()) return std::nullopt;
        return data;
      },
      std::move(completion));
}

std::optional<QString> HelperClient::dataOrBraces(const char* cmd) {
  const auto r = send({{"cmd", cmd}}, 10);
  if (r.kind != HelperReply::Kind::reply || !okIsTrue(r.object)) return std::nullopt;
  // An ok answer without string data yields "{}".
  return textOf(r.object, "data").value_or(QStringLiteral("{}"));
}

void HelperClient::delays(TextCompletion completion) {
  coalesced<std::optional<QString>>(
      QStringLiteral("delays"), [this] { return dataOrBraces(helper_verb::delays); }, std::move(completion));
}

void HelperClient::currentProxy(TextCompletion completion) {
  coalesced<std::optional<QString>>(
      QStringLiteral("currentProxy"), [this] { return dataOrBraces(helper_verb::currentProxy); },
      std::move(completion));
}

void HelperClient::run(nlohmann::json request, double timeoutSeconds, TextCompletion completion) {
  // Runs on rq_ but is not coalesced; each call makes its own exchange.
  rq_->post([this, request = std::move(request), timeoutSeconds, completion = std::move(completion)] {
    const auto r = send(request, timeoutSeconds);
    std::optional<QString> data;
    // An ok answer without data gives an empty string; any failure gives none.
    if (r.kind == HelperReply::Kind::reply && okIsTrue(r.object)) data = textOf(r.object, "data").value_or(QString());
    onMain([completion, data] { completion(data); });
  });
}

// ---- install check ----

void HelperClient::prepare(StartCompletion completion) {
  q_->post([this, completion = std::move(completion)] {
    const auto check = ensureInstalledOnQueue();
    // check.failure is set only when an installation was attempted.
    onMain([completion, failure = check.failure] { completion(failure); });
  });
}

HelperClient::InstallCheck HelperClient::ensureInstalledOnQueue() {
  const auto r = send({{"cmd", helper_verb::version}}, 10);
  // No answer does not trigger an installation; the helper may be busy with an earlier request.
  if (r.kind == HelperReply::Kind::noAnswer) return {};
  if (r.kind == HelperReply::Kind::reply) {
    // A helper that refuses the caller is there and speaks: reinstalling cannot change its answer.
    if (!okIsTrue(r.object)) {
      const auto error = textOf(r.object, "error").value_or(QString());
      if (error.startsWith(QLatin1String("busy: ")) || error.startsWith(QLatin1String("unauthorized: "))) return {};
    }
    const auto version = textOf(r.object, "data");
    setReportsPhase(reportsPhase(version));
    // Exact string match only; a missing or different version falls through to installation, as
    // does a failed connection.
    if (version == QLatin1String(Brand::expectedHelperVersion)) return {};
  }
  InstallCheck check;
  check.attempted = true;
  check.failure = installFromQueue();
  if (!check.failure) {
    setReportsPhase(reportsPhase(QLatin1String(Brand::expectedHelperVersion)));
    // The pause follows only a successful installation.
    setup_.clock->pause(kInstallPause);
  }
  return check;
}

std::optional<StartFailure> HelperClient::installFromQueue() {
  auto pending = std::make_shared<PendingInstall>();
  // The q_ thread blocks on this future while the main thread runs the prompt, so nothing else on
  // q_ runs meanwhile.
  auto outcome = pending->promise.get_future();
  {
    std::lock_guard lock(pendingLock_);
    if (closing_)
      return StartFailure{QStringLiteral("helper_install_failed"), QStringLiteral("连接服务没有安装成功，请再试一次。"),
                          QStringLiteral("Movaro 正在退出")};
    pendingInstall_ = pending;
  }
  onMain([this, pending] {
    installHelperWithPrompt([this, pending](std::optional<StartFailure> failure) {
      std::lock_guard lock(pendingLock_);
      // The destructor may already have settled the promise with its quitting failure.
      if (pending->settled) return;
      pending->settled = true;
      pending->promise.set_value(std::move(failure));
    });
  });
  auto result = outcome.get();
  std::lock_guard lock(pendingLock_);
  // Clears the slot only if it still holds this install's record.
  if (pendingInstall_ == pending) pendingInstall_.reset();
  return result;
}

std::optional<StartFailure> HelperClient::installFailureInCooldown(HelperClock::Duration now) const {
  Q_ASSERT(isMainThread());
  if (!lastInstallFailure_) return std::nullopt;
  // Example: a failure stored at 100 s is returned again at 150 s without prompting; at 161 s it
  // gives none.
  if (now - lastInstallFailure_->at < 60s) return lastInstallFailure_->failure;
  return std::nullopt;
}

bool HelperClient::hasQuarantine(const QString& path) { return fileHasQuarantine(path); }

}  // namespace movaro::runner
