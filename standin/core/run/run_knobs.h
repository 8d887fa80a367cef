#pragma once

#include <string>

namespace movaro::standin::run {

// Faults tests ask of a run under the helper. The helper's filter drops unknown configuration keys,
// so they come from a side file named by MOVARO_CORE_RUN_KNOBS (read when the run starts) or from
// the environment (MOVARO_CORE_RUN_<NAME>, which wins):
//   ignore_sigterm  true: SIGTERM is ignored (the helper kills the engine after its wait)
//   crash_at        a phase: the engine exits at once, undoing nothing, right after writing it
//   stall_at        a phase: the engine waits after writing it, until the file stall_until exists,
//                   else for stall_ms milliseconds (a SIGTERM ends the wait)
//   leave_dirty     true: on SIGTERM the engine exits without undoing its changes
//   log_marker      "fatal": once ready, logs a fatal line and ends after undoing its changes;
//                   "silent": once ready, logs a dead-tunnel line and keeps running
struct RunKnobs {
  bool ignoreSigterm = false;
  std::string crashAt;
  std::string stallAt;
  std::string stallUntil;
  int stallMs = 0;
  bool leaveDirty = false;
  std::string logMarker;

  static RunKnobs load();
};

}  // namespace movaro::standin::run
