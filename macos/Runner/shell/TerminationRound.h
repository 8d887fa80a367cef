#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/async/timer.h"

class QObject;

namespace movaro {
class Scheduler;
}

namespace movaro::runner {

// Every way of quitting (status item, main menu, App's "quitApp", closing the last window, the
// system's quit) enters one round: the helper is asked to stop the tunnel first and, beside it,
// App to save what it has not saved yet; the application ends after both answered or after 8 s,
// whichever comes first. Requests made while a round runs join it and are answered with it.
class TerminationRound {
 public:
  static constexpr std::chrono::seconds kHelperLimit{8};

  // `stopHelper` asks the helper to stop and calls its argument when it answered (from any
  // thread); `terminateNow` answers one pending request: the application ends; `saveApp`, when
  // given, asks App for its last save and calls its argument when App answered.
  struct Hooks {
    std::function<void(std::function<void()> answered)> stopHelper;
    std::function<void()> terminateNow;
    std::function<void(std::function<void()> answered)> saveApp{};
  };

  TerminationRound(Scheduler& scheduler, Hooks hooks);
  ~TerminationRound();
  TerminationRound(const TerminationRound&) = delete;
  TerminationRound& operator=(const TerminationRound&) = delete;

  // A terminate request; always answered later.
  void request();
  // Releases the current round: every pending request is answered once. Safe from any thread;
  // the work happens on the main thread.
  void finish();

  int pendingReplies() const { return pendingReplies_; }
  int round() const { return round_; }

 private:
  void release();
  // One of the round's awaited answers came; the round ends with the last.
  void answered(int round);

  Scheduler& scheduler_;
  Hooks hooks_;
  std::unique_ptr<QObject> mainThread_;
  // Cleared on destruction, so that a late answer of the helper finds nothing to release.
  std::shared_ptr<TerminationRound*> self_;
  int pendingReplies_ = 0;
  bool released_ = false;
  int round_ = 0;
  int awaited_ = 0;
  Timer limit_;
};

}  // namespace movaro::runner
