/*
 * Routes the native side's calls on bridge/tray. Tray commands and links reach listeners through
 * two broadcasts, and "willQuit" runs the single before-quit handler before it is answered. The
 * call handler is installed once, on the first registration, and removed in the destructor. The
 * shared alive flag lets registrations outlive the bridge.
 */
#include "platform/desktop/desktop_bridge.h"

#include "channels/channel_error.h"
#include "core/async/detach.h"

namespace movaro {

namespace {

// The native side waits for this answer, whatever the task ended with.
QCoro::Task<> answerAfter(QCoro::Task<> task, channels::MethodResult result) {
  // Errors of the handler's task are swallowed so that the native side always gets its answer.
  try {
    co_await std::move(task);
  } catch (...) {
  }
  result.success();
}

}  // namespace

DesktopBridge::DesktopBridge(channels::BinaryMessenger& messenger) : channel_(messenger, "bridge/tray") {}

DesktopBridge::~DesktopBridge() {
  *alive_ = false;
  if (handlerInstalled_) channel_.setMethodCallHandler({});
}

// A second call replaces the stored handler. The returned registration clears it only while the
// alive flag says the bridge still exists.
Registration DesktopBridge::beforeQuit(std::function<QCoro::Task<>()> handler) {
  ensureHandler();
  beforeQuit_ = std::move(handler);
  std::weak_ptr<bool> alive = alive_;
  return Registration([this, alive] {
    if (const auto live = alive.lock(); live && *live) beforeQuit_ = {};
  });
}

Registration DesktopBridge::commands(std::function<void(const TrayCommand&)> listener) {
  ensureHandler();
  return commands_.listen(std::move(listener));
}

Registration DesktopBridge::links(std::function<void(const QString&)> listener) {
  ensureHandler();
  return links_.listen(std::move(listener));
}

void DesktopBridge::ensureHandler() {
  if (handlerInstalled_) return;
  handlerInstalled_ = true;
  // An unknown method throws NotImplementedError. The three event methods are answered with
  // success once onNativeCall returns.
  channel_.setMethodCallHandler([this](const channels::MethodCall& call, channels::MethodResult result) {
    if (call.method == "willQuit") {
      if (!beforeQuit_) return result.success();
      detach(answerAfter(beforeQuit_(), std::move(result)));
      return;
    }
    if (call.method != "trayToggle" && call.method != "trayOpen" && call.method != "openUrl") {
      throw channels::NotImplementedError("bridge/tray 不认识 " + call.method);
    }
    onNativeCall(call.method, call.arguments);
    result.success();
  });
}

// trayToggle ignores its argument. trayOpen needs a string that names a known page; otherwise
// nothing reaches the listeners.
std::optional<TrayCommand> DesktopBridge::decodeCommand(const std::string& method,
                                                        const channels::Value& argument) {
  if (method == "trayToggle") return TrayToggle{};
  if (method != "trayOpen" || !argument.is_string()) return std::nullopt;
  const auto page = trayPageFromName(QString::fromStdString(argument.get<std::string>()));
  if (!page) return std::nullopt;
  return TrayOpen{*page};
}

void DesktopBridge::onNativeCall(const std::string& method, const channels::Value& argument) {
  if (method == "openUrl") {
    if (argument.is_string() && !argument.get<std::string>().empty()) {
      links_.publish(QString::fromStdString(argument.get<std::string>()));
    }
    return;
  }
  if (auto command = decodeCommand(method, argument)) commands_.publish(*command);
}

}  // namespace movaro
