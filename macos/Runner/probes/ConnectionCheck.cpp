/*
 * Runs the physical probe on a detached thread and races it against a scheduler timer, so the
 * caller gets either the run's result or none. Each call keeps a Pending entry (reply plus timer)
 * in `pending_`, while the timer and the thread hold it only weakly. The thread's result is posted
 * to the application object's event loop and is dropped once `alive_` is gone. Entries whose reply
 * has fired are pruned at the start of the next call.
 */
#include "ConnectionCheck.h"

#include <chrono>
#include <thread>

#include <QCoreApplication>
#include <QMetaObject>

#include "PhysicalProbe.h"
#include "ProbeSync.h"
#include "core/async/scheduler.h"

namespace movaro::runner {

// The reply is shared by the timer and the posted result; the timer is kept so that a delivered
// result can cancel it.
struct ConnectionCheck::Pending {
  std::shared_ptr<OnceReply<std::optional<nlohmann::ordered_json>>> reply;
  Timer timer;
};

ConnectionCheck::ConnectionCheck(Scheduler& scheduler, Run run)
    : scheduler_(scheduler), run_(std::move(run)), alive_(std::make_shared<bool>(true)) {}

ConnectionCheck::~ConnectionCheck() = default;

ConnectionCheck::Run ConnectionCheck::physicalRun(ProbePlatform platform) {
  return [platform = std::move(platform)](const ConnectionCheckRules::ProbeRequest& request) {
    return std::make_shared<PhysicalProbe>(request, platform)->run();
  };
}

void ConnectionCheck::physicalProbe(const nlohmann::ordered_json& args, Completion completion) {
  // Without this pruning, `pending_` would grow by one entry per call.
  pending_.remove_if([](const std::shared_ptr<Pending>& p) { return p->reply->fired(); });
  const auto request = ConnectionCheckRules::parseProbeRequest(args);
  if (!request) {
    completion(std::nullopt);
    return;
  }
  auto pending = std::make_shared<Pending>();
  pending->reply = std::make_shared<OnceReply<std::optional<nlohmann::ordered_json>>>(std::move(completion));
  // With the default time-outs, 3 + 5 + 3 + 1.5 gives a limit of 12.5 s.
  const double limit = request->dnsTimeout + request->httpTimeout + request->tcpTimeout + 1.5;
  pending->timer = scheduler_.singleShot(
      std::chrono::duration_cast<Scheduler::Duration>(std::chrono::duration<double>(limit)),
      [reply = std::weak_ptr(pending->reply)] {
        if (auto r = reply.lock()) r->deliver(std::nullopt);
      });
  pending_.push_back(pending);

  // Once this ConnectionCheck is destroyed, `alive_` is freed and the queued result below is
  // dropped rather than delivered.
  std::weak_ptr<bool> alive = alive_;
  std::weak_ptr<Pending> entry = pending;
  auto post = [alive, entry](std::optional<nlohmann::ordered_json> result) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [alive, entry, result = std::move(result)]() mutable {
          if (!alive.lock()) return;
          if (auto p = entry.lock()) {
            // The timer is cancelled first so that it does not also answer after the result.
            p->timer.cancel();
            p->reply->deliver(std::move(result));
          }
        },
        Qt::QueuedConnection);
  };
  try {
    // The thread gets copies of `run_` and the request and does not touch this object. Nothing
    // waits for its end.
    std::thread([run = run_, request = *request, post]() mutable { post(run(request)); }).detach();
  } catch (const std::system_error&) {
    // No thread to run the probe on: the timer answers.
  }
}

}  // namespace movaro::runner
