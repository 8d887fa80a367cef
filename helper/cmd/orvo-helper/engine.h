#pragma once

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace movaro::helper {

// One launched engine, shared by the start, its watcher, the stop task and the status reader.
struct EngineChild {
  int pid = 0;
  bool localProxy = false;  // launched in local-proxy mode: the system proxy points at it
  std::atomic<bool> stopAsked{false};

  std::promise<void> donePromise;
  std::shared_future<void> done = donePromise.get_future().share();
  std::once_flag closeOnce;

  std::mutex phaseMu;
  std::string phase;

  // Fires `done` once.
  void markExited();
  // The furthest phase seen; "ready" sticks, phases never go back, a file of another pid is ignored.
  std::string readPhase(const std::string& phaseFilePath);
};

struct Launch {
  int pid = -1;
  int logFd = -1;  // closed by the watcher; -1 when the log could not be opened
  std::string error;
};

// The helper's environment without inherited phase and snapshot variables, then the snapshot path
// (only when the state directory is trusted now) and the phase file, last.
std::vector<std::string> coreEnv(const std::vector<std::string>& environment, bool stateDirTrusted,
                                 const std::string& tunStatePath, const std::string& phaseFilePath);

struct HelperPaths;

// Writes the configuration, removes the phase file, opens the log and starts `coreBin -c cfgPath`.
Launch launchCore(const HelperPaths& paths, const std::string& coreBin, const std::string& configBytes);

}  // namespace movaro::helper
