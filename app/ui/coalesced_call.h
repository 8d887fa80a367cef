#pragma once

#include <Qt>
#include <QMetaObject>
#include <QObject>

namespace movaro {

// Many requests within one turn of the event loop make one call on the next turn, as a frame
// would; `done()` from a direct call in between drops the pending one. Lives inside its owner,
// whose lifetime bounds the queued call.
class CoalescedCall {
 public:
  template <typename Call>
  void request(QObject* owner, Call call) {
    if (pending_) return;
    pending_ = true;
    QMetaObject::invokeMethod(
        owner,
        [this, call] {
          if (pending_) call();
        },
        Qt::QueuedConnection);
  }
  void done() { pending_ = false; }

 private:
  bool pending_ = false;
};

}  // namespace movaro
