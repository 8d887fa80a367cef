#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace movaro::helper {

// What the helper notes of the engine it launches: enough to know that very process again after
// the helper itself was gone, also when a reinstall has replaced the engine's file since.
struct EngineRecord {
  int64_t pid = 0;
  std::string started;  // processStartMark at launch
};

// Writes the record atomically, readable by root alone; returns an error text.
std::string writeEngineRecord(const std::string& path, const EngineRecord& record);
// The record, only when root wrote it and nobody else can have changed it.
std::optional<EngineRecord> readEngineRecord(const std::string& path);

struct OrphanEnv {
  std::string tunStatePath;
  std::string phaseFilePath;
  std::string coreBin;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> pause;
  std::chrono::milliseconds termWait = std::chrono::seconds(8);
  std::string engineRecordPath;
};

// Whether process `pid` is an engine of this helper: the helper's record names it with its start
// mark, or it runs the helper's own engine file.
bool isOurEngine(const OrphanEnv& env, int64_t pid);

// At start-up an engine of an earlier helper may still hold the snapshot lock. It is ended only
// when it is surely ours: its pid comes from the trusted snapshot, phase file or engine record, it
// is our engine (above), and the lock is still held. Then it waits, until the deadline, for the
// lock to come free. Returns whether an engine was ended.
bool endOrphanedEngine(const OrphanEnv& env, std::chrono::steady_clock::time_point deadline);

}  // namespace movaro::helper
