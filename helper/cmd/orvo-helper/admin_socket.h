#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace movaro::helper {

class Helper;
struct Hooks;

struct ListenResult {
  int fd = -1;
  std::string error;
};

// Binds and listens on a Unix stream socket while the file-creation mask is 077.
ListenResult listenUnixPrivate(const std::string& path);

// Removes any file at `path`, listens there and sets the socket file's mode to 0600.
ListenResult hardenAdminSocket(const std::string& path);

// Gives the socket to the console user (root when nobody is logged in). `owner` is the uid it was
// last given to; it changes only when the change succeeded.
void syncSocketOwner(const std::string& path, uint32_t& owner, const Hooks& hooks);
// Repeats syncSocketOwner every `period` for the life of the process.
[[noreturn]] void keepSocketOwner(const std::string& path, uint32_t owner, const Hooks& hooks,
                                  std::chrono::milliseconds period);

inline constexpr int connLimit = 64;

// Accepts connections and serves each on its own thread, at most `slots` at once; the others get
// the busy reply.
class AcceptLoop {
 public:
  AcceptLoop(int listenFd, Helper& helper, int slots = connLimit);
  ~AcceptLoop();

  void run();   // until stop()
  void stop();  // ends run() and waits for the connections being served

 private:
  bool tryTakeSlot();
  void giveBackSlot();

  int listenFd_;
  Helper& helper_;
  const int slots_;
  std::atomic<int> inUse_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;  // serving and busy-reply threads alive
  bool inRun_ = false;
};

}  // namespace movaro::helper
