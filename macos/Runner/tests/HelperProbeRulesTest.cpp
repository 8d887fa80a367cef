// The helper probe's verdict and map, and its time limit on virtual time with held checks.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <atomic>
#include <semaphore>

#include "ConnectionCheck.h"
#include "core/async/fake_scheduler.h"

namespace movaro::runner {
namespace {

using ConnectionCheckRules::HelperFacts;
using ConnectionCheckRules::HelperVerdictWord;
using ConnectionCheckRules::VersionReply;
using nlohmann::ordered_json;
using Kind = VersionReply::Kind;

// The rules apply in order: a non-empty quarantine list, then a non-empty failure text, then the
// version reply. Only an answer equal to the expected "36" is ready; 35, 37 and an empty text are
// all helperTooOld.
TEST(HelperVerdict, FirstRuleThatAppliesDecides) {
  struct Case {
    const char* name;
    HelperFacts facts;
    HelperVerdictWord word;
    std::optional<QString> message;
  };
  const QStringList q{QStringLiteral("/x/movaro-helper")};
  const auto boom = QStringLiteral("装不上");
  const std::vector<Case> cases{
      {"ready", {{}, {}, {Kind::answered, "36"}}, HelperVerdictWord::ready, {}},
      {"unreachable", {{}, {}, {Kind::unreachable, {}}}, HelperVerdictWord::notInstalled, {}},
      {"silent", {{}, {}, {Kind::noAnswer, {}}}, HelperVerdictWord::noAnswer, {}},
      {"older", {{}, {}, {Kind::answered, "35"}}, HelperVerdictWord::helperTooOld, {}},
      {"newer", {{}, {}, {Kind::answered, "37"}}, HelperVerdictWord::helperTooOld, {}},
      {"no version text", {{}, {}, {Kind::answered, {}}}, HelperVerdictWord::helperTooOld, {}},
      {"quarantine wins over all", {q, boom, {Kind::answered, "36"}}, HelperVerdictWord::quarantined, {}},
      {"failure wins over the version", {{}, boom, {Kind::answered, "36"}}, HelperVerdictWord::installFailed, boom},
      {"failure wins over unreachable", {{}, boom, {Kind::unreachable, {}}}, HelperVerdictWord::installFailed, boom},
      {"an empty failure text counts as none", {{}, QString(), {Kind::unreachable, {}}}, HelperVerdictWord::notInstalled, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the version the helper must report.
    const auto [word, message] = ConnectionCheckRules::helperVerdict(c.facts, QStringLiteral("36"));
    EXPECT_EQ(word, c.word);
    EXPECT_EQ(message, c.message);
  }
}

TEST(HelperVerdict, TheMapCarriesAMessageOnlyWithInstallFailed) {
  const QStringList lines{QStringLiteral("a"), QStringLiteral("b")};
  // The message key appears only with installFailed. A quarantine drops the failure's message even
  // when one exists, and detail is always present, as an empty array when there are no lines.
  EXPECT_EQ(ConnectionCheck::encodeHelper({{}, QStringLiteral("坏了"), {Kind::answered, "36"}}, lines),
            (ordered_json{{"verdict", "installFailed"}, {"detail", {"a", "b"}}, {"message", "坏了"}}));
  EXPECT_EQ(ConnectionCheck::encodeHelper({{"/x"}, QStringLiteral("坏了"), {Kind::answered, "36"}}, lines),
            (ordered_json{{"verdict", "quarantined"}, {"detail", {"a", "b"}}}));
  EXPECT_EQ(ConnectionCheck::encodeHelper({{}, {}, {Kind::unreachable, {}}}, {}),
            (ordered_json{{"verdict", "notInstalled"}, {"detail", ordered_json::array()}}));
}

template <typename F>
bool processUntil(F done) {
  QElapsedTimer guard;
  guard.start();
  while (!done() && guard.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// Sources over an imagined layout where nothing exists, with a gate before the file checks and
// one before the version answer.
struct HeldSources {
  // Both gates start closed, holding the file check and the version request.
  std::binary_semaphore files{0}, version{0};
  std::atomic<int> finished{0};
  std::atomic<bool> asking{false};
  std::optional<QString> failure;

  HelperProbeSources make() {
    HelperProbeSources s;
    s.helperPath = QStringLiteral("/h/movaro-helper");
    s.corePath = QStringLiteral("/h/movaro-core");
    s.launchDaemonPlist = QStringLiteral("/d/x.plist");
    s.socketPath = QStringLiteral("/r/sock");
    s.recentInstallFailure = [this] { return failure; };
    s.exists = [this](const QString& path) {
      if (path == QStringLiteral("/h/movaro-helper")) {
        // Acquiring then releasing makes the gate pass-through once opened, so every later check
        // of this path goes on without waiting.
        files.acquire();
        files.release();
      }
      // Only the helper binary exists; core, daemon definition and socket all read as absent in
      // the detail lines.
      return path == QStringLiteral("/h/movaro-helper");
    };
    s.quarantined = [](const QString&) { return false; };
    s.askVersion = [this](double timeout) {
      // The probe must ask for the version with a 3-second timeout.
      EXPECT_EQ(timeout, 3.0);
      // Set before blocking, so the test can see the request has begun.
      asking = true;
      version.acquire();
      // Counts version requests that returned after their gate opened.
      ++finished;
      return VersionReply{Kind::answered, QStringLiteral("36")};
    };
    return s;
  }
};

TEST(HelperProbeTimeLimit, ChecksNotDoneGiveOnlyDetailAfterFiveSeconds) {
  FakeScheduler scheduler;
  ConnectionCheck check(scheduler, {});
  HeldSources held;
  check.setHelperSources(held.make());
  std::vector<ordered_json> answers;
  check.helperProbe([&](ordered_json m) { answers.push_back(std::move(m)); });
  // At 4999 ms of virtual time nothing is answered; the one-millisecond step to 5000 triggers the
  // time limit.
  scheduler.advance(std::chrono::milliseconds(4999));
  EXPECT_TRUE(answers.empty());
  scheduler.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], (ordered_json{{"detail", {"体检超时：文件检查都没做完"}}}));

  held.files.release();
  held.version.release();
  // Waits for the held work to finish. The two processEvents calls let any queued late delivery
  // run before the count is checked.
  ASSERT_TRUE(processUntil([&] { return held.finished.load() == 1; }));
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(answers.size(), 1u) << "the late map is dropped";
}

TEST(HelperProbeTimeLimit, AVersionRequestPastTheLimitCountsAsNoAnswerButAFailureStillWins) {
  for (const bool failed : {false, true}) {
    SCOPED_TRACE(failed);
    FakeScheduler scheduler;
    ConnectionCheck check(scheduler, {});
    HeldSources held;
    if (failed) held.failure = QStringLiteral("装不上");
    check.setHelperSources(held.make());
    std::vector<ordered_json> answers;
    check.helperProbe([&](ordered_json m) { answers.push_back(std::move(m)); });
    held.files.release();
    // The facts are stored just before the version request, which the gate holds.
    ASSERT_TRUE(processUntil([&] { return held.asking.load(); }));
    // Five virtual seconds pass while the version request is held. The answer keeps the stored
    // file facts, adds the cooldown line when a failure exists, and ends with the timeout line.
    scheduler.advance(std::chrono::seconds(5));
    ASSERT_EQ(answers.size(), 1u);
    ordered_json lines = {"已装: /h/movaro-helper", "未装: /h/movaro-core", "LaunchDaemon: 没有", "通信入口: 不在"};
    if (failed) lines.push_back("安装冷却: 60 秒内装过且失败");
    lines.push_back("体检超时：version 没在时限内答上话");
    ordered_json expected{{"verdict", failed ? "installFailed" : "noAnswer"}, {"detail", lines}};
    if (failed) expected["message"] = "装不上";
    EXPECT_EQ(answers[0], expected);
    // Lets the held request return, and waits for it, before `held` is destroyed at the end of the
    // iteration.
    held.version.release();
    ASSERT_TRUE(processUntil([&] { return held.finished.load() == 1; }));
  }
}

}  // namespace
}  // namespace movaro::runner
