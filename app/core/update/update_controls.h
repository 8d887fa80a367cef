#pragma once

#include <functional>

#include <QCoro/QCoroTask>

#include "core/async/registration.h"
#include "core/update/update_state.h"

namespace movaro {

// What the interface needs of the update centre: its state, its changes, and the user's
// operations. UpdateCenter implements it; screen tests script it.
class UpdateControls {
 public:
  virtual ~UpdateControls() = default;

  virtual QCoro::Task<> start() = 0;
  virtual void onForeground() = 0;
  virtual QCoro::Task<> checkNow(bool manual = false) = 0;
  virtual QCoro::Task<> startUpdate() = 0;
  virtual QCoro::Task<> ignore() = 0;
  virtual void postpone() = 0;
  virtual void promptShown() = 0;
  virtual void backgroundDownload() = 0;
  virtual QCoro::Task<> confirmMeteredDownload() = 0;
  virtual void cancelMeteredDownload() = 0;
  virtual QCoro::Task<> requestInstallPermission() = 0;
  virtual void clearManualResult() = 0;

  virtual bool supported() const = 0;
  virtual const UpdateState& state() const = 0;
  // Every new state, in order.
  [[nodiscard]] virtual Registration listenChanges(std::function<void(const UpdateState&)> listener) = 0;
};

}  // namespace movaro
