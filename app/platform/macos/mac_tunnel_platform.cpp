/*
 * Drives the macOS tunnel through two channels: method calls on bridge/vpn and an event stream on
 * bridge/events. URL tests and NTP probes run through a CoreCli instance instead. stateHint_ and
 * startsInFlight_ track what start, stop, abortStart and queryStatus last saw, and tunnelActive()
 * reads them for stop and preflight. Reads such as status, stats and probes turn any failure into
 * none through ask(), while start, prepare and the engine controls throw MovaroFailure.
 */
#include "platform/macos/mac_tunnel_platform.h"

#include <stdexcept>

#include "channels/channel_error.h"
#include "core/async/shared_future.h"
#include "core/async/with_timeout.h"
#include "platform/core_process.h"
#include "platform/core_url_test_run.h"
#include "platform/json_numbers.h"
#include "platform/macos/mac_failures.h"
#include "platform/macos/tunnel_methods.h"
#include "platform/macos/tunnel_wire.h"
#include "platform/macos/url_test_config.h"
#include "platform/platform_errors.h"

namespace movaro {

namespace {

using channels::Value;
using tunnel_wire::entry;
using tunnel_wire::textAt;

QString u8(const char* text) {
  return QString::fromUtf8(text);
}

std::string utf8(const QString& text) {
  return text.toStdString();
}

// Gives {"config": <text>, "reason": <reason name>}.
Value startArguments(const TunnelStartRequest& request) {
  Value map = entry("config", utf8(request.config));
  map["reason"] = utf8(toName(request.reason));
  return map;
}

// Used when the engine answers neither ok nor fail. A null answer shows as "null" in the detail.
MovaroFailure notRunning(const QString& operation, const std::optional<QString>& answer) {
  return MovaroFailure(FailureCode::platformCallFailed, u8("隧道没在运行，") + operation + u8(" 没有执行"),
                       operation + u8(" → ") + answer.value_or(u8("null")));
}

// Runs `task`, turning its outcome into a completer's value; used to race a call against limits.
QCoro::Task<> completeWith(std::shared_ptr<Completer<std::optional<Value>>> done,
                           QCoro::Task<std::optional<Value>> task) {
  // Catching everything ensures that done is always completed, even when the call fails.
  std::optional<Value> value;
  try {
    value = co_await std::move(task);
  } catch (...) {
    value.reset();
  }
  done->complete(std::move(value));
}

}  // namespace

MacTunnelPlatform::MacTunnelPlatform(channels::BinaryMessenger& messenger, Scheduler& scheduler,
                                     CoreCli::ProcessStart start)
    : vpn_(messenger, "bridge/vpn"),
      events_(messenger, "bridge/events"),
      scheduler_(scheduler),
      cli_(scheduler, [this, start = std::move(start)] {
        // The settings are built once, by a lambda that is called on the spot.
        CoreCli::Settings settings;
        // corePath captures this, so the path is looked up again each time it is needed.
        settings.corePath = [this] { return corePath(); };
        settings.start = start;
        settings.configThroughStdin = true;
        // The config is passed on stdin. Such a call gets 60 seconds, and URL tests have a hard
        // 120-second limit.
        settings.stdinCallLimit = std::chrono::seconds(60);
        settings.urlTestHardLimit = std::chrono::seconds(120);
        settings.missingCoreText = u8("内核文件缺失，请重新安装沐岚。");
        return settings;
      }()) {}

MacTunnelPlatform::~MacTunnelPlatform() {
  // The runs outlive the platform until their processes have exited; make sure they do.
  for (auto& run : {preconnectRun_, singleNodeRun_}) {
    // A destructor cannot await, so each cancel is detached.
    if (run) detach(run->cancel());
  }
  if (eventSubscription_) eventSubscription_->cancel();
}

TunnelCapabilities MacTunnelPlatform::macCapabilities() {
  TunnelCapabilities caps;
  caps.kind = PlatformKind::macos;
  // No hot reload and no restore store, which matches reload() throwing and the restore saves
  // doing nothing.
  caps.supportsHotReload = false;
  caps.supportsPreconnectUrlTest = true;
  caps.supportsConnectedUrlTest = true;
  caps.supportsNtpProbe = true;
  caps.methods = {TunnelMethod::tun};
  caps.honoursClockOffset = true;
  caps.supportsRestoreStore = false;
  caps.physicalProbe = PhysicalProbeSupport::always;
  caps.supportsConnectedSingleUrlTest = true;
  return caps;
}

TunnelCapabilities MacTunnelPlatform::capabilities() const {
  return macCapabilities();
}

QCoro::Task<std::optional<Value>> MacTunnelPlatform::ask(const char* method, Value arguments) {
  // Every exception becomes none. A null reply is still a value, so callers must also check its
  // type.
  try {
    Value answer = co_await vpn_.invokeAsync(method, std::move(arguments));
    co_return answer;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

bool MacTunnelPlatform::tunnelActive() const {
  // A start still waiting for its reply counts as active, even before any status report.
  return startsInFlight_ > 0 || stateHint_ == TunnelState::connected ||
         stateHint_ == TunnelState::connecting || stateHint_ == TunnelState::disconnecting;
}

// --- connection control

QCoro::Task<> MacTunnelPlatform::prepare(TunnelMethod) {
  try {
    co_await vpn_.invokeAsync(tunnel_method::prepare);
  } catch (const channels::ChannelError& error) {
    throw MacFailures::fromPlatformException(error);
  } catch (const channels::NotImplementedError& error) {
    throw MacFailures::channelFailure(u8(tunnel_method::prepare), MacFailures::describe(error));
  }
}

QCoro::Task<> MacTunnelPlatform::start(TunnelStartRequest request) {
  // The config is kept before the call, whether or not the start succeeds.
  lastConfig_ = request.config.toUtf8();
  stateHint_ = TunnelState::connecting;
  // The counter is lowered on every exit: after channel errors below, and before any other
  // exception is rethrown.
  ++startsInFlight_;
  std::optional<MovaroFailure> failure;
  try {
    co_await vpn_.invokeAsync(tunnel_method::start, startArguments(request));
  } catch (const channels::ChannelError& error) {
    failure = MacFailures::fromPlatformException(error);
  } catch (const channels::NotImplementedError& error) {
    failure = MacFailures::channelFailure(u8(tunnel_method::start), MacFailures::describe(error));
  } catch (...) {
    --startsInFlight_;
    throw;
  }
  --startsInFlight_;
  if (failure) {
    // On failure the hint is cleared. On success it stays connecting until a status report
    // replaces it.
    stateHint_.reset();
    throw *failure;
  }
}

QCoro::Task<bool> MacTunnelPlatform::stop(StopReason reason) {
  // Only an active tunnel moves to disconnecting, so a stopped one is not marked as stopping.
  if (tunnelActive()) stateHint_ = TunnelState::disconnecting;
  const auto answer = co_await ask(tunnel_method::stop, entry("reason", utf8(toName(reason))));
  // True only for a boolean true reply.
  co_return answer && answer->is_boolean() && answer->get<bool>();
}

QCoro::Task<bool> MacTunnelPlatform::abortStart() {
  if (tunnelActive()) stateHint_ = TunnelState::disconnecting;
  const auto answer = co_await ask(tunnel_method::abortStart);
  co_return answer && answer->is_boolean() && answer->get<bool>();
}

QCoro::Task<std::optional<TunnelStatusReport>> MacTunnelPlatform::queryStatus() {
  const auto answer = co_await ask(tunnel_method::statusReport);
  // A reply without a known state word is dropped whole and leaves the hint unchanged.
  if (!answer || !answer->is_object()) co_return std::nullopt;
  const auto word = textAt(*answer, "state");
  const auto state = word ? tunnelStateFromName(*word) : std::nullopt;
  if (!state) co_return std::nullopt;
  stateHint_ = state;
  TunnelStatusReport report;
  report.state = *state;
  // Empty tag and phase texts are left unset.
  if (auto tag = textAt(*answer, "activeTag"); tag && !tag->isEmpty()) report.activeTag = tag;
  if (auto phase = textAt(*answer, "phase"); phase && !phase->isEmpty()) report.phase = phase;
  report.lastError = MacFailures::fromLastError(textAt(*answer, "lastError"));
  co_return report;
}

Registration MacTunnelPlatform::events(std::function<void(const PlatformEvent&)> listener) {
  // The listener is added before the subscription exists, so the first event already reaches it.
  Registration registration = eventListeners_.listen(std::move(listener));
  // The channel keeps one listener per event channel: one subscription serves every listener here.
  if (!eventSubscription_ || !eventSubscription_->active()) {
    // A subscription that has become inactive is replaced by a fresh one on the next registration.
    channels::EventCallbacks callbacks;
    callbacks.onEvent = [this](const Value& value) {
      // Events that do not decode are dropped.
      if (auto event = tunnel_wire::decodeEvent(value)) eventListeners_.publish(*event);
    };
    callbacks.onError = [](const channels::ChannelError&) {};  // an error does not end the stream
    eventSubscription_ = events_.listen(std::move(callbacks));
  }
  return registration;
}

// --- control of the running engine

QCoro::Task<std::optional<QString>> MacTunnelPlatform::control(const char* method, Value arguments) {
  Value answer;
  try {
    answer = co_await vpn_.invokeAsync(method, std::move(arguments));
  } catch (const std::exception& error) {
    // Unlike ask(), a failed call throws here. A non-string reply becomes none, which then leads
    // to the not-running failure.
    throw MacFailures::channelFailure(u8(method), MacFailures::describe(error));
  }
  if (!answer.is_string()) co_return std::nullopt;
  co_return QString::fromStdString(answer.get<std::string>());
}

QCoro::Task<> MacTunnelPlatform::setMode(RoutingMode mode) {
  const QString word = kernelNameOf(mode);
  const std::optional<QString> answer = co_await control(tunnel_method::setMode, entry("mode", utf8(word)));
  // "ok" returns, and "fail" is a refusal by the engine. Anything else, such as a null reply,
  // means the tunnel was not running.
  if (answer == u8("ok")) co_return;
  if (answer == u8("fail")) throw MovaroFailure(FailureCode::setModeFailed, u8("内核拒绝切到模式: ") + word);
  throw notRunning(u8(tunnel_method::setMode), answer);
}

QCoro::Task<> MacTunnelPlatform::switchNode(QString tag) {
  const std::optional<QString> answer = co_await control(tunnel_method::switchNode, entry("tag", utf8(tag)));
  if (answer == u8("ok")) co_return;
  if (answer == u8("fail"))
    throw MovaroFailure(FailureCode::switchNodeFailed, u8("内核拒绝切到线路: ") + tag);
  throw notRunning(u8(tunnel_method::switchNode), answer);
}

QCoro::Task<> MacTunnelPlatform::reload(QString) {
  throw UnsupportedOperationError(u8("macOS 小助手不支持热重载"));
  // The co_return makes this a coroutine, so the throw reaches the caller when the task is
  // awaited.
  co_return;
}

QCoro::Task<> MacTunnelPlatform::saveRestoreConfig(std::optional<QString>) {
  co_return;
}

QCoro::Task<> MacTunnelPlatform::saveRestoreMode(RoutingMode) {
  co_return;
}

// --- measurement and probes

QCoro::Task<std::optional<TrafficSample>> MacTunnelPlatform::trafficRate() {
  const auto answer = co_await ask(tunnel_method::stats);
  if (!answer || !answer->is_string()) co_return std::nullopt;
  // The reply is "up,down": "1200, 35" gives 1200 and 35. Exactly two parts are required, and each
  // must be a plain decimal after trimming.
  const QStringList parts = QString::fromStdString(answer->get<std::string>()).split(u',');
  if (parts.size() != 2) co_return std::nullopt;
  const auto up = json_numbers::decimalInt64(parts[0].trimmed());
  const auto down = json_numbers::decimalInt64(parts[1].trimmed());
  if (!up || !down) co_return std::nullopt;
  // Negative counts are clamped to 0.
  co_return TrafficSample{std::max<std::int64_t>(*up, 0), std::max<std::int64_t>(*down, 0)};
}

QCoro::Task<NetworkSnapshot> MacTunnelPlatform::currentNetwork() {
  const auto answer = co_await ask(tunnel_method::currentNetwork);
  // A failed or non-object reply yields an empty snapshot rather than none.
  if (!answer || !answer->is_object()) co_return NetworkSnapshot{};
  co_return tunnel_wire::decodeNetwork(*answer);
}

QCoro::Task<TunnelPreflight> MacTunnelPlatform::preflight(TunnelMethod) {
  auto limited = [this](const char* method) -> QCoro::Task<std::optional<Value>> {
    try {
      // Each call gets kPreflightCallLimit. A timeout or a non-object reply becomes none.
      auto answer = co_await withTimeout(scheduler_, kPreflightCallLimit, ask(method));
      if (answer && !answer->is_object()) answer.reset();
      co_return answer;
    } catch (const TimeoutError&) {
      co_return std::nullopt;
    }
  };
  // Both tasks are created before either is awaited.
  auto helperCall = limited(tunnel_method::helperProbe);
  auto conflictsCall = limited(tunnel_method::detectNetworkConflicts);
  const std::optional<Value> helper = co_await std::move(helperCall);
  const std::optional<Value> conflicts = co_await std::move(conflictsCall);
  // The decoder is told whether the tunnel is active, judged after both replies have arrived.
  co_return tunnel_wire::decodePreflight(conflicts, helper, tunnelActive());
}

QCoro::Task<QStringList> MacTunnelPlatform::conflictingApps() {
  co_return QStringList();
}

QCoro::Task<std::optional<PhysicalProbeResult>> MacTunnelPlatform::physicalProbe(PhysicalProbeRequest request,
                                                                                 CancelToken cancel) {
  // A probe that is already cancelled sends nothing.
  if (cancel.isCancelled()) co_return std::nullopt;
  auto done = std::make_shared<Completer<std::optional<Value>>>();
  // The reply, the time limit and a cancel each complete done. completeWith turns a failed call
  // into none.
  detach(completeWith(done, ask(tunnel_method::physicalProbe, tunnel_wire::toChannelArguments(request))));
  Timer limit = scheduler_.singleShot(kPhysicalProbeLimit, [done] { done->complete(std::nullopt); });
  Registration onCancel = cancel.onCancelled([done] { done->complete(std::nullopt); });
  const std::optional<Value> answer = co_await done->future();
  // The cancel is checked again so that a reply racing it is ignored.
  if (cancel.isCancelled() || !answer) co_return std::nullopt;
  co_return tunnel_wire::physicalProbeResultFromChannel(*answer);
}

QCoro::Task<QString> MacTunnelPlatform::ntpProbe(QString servers,
                                                 std::chrono::microseconds perServerTimeout) {
  return cli_.ntpProbe(std::move(servers), perServerTimeout);
}

QCoro::Task<> MacTunnelPlatform::setClockOffsetMs(std::int64_t offsetMs) {
  // The offset is only stored; no call is made.
  clockOffsetMs_ = offsetMs;
  co_return;
}

}  // namespace movaro
