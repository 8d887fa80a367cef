#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "channels/method_channel.h"
#include "core/async/sync_broadcast.h"
#include "core/model/tray.h"

namespace movaro {

// The one owner of bridge/tray, shared by the shell, the links, the file hand-off and the quit
// request. The channel carries calls both ways: the handler of the native side's calls
// ("trayToggle", "trayOpen", "openUrl", "willQuit") is installed on first need.
class DesktopBridge {
 public:
  explicit DesktopBridge(channels::BinaryMessenger& messenger);
  ~DesktopBridge();
  DesktopBridge(const DesktopBridge&) = delete;
  DesktopBridge& operator=(const DesktopBridge&) = delete;

  const channels::MethodChannel& channel() const { return channel_; }

  // Both install the handler first. Events sent before anyone listens are lost.
  [[nodiscard]] Registration commands(std::function<void(const TrayCommand&)> listener);
  [[nodiscard]] Registration links(std::function<void(const QString&)> listener);
  // "willQuit" is answered once the handler's task has ended (at once without a handler).
  [[nodiscard]] Registration beforeQuit(std::function<QCoro::Task<>()> handler);
  void ensureHandler();

  static std::optional<TrayCommand> decodeCommand(const std::string& method, const channels::Value& argument);

 private:
  void onNativeCall(const std::string& method, const channels::Value& argument);

  channels::MethodChannel channel_;
  SyncBroadcast<TrayCommand> commands_;
  SyncBroadcast<QString> links_;
  std::function<QCoro::Task<>()> beforeQuit_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool handlerInstalled_ = false;
};

}  // namespace movaro
