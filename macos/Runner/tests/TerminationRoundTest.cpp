/*
 * Drives TerminationRound on a FakeScheduler and the Qt event queue to check how quit requests are
 * grouped into rounds. A round asks the helper to stop once and, when a third hook is given, asks
 * App to save once. It then ends every pending quit when all asked parties have answered, or at 8
 * s, whichever comes first. Answers are delivered on the main thread through posted events, so
 * each test pumps events with deliverPosted() before counting terminations. Late answers, answers
 * from another thread and answers after the round object is gone are expected to change nothing.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <thread>

#include "TerminationRound.h"
#include "core/async/fake_scheduler.h"

namespace movaro::runner {
namespace {

using namespace std::chrono_literals;

// Pumps the event loop several times, so that posted answers and anything they post in turn are
// handled before the test checks.
void deliverPosted() {
  for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
}

// Harness with the two-hook round. stopRequests counts stop requests and terminations counts end
// calls. answerHelper keeps the callback the round handed to the stop hook, so a test decides
// when, and from which thread, the helper answers.
struct Round {
  FakeScheduler fake{Instant::fromMillisSinceEpoch(1767225600000)};
  int stopRequests = 0;
  int terminations = 0;
  std::function<void()> answerHelper;
  // The first hook is the stop request and the second is the end hook, which the tests expect to
  // run once per pending quit.
  TerminationRound round{fake, {[this](std::function<void()> answered) {
                                  ++stopRequests;
                                  answerHelper = std::move(answered);
                                },
                                [this] { ++terminations; }}};

  // Moves the fake clock, then pumps events so anything its timers post is handled before the next
  // check.
  void advance(std::chrono::milliseconds by) {
    fake.advance(by);
    deliverPosted();
  }
};

// Two quits at 0 s share one stop request but each keeps its own reply. At 2 s nothing has ended,
// the helper's answer ends both, and the 8 s check at 9 s finds nothing left to end.
TEST(TerminationRound, QuickSuccessiveQuitsShareOneStopAndEndTogetherOnTheHelpersAnswer) {
  Round r;
  r.round.request();
  r.round.request();
  EXPECT_EQ(r.stopRequests, 1);
  EXPECT_EQ(r.round.pendingReplies(), 2);
  r.advance(2s);
  EXPECT_EQ(r.terminations, 0);
  r.answerHelper();
  deliverPosted();
  EXPECT_EQ(r.terminations, 2);
  EXPECT_EQ(r.round.pendingReplies(), 0);
  // The 8 s check later finds the round released.
  r.advance(7s);
  EXPECT_EQ(r.terminations, 2);
}

// With no answer, the end comes at exactly 8000 ms: 7999 ms leaves the round open, and 1 ms more
// ends it.
TEST(TerminationRound, SilentHelperEndsTheApplicationAtEightSeconds) {
  Round r;
  r.round.request();
  r.advance(7999ms);
  EXPECT_EQ(r.terminations, 0);
  r.advance(1ms);
  EXPECT_EQ(r.terminations, 1);
  // Its late answer changes nothing.
  r.answerHelper();
  deliverPosted();
  EXPECT_EQ(r.terminations, 1);
}

TEST(TerminationRound, AnswerFromTheHelpersThreadIsHandledOnTheMainThread) {
  Round r;
  r.round.request();
  // The answer is called on another thread. It may only post, and the end must wait until the main
  // thread processes events.
  std::thread helper([&] { r.answerHelper(); });
  helper.join();
  EXPECT_EQ(r.terminations, 0);  // nothing touched off the main thread
  deliverPosted();
  EXPECT_EQ(r.terminations, 1);
}

// The second round starts at the same instant as the first, so it runs its own 8 s timer: at 7 s
// it is still open, at 8 s it ends. round() counts rounds from 1.
TEST(TerminationRound, AQuitAfterAReleasedRoundStartsANewOne) {
  Round r;
  r.round.request();
  r.answerHelper();
  deliverPosted();
  ASSERT_EQ(r.terminations, 1);
  r.round.request();
  EXPECT_EQ(r.round.round(), 2);
  EXPECT_EQ(r.stopRequests, 2);
  // The first round's timer does not release the second.
  r.advance(7s);
  EXPECT_EQ(r.terminations, 1);
  r.advance(1s);
  EXPECT_EQ(r.terminations, 2);
}

// App's last save runs beside the helper's stop: the application ends once both answered, or at
// 8 s when App never does; either answer may come first.
TEST(TerminationRound, TheRoundWaitsForAppsLastSaveWithinTheSameBound) {
  // Harness with the third hook, App's last save. saveRequests shows that it is asked once per
  // round, like the stop.
  struct WithApp {
    FakeScheduler fake{Instant::fromMillisSinceEpoch(1767225600000)};
    int terminations = 0;
    int saveRequests = 0;
    std::function<void()> answerHelper;
    std::function<void()> answerApp;
    TerminationRound round{fake,
                           {[this](std::function<void()> answered) { answerHelper = std::move(answered); },
                            [this] { ++terminations; },
                            [this](std::function<void()> answered) {
                              ++saveRequests;
                              answerApp = std::move(answered);
                            }}};
  };
  // Both orders of the two answers: after the first, nothing ends; after the second, both pending
  // quits end together.
  for (const bool appFirst : {false, true}) {
    SCOPED_TRACE(appFirst ? "App answers first" : "the helper answers first");
    WithApp r;
    r.round.request();
    r.round.request();
    EXPECT_EQ(r.saveRequests, 1);
    (appFirst ? r.answerApp : r.answerHelper)();
    deliverPosted();
    EXPECT_EQ(r.terminations, 0) << "ended before the other answer";
    (appFirst ? r.answerHelper : r.answerApp)();
    deliverPosted();
    EXPECT_EQ(r.terminations, 2);
  }
  // The helper answers but App never does, so only the 8 s bound ends the round.
  WithApp silent;
  silent.round.request();
  silent.answerHelper();
  deliverPosted();
  silent.fake.advance(7999ms);
  deliverPosted();
  EXPECT_EQ(silent.terminations, 0);
  silent.fake.advance(1ms);
  deliverPosted();
  EXPECT_EQ(silent.terminations, 1);
  silent.answerApp();  // late: changes nothing
  deliverPosted();
  EXPECT_EQ(silent.terminations, 1);
}

// The round is destroyed while its stop is still outstanding; calling the kept answer afterwards
// must end nothing.
TEST(TerminationRound, AnswerAfterTheRoundIsGoneDoesNothing) {
  std::function<void()> answer;
  int terminations = 0;
  {
    FakeScheduler fake{Instant::fromMillisSinceEpoch(1767225600000)};
    TerminationRound round(fake, {[&](std::function<void()> answered) { answer = std::move(answered); },
                                  [&] { ++terminations; }});
    round.request();
  }
  answer();
  deliverPosted();
  EXPECT_EQ(terminations, 0);
}

}  // namespace
}  // namespace movaro::runner
