#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/async/liveness.h"
#include "core/async/scheduler.h"
#include "core/async/shared_future.h"
#include "fake_tunnel_platform.h"

namespace movaro::test_support {

// A tunnel platform that answers as the macOS native side and the helper do, on the scheduler's
// (virtual) time: a start is accepted after a delay (or never, or fails), reports "connecting"
// with phase texts, then "connected" with an active tag or goes down with a given last error;
// rates come from `onTrafficRate` while up; a stop is accepted or refused and the tunnel goes
// down after a delay. Every other operation keeps the fake's neutral answers. The script is read
// when a call begins, so a test may change it between calls.
class ScriptedTunnel : public FakeTunnelPlatform {
 public:
  using Duration = std::chrono::microseconds;

  enum class StartAnswer { accept, never, fail };
  enum class Outcome { up, down, stay };

  struct StartScript {
    StartAnswer answer = StartAnswer::accept;
    Duration acceptAfter = std::chrono::milliseconds(300);
    // For `fail`: a MovaroFailure when set, else a plain error with `otherError`.
    std::optional<MovaroFailure> failure{};
    QString otherError = QStringLiteral("helper socket closed");
    // Reported as "connecting" from acceptance on (else the status stays down until the outcome).
    bool connectingOnAccept = true;
    // Phase texts reported while connecting, each at its delay after acceptance.
    QList<std::pair<Duration, QString>> phases{};
    Outcome then = Outcome::up;
    Duration settleAfter = std::chrono::milliseconds(1500);
    std::optional<QString> activeTag = QStringLiteral("Tokyo");
    std::optional<MovaroFailure> lastError{};
    std::optional<ForeignTunnelNotice> foreignTunnel{};
  };

  struct StopScript {
    bool accept = true;
    bool never = false;
    Duration answerAfter = std::chrono::milliseconds(100);
    bool goesDown = true;
    Duration downAfter = std::chrono::milliseconds(600);
    std::optional<MovaroFailure> lastError{};
  };

  explicit ScriptedTunnel(Scheduler& scheduler);
  ~ScriptedTunnel() override;

  // The macOS platform's constant capabilities.
  static TunnelCapabilities macCapabilities();

  StartScript startScript;
  StopScript stopScript;
  // What a status query reports now.
  TunnelStatusReport report;
  bool answerStatus = true;
  // An answer is taken when asked and handed back after the delay; per-query delays go first.
  Duration statusDelay{0};
  QList<Duration> statusDelays;
  // When set, a status query fails with this text (after its delay).
  std::optional<QString> statusError;
  // When set, ntpProbe goes there (e.g. the real engine through CoreCli).
  std::function<QCoro::Task<QString>(QString servers, Duration timeout)> ntpSource;

  // Moves the reported state at once; `hint` also sends TunnelStateHint.
  void goUp(std::optional<QString> activeTag, bool hint = false);
  void goDown(std::optional<MovaroFailure> lastError = std::nullopt, bool hint = false);
  // Lets starts held by StartAnswer::never go on as accepted.
  void releaseStarts();
  // Makes held calls fail with `error` instead.
  void failHeldCalls(std::exception_ptr error);
  int heldStarts() const { return static_cast<int>(held_.size()); }

  QCoro::Task<> start(TunnelStartRequest request) override;
  QCoro::Task<bool> stop(StopReason reason) override;
  QCoro::Task<std::optional<TunnelStatusReport>> queryStatus() override;
  QCoro::Task<std::optional<TrafficSample>> trafficRate() override;
  QCoro::Task<QString> ntpProbe(QString servers, std::chrono::microseconds perServerTimeout) override;

 private:
  void after(Duration delay, std::function<void()> action);
  void progress(const StartScript& script);

  Scheduler& scheduler_;
  std::vector<Timer> timers_;
  std::vector<Completer<void>> held_;
  Liveness alive_;
};

}  // namespace movaro::test_support
