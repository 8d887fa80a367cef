#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace movaro::helper::helperdelay {
class Tracker;
}

namespace movaro::helper::helperverbs {

class Backend;
class RateSampler;

// The relayed verbs of the helper's socket protocol, answered through the engine's controller.
// Failures are data ("fail", "0,0", "{}") and log lines, never errors.
struct Verbs {
  std::shared_ptr<Backend> backend;  // shared with a latency run that outlives the request
  RateSampler* rate = nullptr;
  helperdelay::Tracker* lat = nullptr;
  // Starts a named background task; unset: a plain thread that logs an escaping exception.
  std::function<void(const std::string& name, std::function<void()> task)> spawn;
  // One formatted log line; unset: the helper's standard log.
  std::function<void(const std::string& line)> logf;
  std::function<std::chrono::steady_clock::time_point()> now;

  // The reply data, or none when the verb is not one of the relayed ones.
  std::optional<std::string> Do(const std::string& verb, const std::string& arg);

 private:
  struct Relayed {
    std::string_view verb;
    std::string (Verbs::*answer)(const std::string& arg);
  };
  static const Relayed kRelayed[];

  std::string stats(const std::string& arg);
  std::string delays(const std::string& arg);
  std::string exitIP(const std::string& arg);
  std::string setMode(const std::string& arg);
  std::string urltest(const std::string& arg);
  std::string unfixNode(const std::string& arg);
  std::string switchNode(const std::string& arg);
  std::string currentProxy(const std::string& arg);
  std::string urltestCancel(const std::string& arg);

  void log(const std::string& line) const;
  void startUrltest(const std::string& arg);
};

// Lower case by Unicode simple case mapping.
std::string lowerCase(std::string_view text);

}  // namespace movaro::helper::helperverbs
