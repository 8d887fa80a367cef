#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace movaro::standin::run {

struct RecordedRoute {
  std::string kind;  // "net", "host", "scoped-default"
  std::string dest;
  std::string gateway;
  std::string iface;
  bool v6 = false;
};

struct RecordedDns {
  std::string service;
  std::vector<std::string> servers;
};

// The TUN-state snapshot the helper undoes after the engine is gone (version 1, kernel
// "orvo-darwin-tun"), written atomically with mode 0600, and its liveness lock: an exclusive
// flock on "<path>.lock", the kind the helper tests, held for the whole run.
class TunStateFile {
 public:
  explicit TunStateFile(std::string path) : path_(std::move(path)) {}
  ~TunStateFile();

  bool enabled() const { return !path_.empty(); }
  // Takes the lock; false when another process holds it (its error text in `error`).
  bool lock(std::string& error);
  // Keeps entries a trusted earlier snapshot still lists, so that nothing recorded is lost.
  void adoptLeftovers();

  std::string tunName;
  std::string dnsAddr;
  std::vector<RecordedRoute> routes;
  std::vector<RecordedDns> dns;

  // Writes the snapshot now; errors are logged.
  void save() const;
  void remove() const;

 private:
  std::string path_;
  int lockFd_ = -1;
  int64_t startedAt_ = 0;
};

}  // namespace movaro::standin::run
