#pragma once

#include <functional>
#include <memory>

#include <QUrl>

#include "core/async/cancel_token.h"
#include "core/config/kernel_config_constants.h"
#include "core/model/connection_check.h"
#include "core/model/physical_probe.h"
#include "core/runtime/connection_check_types.h"

namespace movaro {

class ClockCalibrator;
class DiagnosticLog;
class HttpTransport;
class LatencyService;
class Scheduler;
class TunnelPlatform;

// Reports compare by identity: every change is a new report.
using CheckReportPtr = std::shared_ptr<const ConnectionCheckReport>;

// The outside hosts the check reaches: the physical probe's targets and the two access pages
// tried through the tunnel.
struct ConnectionCheckTargets {
  PhysicalProbeRequest physicalProbe{};
  QUrl overseasNoContent{};  // answers 204
  QUrl domesticPage{};       // the captive-portal page over HTTPS

  static ConnectionCheckTargets from(const KernelConfigConstants& constants);
};

struct ConnectionCheckListener {
  std::function<void(const CheckReportPtr&)> onReport;
  std::function<void()> onDone;
};

// What produces a stream's reports: the checker's own run, or a scripted source in tests.
class ConnectionCheckSource {
 public:
  virtual ~ConnectionCheckSource() = default;
  // Called once; starts the work.
  virtual void listen(ConnectionCheckListener listener) = 0;
  // The listener went away: stop and emit nothing more.
  virtual void abandon() = 0;
};

// The listener's hold on a running check: cancelling it (or dropping it) abandons the check,
// which then emits and logs nothing more.
class ConnectionCheckSubscription {
 public:
  ConnectionCheckSubscription() = default;
  explicit ConnectionCheckSubscription(std::shared_ptr<ConnectionCheckSource> run) : run_(std::move(run)) {}
  ConnectionCheckSubscription(ConnectionCheckSubscription&&) noexcept = default;
  ConnectionCheckSubscription& operator=(ConnectionCheckSubscription&& other) noexcept;
  ConnectionCheckSubscription(const ConnectionCheckSubscription&) = delete;
  ConnectionCheckSubscription& operator=(const ConnectionCheckSubscription&) = delete;
  ~ConnectionCheckSubscription() { cancel(); }

  void cancel();

 private:
  std::shared_ptr<ConnectionCheckSource> run_;
};

// A single-listener stream of reports. Nothing runs until it is listened to; the last report has
// `pending` false and is followed by `onDone`.
class ConnectionCheckStream {
 public:
  using Listener = ConnectionCheckListener;

  explicit ConnectionCheckStream(std::shared_ptr<ConnectionCheckSource> run) : run_(std::move(run)) {}

  // A second listen is a programming error (std::logic_error).
  [[nodiscard]] ConnectionCheckSubscription listen(Listener listener);
  // Lets tests see that a finished run was freed.
  std::weak_ptr<const void> runHandle() const { return run_; }

 private:
  std::shared_ptr<ConnectionCheckSource> run_;
};

class ConnectionChecker {
 public:
  virtual ~ConnectionChecker() = default;
  // Cancelling `cancel` ends the check with its running rows shown as waiting.
  virtual ConnectionCheckStream run(ConnectionCheckContext context, CancelToken cancel) = 0;
};

// Runs the step-by-step connection check: local network, subscription, current node and proxy
// side by side within 45 s, one report after every change and one log entry at the end. It
// changes nothing.
class DefaultConnectionChecker final : public ConnectionChecker {
 public:
  // The outside hosts come from `constants`, so tests aim the probes at their own servers.
  DefaultConnectionChecker(TunnelPlatform& platform, HttpTransport& http, LatencyService& latency,
                           ClockCalibrator& calibrator, DiagnosticLog& log, Scheduler& scheduler,
                           KernelConfigConstants constants = KernelConfigConstants::standard());

  ConnectionCheckStream run(ConnectionCheckContext context, CancelToken cancel) override;

 private:
  TunnelPlatform& platform_;
  HttpTransport& http_;
  LatencyService& latency_;
  ClockCalibrator& calibrator_;
  DiagnosticLog& log_;
  Scheduler& scheduler_;
  KernelConfigConstants constants_;
};

}  // namespace movaro
