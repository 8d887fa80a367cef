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
  const int noted = round_;
  awaited_ = hooks_.saveApp ? 2 : 1;
  // Answers may come from any thread; they are counted on the main thread.
  const auto answer = [weak, noted] {
    const auto self = weak.lock();
    if (!self || !*self) return;
    QMetaObject::invokeMethod(
        (*self)->mainThread_.get(),
        [weak, noted] {
          if (const auto live = weak.lock(); live && *live) (*live)->answered(noted);
        },
        Qt::QueuedConnection);
  };
  hooks_.stopHelper(answer);
  if (hooks_.saveApp) hooks_.saveApp(answer);
  limit_ = scheduler_.singleShot(kHelperLimit, [this, noted] {
    if (round_ == noted) finish();
  });
}

void TerminationRound::answered(int round) {
  if (round != round_ || released_) return;
  if (--awaited_ <= 0) release();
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
