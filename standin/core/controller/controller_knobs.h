#pragma once

#include <string>

namespace movaro::standin::controller {

// Test knobs of the controller, read like the run's own (run/run_knobs.h): keys of the JSON side
// file named by MOVARO_CORE_RUN_KNOBS, or MOVARO_CORE_RUN_<NAME> variables, which win:
//   probe_hold_ms     a delay probe whose connect succeeded waits this long before answering
//   probe_hold_until  ... or until this file exists (a stop of the run ends the wait)
//   traffic_file      a JSON file {"up": n, "down": n} read at every GET /traffic instead of
//                     the controller's own byte counts
struct ControllerKnobs {
  int probeHoldMs = 0;
  std::string probeHoldUntil;
  std::string trafficFile;

  static ControllerKnobs load();
};

}  // namespace movaro::standin::controller
