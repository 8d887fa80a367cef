#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/controller_knobs.h"

namespace movaro::standin::controller {

struct HttpAnswer {
  int status = 200;
  std::string body;  // JSON, empty for 204
};

// The engine's controller API over the run's configuration: traffic totals, the selector group
// "proxy" with its automatic member "auto", node switching, the routing mode and timed TCP
// probes of the nodes. Requests arrive on many threads at once.
class Controller {
 public:
  using Log = std::function<void(std::string_view line)>;

  // Where the engine's traffic leaves now: straight out in direct mode, else through the node in
  // use ("auto" resolved), whose first hop is `host`:`port`.
  struct Route {
    bool direct = false;
    std::string node;
    std::string host;
    int port = 0;
    std::string problem;  // why the node cannot carry traffic; empty when it can be tried
  };

  Controller(const nlohmann::json& config, ControllerKnobs knobs, Log log);

  // `rawPath` and the query values are still percent-encoded.
  HttpAnswer handle(const std::string& method, const std::string& rawPath,
                    const std::map<std::string, std::string>& rawQuery, const std::string& body);

  // Bytes the controller received and sent, the totals GET /traffic reports.
  void countTraffic(uint64_t received, uint64_t sent);
  Route route();
  // Ends probes that are held by a knob; the run is stopping.
  void stop();
  int peakProbes() const { return peak_; }

 private:
  struct Node {
    std::string host;
    int port = 0;
    std::string problem;  // why it cannot be probed
  };

  HttpAnswer traffic();
  HttpAnswer group(const std::string& name);
  HttpAnswer select(const std::string& group, const std::string& body);
  HttpAnswer unfix(const std::string& group);
  HttpAnswer patchConfigs(const std::string& body);
  HttpAnswer members(const std::string& group);
  HttpAnswer delay(const std::string& name, const std::map<std::string, std::string>& rawQuery);
  void hold();
  std::string autoChoice();  // under mu_

  ControllerKnobs knobs_;
  Log log_;
  std::vector<std::string> nodes_;  // members of "proxy" after "auto", in order
  std::map<std::string, Node> addresses_;

  std::mutex mu_;
  std::string selected_;  // member of "proxy" in use
  std::string fixed_;     // member chosen by hand, empty when none
  std::string mode_;
  std::map<std::string, long long> delays_;  // last successful probe per node
  uint64_t received_ = 0;
  uint64_t sent_ = 0;

  std::atomic<int> inFlight_{0};
  std::atomic<int> peak_{0};
  std::atomic<bool> stopping_{false};
};

// The route of the controller that the run serves; none while no controller runs.
std::optional<Controller::Route> runningRoute();

}  // namespace movaro::standin::controller
