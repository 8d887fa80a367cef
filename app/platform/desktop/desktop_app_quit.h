#pragma once

#include <memory>

#include <QCoro/QCoroTask>

namespace movaro {

class DesktopBridge;

// Asks the native application to quit (the update installer ends App this way).
class DesktopAppQuit {
 public:
  explicit DesktopAppQuit(std::shared_ptr<DesktopBridge> bridge);
  // False on any failure.
  QCoro::Task<bool> request();

 private:
  std::shared_ptr<DesktopBridge> bridge_;
};

}  // namespace movaro
