#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include <QString>

namespace movaro::runner {

// A process activity that tells the system the application is doing work the user started
// (macOS NSProcessInfo beginActivity/endActivity).
class ProcessActivity {
 public:
  using Token = std::uint64_t;
  enum class Options { userInitiatedAllowingIdleSystemSleep };

  virtual ~ProcessActivity() = default;
  // None when the activity could not be begun.
  virtual std::optional<Token> begin(Options options, const QString& reason) = 0;
  virtual void end(Token token) = 0;
};

// The stand-in: activity.json under the simulated machine's root holds the activities that are
// held, {"activities": [{"token", "pid", "options", "reason"}]}; ending one removes it.
class MacsimProcessActivity final : public ProcessActivity {
 public:
  explicit MacsimProcessActivity(std::filesystem::path macsimRoot) : root_(std::move(macsimRoot)) {}
  std::optional<Token> begin(Options options, const QString& reason) override;
  void end(Token token) override;

 private:
  std::filesystem::path root_;
  Token next_ = 1;
};

}  // namespace movaro::runner
