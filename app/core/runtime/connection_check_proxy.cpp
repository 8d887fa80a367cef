// The connection check's proxy slot.
#include <array>
#include <utility>

#include "core/async/shared_future.h"
#include "core/runtime/connection_check_run.h"

namespace movaro::connection_check_detail {

namespace {

using std::chrono::seconds;

// The index is the enum's underlying value, so the array order must match ok, failed, timedOut.
QString nameOf(AccessOutcome outcome) {
  static const std::array<const char*, 3> names{"ok", "failed", "timedOut"};
  return QString::fromLatin1(names[static_cast<std::size_t>(outcome)]);
}

}  // namespace

// --- proxy
QCoro::Task<> CheckRun::proxy([[maybe_unused]] std::shared_ptr<CheckRun> keep) {
  // Busy phases get a fixed busy row. Connected runs live access tests. Disconnected and failed
  // fall through to the platform preflight.
  switch (phase_) {
    case CheckPhase::connecting:
    case CheckPhase::disconnecting:
      settle(CheckSlot::proxy, Rules::proxyBusyRow(phase_));
      co_return;
    case CheckPhase::connected:
      co_await proxyConnected(keep);
      co_return;
    case CheckPhase::disconnected:
    case CheckPhase::failed:
      break;
  }
  const TunnelPreflight preflight = co_await readPreflight(keep);
  if (stopped()) co_return;
  // Each preflight line is kept in the run's notes before the row is chosen.
  for (const QString& line : preflight.lines) note(QStringLiteral("preflight: ") + line);
  // The last failure and its text let preflightRow fall back to pre.lastFailure when the preflight
  // itself finds nothing.
  settle(CheckSlot::proxy,
         Rules::preflightRow(preflight, lastFailure_, context_.failureText, context_.tunnelMethod, caps_.kind));
}

// A 6 s timeout is silent, and other errors are only warned. Both give a default-constructed
// preflight, so a failed read never fails the proxy slot; a stop is rethrown.
QCoro::Task<TunnelPreflight> CheckRun::readPreflight([[maybe_unused]] std::shared_ptr<CheckRun> keep) {
  try {
    co_return co_await bound(seconds(6), s_.platform.preflight(context_.tunnelMethod));
  } catch (const RunStopped&) {
    throw;
  } catch (const TimeoutError&) {
  } catch (...) {
    warn(QStringLiteral("preflight threw: ") + describeException(std::current_exception()));
  }
  co_return TunnelPreflight{};
}

// Sends one uncached request, capped at 5 s for each timeout and 1024 bytes, and reduces it to ok,
// failed or timedOut.
QCoro::Task<AccessOutcome> CheckRun::access([[maybe_unused]] std::shared_ptr<CheckRun> keep, QUrl uri, HttpMethod method, bool expect204) {
  HttpRequestSpec request;
  request.method = method;
  request.uri = uri;
  request.headers.insert(QStringLiteral("Cache-Control"), QStringLiteral("no-cache"));
  request.connectTimeout = seconds(5);
  request.responseTimeout = seconds(5);
  request.totalTimeout = seconds(5);
  request.maxBytes = 1024;
  try {
    const HttpResult result = co_await bound(std::nullopt, s_.http.send(request, runToken_));
    // The no-content probe must return exactly 204. Any other request accepts 200 to 399, so a
    // redirect counts as reachable.
    if (expect204) co_return result.status == 204 ? AccessOutcome::ok : AccessOutcome::failed;
    co_return result.status >= 200 && result.status <= 399 ? AccessOutcome::ok : AccessOutcome::failed;
  } catch (const RunStopped&) {
    throw;
  } catch (const HttpTransportException& e) {
    // Only a transport timeout maps to timedOut; proxyConnectedRow needs both probes timed out to
    // choose proxy.timeout.
    co_return e.kind() == HttpFailureKind::timedOut ? AccessOutcome::timedOut : AccessOutcome::failed;
  } catch (...) {
    co_return AccessOutcome::failed;
  }
}

QCoro::Task<> CheckRun::proxyConnected([[maybe_unused]] std::shared_ptr<CheckRun> keep) {
  const bool windowsQuick = caps_.kind == PlatformKind::windows && context_.tunnelMethod == TunnelMethod::quick;
  // The overseas GET, the domestic HEAD and, on Windows quick mode only, a preflight all start
  // here and run concurrently. They are then awaited in order.
  const auto overseas =
      SharedFuture<AccessOutcome>::fromTask(access(keep, targets_.overseasNoContent, HttpMethod::get, true));
  const auto domestic =
      SharedFuture<AccessOutcome>::fromTask(access(keep, targets_.domesticPage, HttpMethod::head, false));
  std::optional<SharedFuture<TunnelPreflight>> preflightFuture;
  if (windowsQuick) preflightFuture = SharedFuture<TunnelPreflight>::fromTask(readPreflight(keep));

  const AccessOutcome overseasOutcome = co_await bound(std::nullopt, overseas.get());
  const AccessOutcome domesticOutcome = co_await bound(std::nullopt, domestic.get());
  const TunnelPreflight preflight =
      preflightFuture ? co_await bound(std::nullopt, preflightFuture->get()) : TunnelPreflight{};
  if (stopped()) co_return;
  note(QStringLiteral("access overseas=") + nameOf(overseasOutcome) + QStringLiteral(" domestic=") +
       nameOf(domesticOutcome));

  // The local network is assumed fine unless both probes failed; only then is the local check
  // awaited.
  std::optional<bool> localOk = true;
  std::optional<QString> localAdvice;
  if (overseasOutcome != AccessOutcome::ok && domesticOutcome != AccessOutcome::ok) {
    const LocalOutcome local = co_await awaitLocal();
    if (stopped()) co_return;
    // Without a local probe result the local state is unknown (nullopt), which keeps
    // proxyConnectedRow from using the local advice.
    localOk = local.probe ? std::optional<bool>(local.row.state == CheckRowState::passed) : std::nullopt;
    localAdvice = local.row.advice;
  }
  // A foreign system proxy counts only on Windows quick mode, and proxyConnectedRow checks it
  // before any access result.
  const bool systemProxyTaken = windowsQuick && preflight.foreignSystemProxy == true;
  const CheckRow row = Rules::proxyConnectedRow(preflight.conflictingApps, domesticOutcome, localAdvice,
                                                overseasOutcome, localOk, systemProxyTaken);
  // Only proxy.timeout and proxy.down request escalation; one-sided failures do not.
  if (row.code == QStringLiteral("proxy.timeout") || row.code == QStringLiteral("proxy.down")) escalationWanted_ = true;
  settle(CheckSlot::proxy, row);
}

}  // namespace movaro::connection_check_detail
