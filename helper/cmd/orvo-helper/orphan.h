#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace movaro::helper {

struct HelperPaths;

struct OrphanEnv {
  std::string tunStatePath;
  std::string phaseFilePath;
  std::string coreBin;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> pause;
  std::chrono::milliseconds termWait = std::chrono::seconds(8);
};

// At start-up an engine of an earlier helper may still hold the snapshot lock. It is ended only
// when it is surely ours: its pid comes from the trusted snapshot or phase file, it runs the
// helper's own engine binary, and the lock is still held. Then it waits, until the deadline, for
// the lock to come free. Returns whether an engine was ended.
bool endOrphanedEngine(const OrphanEnv& env, std::chrono::steady_clock::time_point deadline);

}  // namespace movaro::helper
