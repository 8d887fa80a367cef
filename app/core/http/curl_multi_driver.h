#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>

#include <curl/curl.h>

#include "core/async/qt_scheduler.h"
#include "core/async/timer.h"

class QSocketNotifier;

namespace movaro {

// Drives one libcurl multi handle from the Qt event loop: sockets through QSocketNotifier and
// libcurl's timer on the system clock. Every transfer step runs from the loop, and the hooks run
// after libcurl has returned, so they may add, remove or clean up handles.
//
// libcurl measures its own timeouts on the system's monotonic clock and asks again for whatever
// is left when called early, so its timer cannot run on App's scheduler: on a test's virtual
// time every early call would move that time on by the rest, racing it past the callers' own
// deadlines while real input is still on its way.
//
// The driver lives inside its owner; `owner` keeps that owner alive while a step runs, and a step
// does nothing once the owner is gone.
class CurlMultiDriver {
 public:
  struct Hooks {
    // A transfer ended with this code.
    std::function<void(CURL*, CURLcode)> finished;
    // Called after every step, once the finished transfers have been reported.
    std::function<void()> afterStep;
  };

  CurlMultiDriver(std::weak_ptr<void> owner, Hooks hooks);
  ~CurlMultiDriver();
  CurlMultiDriver(const CurlMultiDriver&) = delete;
  CurlMultiDriver& operator=(const CurlMultiDriver&) = delete;

  // False when libcurl could not make the multi handle.
  bool isOpen() const { return multi_ != nullptr; }
  bool add(CURL* easy);
  // Takes the transfer off the driver; the caller still owns and cleans up the handle.
  void remove(CURL* easy);
  // Removes every transfer and stops watching; steps do nothing afterwards.
  void close();
  // True while libcurl runs a step (its callbacks are on the stack).
  bool inStep() const { return stepDepth_ > 0; }

  // Runs `call` as a step of its own (for libcurl calls made outside a step that may call back,
  // such as curl_easy_pause), then reports and calls the hooks as after any step.
  void runAsStep(const std::function<void()>& call);

 private:
  // Deletes a notifier from the event loop, since it may be the sender of the signal being handled.
  struct LaterDeleter {
    void operator()(QSocketNotifier* notifier) const;
  };
  using NotifierPtr = std::unique_ptr<QSocketNotifier, LaterDeleter>;
  struct SocketWatch;
  void updateNotifier(NotifierPtr& notifier, curl_socket_t socket, int type, bool wanted, int event);
  static int onSocket(CURL*, curl_socket_t socket, int what, void* userp, void*);
  static int onTimer(CURLM*, long timeoutMs, void* userp);
  void watchSocket(curl_socket_t socket, int what);
  void armTimer(long timeoutMs);
  void action(curl_socket_t socket, int events);
  void readMessages();

  QtScheduler libcurlClock_;
  std::weak_ptr<void> owner_;
  Hooks hooks_;
  CURLM* multi_ = nullptr;
  bool closing_ = false;
  int stepDepth_ = 0;
  std::set<CURL*> handles_;
  std::map<curl_socket_t, std::unique_ptr<SocketWatch>> sockets_;
  Timer timer_;
};

}  // namespace movaro
