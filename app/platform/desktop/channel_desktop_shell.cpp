/*
 * Forwards the desktop-shell calls to the bridge's method channel. Tray labels and models go out
 * as one-way invocations, and pushTray also keeps the last model and re-sends it on a periodic
 * timer. The login-item and close-behaviour calls go through askOrFail, which turns channel errors
 * into MacFailures channel failures. launchedHidden reads "launchInfo" and treats any failure or
 * malformed answer as false.
 */
#include "platform/desktop/channel_desktop_shell.h"

#include "platform/desktop/desktop_bridge.h"
#include "platform/desktop/desktop_wire.h"
#include "platform/macos/mac_failures.h"

namespace movaro {

namespace {

using channels::Value;

// Only a JSON true counts; a null, a string or a number reads as false.
bool isTrue(const Value& value) {
  return value.is_boolean() && value.get<bool>();
}

// flag("on", true) gives {"on": true}.
Value flag(const char* key, bool value) {
  Value map = Value::object();
  map[key] = value;
  return map;
}

// Asks and hands channel failures on as the application's failure.
QCoro::Task<Value> askOrFail(const channels::MethodChannel& channel, const char* method,
                             Value arguments = nullptr) {
  try {
    co_return co_await channel.invokeAsync(method, std::move(arguments));
  } catch (const std::exception& error) {
    throw MacFailures::channelFailure(QString::fromUtf8(method), MacFailures::describe(error));
  }
}

}  // namespace

ChannelDesktopShell::ChannelDesktopShell(std::shared_ptr<DesktopBridge> bridge, Scheduler& scheduler)
    : bridge_(std::move(bridge)), scheduler_(scheduler) {}

Registration ChannelDesktopShell::commands(std::function<void(const TrayCommand&)> listener) {
  return bridge_->commands(std::move(listener));
}

void ChannelDesktopShell::pushTrayLabels(TrayLabels labels) {
  bridge_->channel().invoke("labels", desktop_wire::trayLabelsToWire(labels));
}

void ChannelDesktopShell::pushTray(TrayModel model) {
  // Compared before the move, since the new model replaces the old one.
  const bool same = lastModel_ == model;
  lastModel_ = std::move(model);
  // An unchanged model with the timer running is not sent at once; the periodic re-send carries
  // it. A new or changed model goes out now, and the timer is set up anew.
  if (same && resend_.isActive()) return;
  sendModel();
  resend_ = scheduler_.periodic(kResendPeriod, [this] { sendModel(); });
}

void ChannelDesktopShell::sendModel() {
  if (lastModel_) bridge_->channel().invoke("model", desktop_wire::trayModelToWire(*lastModel_));
}

QCoro::Task<bool> ChannelDesktopShell::autoStartGet() {
  const Value answer = co_await askOrFail(bridge_->channel(), "autoStartGet");
  co_return isTrue(answer);
}

QCoro::Task<bool> ChannelDesktopShell::autoStartSet(bool on) {
  const Value answer = co_await askOrFail(bridge_->channel(), "autoStartSet", flag("on", on));
  co_return isTrue(answer);
}

QCoro::Task<bool> ChannelDesktopShell::launchedHidden() {
  // The bridge handler is ensured before asking, as takeLaunchUrl also does.
  bridge_->ensureHandler();
  try {
    const Value answer = co_await bridge_->channel().invokeAsync("launchInfo");
    if (!answer.is_object()) co_return false;
    const auto hidden = answer.find("hidden");
    co_return hidden != answer.end() && isTrue(*hidden);
  } catch (const std::exception&) {
    // A failed call reads as a normal, visible launch.
    co_return false;
  }
}

Registration ChannelDesktopShell::beforeQuit(std::function<QCoro::Task<>()> handler) {
  return bridge_->beforeQuit(std::move(handler));
}

QCoro::Task<> ChannelDesktopShell::setCloseBehavior(bool keepRunning) {
  // The answer is ignored; only a channel failure reaches the caller.
  co_await askOrFail(bridge_->channel(), "closeBehavior", flag("keepRunning", keepRunning));
}

}  // namespace movaro
