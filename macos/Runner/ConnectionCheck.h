#pragma once

#include <functional>
#include <list>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "ConnectionCheckRules.h"

namespace movaro {
class Scheduler;
}

namespace movaro::runner {

struct ProbePlatform;

// The probes of the connection check that run in Movaro. Used on the main thread.
class ConnectionCheck {
 public:
  using Completion = std::function<void(std::optional<nlohmann::ordered_json>)>;
  // One blocking probe run: the result map, or none.
  using Run = std::function<std::optional<nlohmann::ordered_json>(const ConnectionCheckRules::ProbeRequest&)>;

  // `scheduler` times the overall limit; `run` does the work on a thread of its own.
  ConnectionCheck(Scheduler& scheduler, Run run);
  ~ConnectionCheck();
  ConnectionCheck(const ConnectionCheck&) = delete;
  ConnectionCheck& operator=(const ConnectionCheck&) = delete;

  // The run of a PhysicalProbe on `platform`.
  static Run physicalRun(ProbePlatform platform);

  // Answers exactly once, on the main thread: none at once for an unusable request, else the
  // run's result, or none when the request's three time-outs plus 1.5 s pass first. A run that
  // loses the race goes on to its end and its result is dropped.
  void physicalProbe(const nlohmann::ordered_json& args, Completion completion);

 private:
  struct Pending;

  Scheduler& scheduler_;
  Run run_;
  std::list<std::shared_ptr<Pending>> pending_;
  std::shared_ptr<bool> alive_;
};

}  // namespace movaro::runner
