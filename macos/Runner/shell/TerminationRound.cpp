#include "TerminationRound.h"

#include <QMetaObject>
#include <QObject>

#include "core/async/scheduler.h"

namespace movaro::runner {

TerminationRound::TerminationRound(Scheduler& scheduler, Hooks hooks)
    : scheduler_(scheduler),
      hooks_(std::move(hooks)),
      mainThread_(std::make_unique<QObject>()),
      self_(std::make_shared<TerminationRound*>(this)) {}

TerminationRound::~TerminationRound() { *self_ = nullptr; }

void TerminationRound::request() {
  if (pendingReplies_ == 0) {
    released_ = false;
    ++round_;
  }
  ++pendingReplies_;
  if (pendingReplies_ > 1) return;  // joins the round under way

  std::weak_ptr<TerminationRound*> weak = self_;
  hooks_.stopHelper([weak] {
    if (const auto self = weak.lock(); self && *self) (*self)->finish();
  });
  const int noted = round_;
  limit_ = scheduler_.singleShot(kHelperLimit, [this, noted] {
    if (round_ == noted) finish();
  });
}

void TerminationRound::finish() {
  // The helper's answer may come from its own thread; the counters live on the main thread.
  std::weak_ptr<TerminationRound*> weak = self_;
  QMetaObject::invokeMethod(
      mainThread_.get(),
      [weak] {
        if (const auto self = weak.lock(); self && *self) (*self)->release();
      },
      Qt::QueuedConnection);
}

void TerminationRound::release() {
  if (released_) return;
  released_ = true;
  while (pendingReplies_ > 0) {
    --pendingReplies_;
    hooks_.terminateNow();
  }
}

}  // namespace movaro::runner
