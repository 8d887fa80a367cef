/*
 * Runs the helper probe on a detached thread, with a 5-second timer as fallback. The thread does
 * the file checks, adds notes on translocation and the install cool-down, then makes one version
 * request. It publishes its detail lines and facts into the shared HelperProbeRun before asking
 * for the version. So a time-out after the file checks still reports them, with the version marked
 * as no answer, while an earlier time-out sends only detail lines. `encodeHelper` turns the facts
 * into a verdict, the detail and, for a failed install, a message.
 */
#include <thread>

#include <QCoreApplication>
#include <QMetaObject>

#include "ConnectionCheck.h"
#include "ProbeSync.h"
#include "core/async/scheduler.h"

namespace movaro::runner {

using ConnectionCheckRules::HelperFacts;
using ConnectionCheckRules::VersionReply;

namespace {

// The version that the verdict compares the helper's answer against.
constexpr auto kExpectedHelperVersion = "36";

// Shared by the timer and the thread; `facts` stays none until the file checks are done.
struct HelperProbeRun {
  explicit HelperProbeRun(std::function<void(nlohmann::ordered_json)> completion) : reply(std::move(completion)) {}
  OnceReply<nlohmann::ordered_json> reply;
  LockedBox<std::optional<HelperFacts>> facts;
  LockedBox<QStringList> detail;
};

// Each of the helper and core paths is reported as missing, installed, or installed with a
// quarantine mark; quarantined paths are also added to `quarantined`. The plist and socket are
// then reported present or absent.
QStringList fileLines(const HelperProbeSources& s, QStringList& quarantined) {
  QStringList lines;
  for (const auto& path : {s.helperPath, s.corePath}) {
    if (!s.exists(path)) {
      lines << QStringLiteral("未装: ") + path;
    } else if (s.quarantined(path)) {
      quarantined << path;
      lines << QStringLiteral("已装: ") + path + QStringLiteral("（★仍带隔离标记）");
    } else {
      lines << QStringLiteral("已装: ") + path;
    }
  }
  lines << QStringLiteral("LaunchDaemon: ") + (s.exists(s.launchDaemonPlist) ? QStringLiteral("已登记") : QStringLiteral("没有"));
  lines << QStringLiteral("通信入口: ") + (s.exists(s.socketPath) ? QStringLiteral("在") : QStringLiteral("不在"));
  return lines;
}

// An answered reply shows its text, or "?" when there was none, next to the expected version.
QString versionLine(const VersionReply& v) {
  switch (v.kind) {
    case VersionReply::Kind::unreachable: return QStringLiteral("小助手版本: 连不上");
    case VersionReply::Kind::noAnswer: return QStringLiteral("小助手版本: 没答上话");
    case VersionReply::Kind::answered: break;
  }
  return QStringLiteral("小助手版本: ") + v.text.value_or(QStringLiteral("?")) + QStringLiteral("（期望 ") +
         QLatin1String(kExpectedHelperVersion) + QStringLiteral("）");
}

}  // namespace

void ConnectionCheck::setHelperSources(HelperProbeSources sources) {
  helperSources_ = std::make_shared<const HelperProbeSources>(std::move(sources));
}

nlohmann::ordered_json ConnectionCheck::encodeHelper(const HelperFacts& facts, const QStringList& detail) {
  const auto [word, message] = ConnectionCheckRules::helperVerdict(facts, QLatin1String(kExpectedHelperVersion));
  nlohmann::ordered_json map;
  map["verdict"] = ConnectionCheckRules::verdictName(word).toStdString();
  auto lines = nlohmann::ordered_json::array();
  for (const auto& line : detail) lines.push_back(line.toStdString());
  map["detail"] = std::move(lines);
  // The message is added only for an `installFailed` verdict that comes with one.
  if (word == ConnectionCheckRules::HelperVerdictWord::installFailed && message) map["message"] = message->toStdString();
  return map;
}

void ConnectionCheck::helperProbe(std::function<void(nlohmann::ordered_json)> completion) {
  timers_.remove_if([](const Timer& t) { return !t.isActive(); });
  auto sources = helperSources_;
  // Without sources the answer comes at once, on the calling thread, before any timer or thread
  // exists.
  if (!sources) {
    // Nothing to look at is as good as nothing installed.
    completion(encodeHelper({{}, std::nullopt, {VersionReply::Kind::unreachable, std::nullopt}}, {}));
    return;
  }
  // Read on the calling thread before the work starts, as the sources require.
  std::optional<QString> recentFailure = sources->recentInstallFailure ? sources->recentInstallFailure() : std::nullopt;
  auto run = std::make_shared<HelperProbeRun>(std::move(completion));

  timers_.push_back(scheduler_.singleShot(std::chrono::seconds(5), [run] {
    // `auto` makes local copies, so setting the version below does not change what the boxes hold.
    auto facts = run->facts.get();
    auto lines = run->detail.get();
    if (facts) {
      // When the time-out comes after the file checks, the version is taken as unanswered and a
      // full verdict is still sent.
      facts->version = {VersionReply::Kind::noAnswer, std::nullopt};
      lines << QStringLiteral("体检超时：version 没在时限内答上话");
      run->reply.deliver(encodeHelper(*facts, lines));
      return;
    }
    lines << QStringLiteral("体检超时：文件检查都没做完");
    auto detail = nlohmann::ordered_json::array();
    for (const auto& line : lines) detail.push_back(line.toStdString());
    // Before the file checks finish there are no facts, so this answer has only "detail" and no
    // "verdict".
    run->reply.deliver(nlohmann::ordered_json{{"detail", std::move(detail)}});
  }));

  std::weak_ptr<bool> alive = alive_;
  auto work = [sources, recentFailure, run, alive] {
    QStringList quarantined;
    auto lines = fileLines(*sources, quarantined);
    if (sources->bundlePath.contains(QLatin1String("/AppTranslocation/")))
      lines << QStringLiteral("★App 正在「随机只读路径」里运行（没拖进「应用程序」就直接打开了）");
    if (recentFailure) lines << QStringLiteral("安装冷却: 60 秒内装过且失败");
    // The detail is stored before the facts, so a timer that finds facts also finds the file
    // lines.
    run->detail.set(lines);
    HelperFacts facts{quarantined, recentFailure, {VersionReply::Kind::noAnswer, std::nullopt}};
    run->facts.set(facts);

    // This blocking request is given 3 s, leaving part of the 5-second limit for the checks before
    // it.
    facts.version = sources->askVersion(3.0);
    lines << versionLine(facts.version);
    auto map = encodeHelper(facts, lines);
    // The timer is not cancelled; this post and the time-out answer through the same reply.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [alive, run, map = std::move(map)]() mutable {
          if (alive.lock()) run->reply.deliver(std::move(map));
        },
        Qt::QueuedConnection);
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    // No thread for the checks: the time-out answers.
  }
}

}  // namespace movaro::runner
