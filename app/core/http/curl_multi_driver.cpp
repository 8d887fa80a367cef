/*
 * Drives one libcurl multi handle from the Qt event loop. libcurl's socket and timer callbacks
 * land in watchSocket and armTimer, which keep one pair of QSocketNotifiers per socket and a
 * single timer. When a notifier or the timer fires, action runs curl_multi_socket_action as a
 * step. After the outermost step, readMessages reports each finished transfer through the finished
 * hook, and then afterStep runs. close sets closing_ first, so the callbacks libcurl makes while
 * handles are being removed only drop their watches and cancel the timer.
 */
#include "core/http/curl_multi_driver.h"

#include <chrono>

#include <QSocketNotifier>

namespace movaro {

// Disabling first stops further activations before the deferred delete runs.
void CurlMultiDriver::LaterDeleter::operator()(QSocketNotifier* notifier) const {
  notifier->setEnabled(false);
  notifier->deleteLater();
}

struct CurlMultiDriver::SocketWatch {
  NotifierPtr read;
  NotifierPtr write;
};

CurlMultiDriver::CurlMultiDriver(std::weak_ptr<void> owner, Hooks hooks)
    : owner_(std::move(owner)), hooks_(std::move(hooks)) {
  // The function-local static runs curl_global_init once per process, however many drivers are
  // made; its result is not checked.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  Q_UNUSED(initialised);
  multi_ = curl_multi_init();
  // Without a multi handle no callbacks are registered, and add refuses every transfer.
  if (!multi_) return;
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMultiDriver::onSocket);
  // libcurl hands this pointer back as userp to the static callbacks below.
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMultiDriver::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

CurlMultiDriver::~CurlMultiDriver() { close(); }

// handles_ records the added transfers, so remove and close touch only those.
bool CurlMultiDriver::add(CURL* easy) {
  if (!multi_ || closing_) return false;
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) return false;
  handles_.insert(easy);
  return true;
}

void CurlMultiDriver::remove(CURL* easy) {
  // A handle that was never added, or was already removed, is ignored.
  if (handles_.erase(easy) == 0 || !multi_) return;
  curl_multi_remove_handle(multi_, easy);
}

void CurlMultiDriver::close() {
  closing_ = true;
  timer_.cancel();
  if (multi_) {
    // std::exchange takes the set out before the loop, so handles_ is already empty while libcurl
    // is told of each removal.
    for (CURL* easy : std::exchange(handles_, {})) curl_multi_remove_handle(multi_, easy);
  }
  // Dropping the watches hands each notifier to LaterDeleter.
  sockets_.clear();
  if (multi_) {
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }
}

// Returning 0 tells libcurl the callback succeeded; the same holds for onTimer.
int CurlMultiDriver::onSocket(CURL*, curl_socket_t socket, int what, void* userp, void*) {
  static_cast<CurlMultiDriver*>(userp)->watchSocket(socket, what);
  return 0;
}

int CurlMultiDriver::onTimer(CURLM*, long timeoutMs, void* userp) {
  static_cast<CurlMultiDriver*>(userp)->armTimer(timeoutMs);
  return 0;
}

void CurlMultiDriver::watchSocket(curl_socket_t socket, int what) {
  // CURL_POLL_REMOVE, or any request once closing, drops the socket's watch together with its
  // notifiers.
  if (what == CURL_POLL_REMOVE || closing_) {
    sockets_.erase(socket);
    return;
  }
  auto& watch = sockets_[socket];
  if (!watch) watch = std::make_unique<SocketWatch>();
  // Example: CURL_POLL_INOUT enables both notifiers; a later CURL_POLL_IN disables the write
  // notifier but keeps it for reuse.
  updateNotifier(watch->read, socket, QSocketNotifier::Read, what == CURL_POLL_IN || what == CURL_POLL_INOUT,
                 CURL_CSELECT_IN);
  updateNotifier(watch->write, socket, QSocketNotifier::Write, what == CURL_POLL_OUT || what == CURL_POLL_INOUT,
                 CURL_CSELECT_OUT);
}

void CurlMultiDriver::updateNotifier(NotifierPtr& notifier, curl_socket_t socket, int type, bool wanted, int event) {
  if (!wanted) {
    if (notifier) notifier->setEnabled(false);
    return;
  }
  if (!notifier) {
    notifier.reset(new QSocketNotifier(static_cast<qintptr>(socket), static_cast<QSocketNotifier::Type>(type)));
    std::weak_ptr<void> owner = owner_;
    // The notifier is the connection's context object, so the connection ends when the notifier is
    // deleted. The weak owner keeps the driver's owner alive during the step, and the step is
    // skipped once that owner is gone.
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [owner, this, socket, event] {
      if (auto keep = owner.lock()) action(socket, event);
    });
  }
  notifier->setEnabled(true);
}

void CurlMultiDriver::armTimer(long timeoutMs) {
  // A negative timeout is libcurl's request to drop its timer.
  if (closing_ || timeoutMs < 0) {
    timer_.cancel();
    return;
  }
  std::weak_ptr<void> owner = owner_;
  // timer_ then holds only the newest timer, on libcurlClock_ rather than the owner's scheduler.
  timer_ = libcurlClock_.singleShot(std::chrono::milliseconds(timeoutMs), [owner, this] {
    // CURL_SOCKET_TIMEOUT with no events tells libcurl that its timeout has expired.
    if (auto keep = owner.lock()) action(CURL_SOCKET_TIMEOUT, 0);
  });
}

void CurlMultiDriver::action(curl_socket_t socket, int events) {
  runAsStep([this, socket, events] {
    int running = 0;
    // The count of running transfers is not used; completions are read from the message queue
    // instead.
    curl_multi_socket_action(multi_, socket, events, &running);
  });
}

void CurlMultiDriver::runAsStep(const std::function<void()>& call) {
  if (!multi_ || closing_) return;
  // stepDepth_ counts nested steps. Only the outermost step, back at depth 0, reads messages and
  // calls afterStep, so the hooks run after libcurl has returned from the outer call.
  ++stepDepth_;
  call();
  --stepDepth_;
  if (stepDepth_ > 0) return;
  readMessages();
  if (hooks_.afterStep) hooks_.afterStep();
}

void CurlMultiDriver::readMessages() {
  int queued = 0;
  // Stops as soon as a hook closes the driver, since the multi handle is gone after that.
  while (multi_ && !closing_) {
    CURLMsg* message = curl_multi_info_read(multi_, &queued);
    if (!message) break;
    // Only CURLMSG_DONE messages are reported; finished receives the easy handle and its result
    // code.
    if (message->msg == CURLMSG_DONE && hooks_.finished) hooks_.finished(message->easy_handle, message->data.result);
  }
}

}  // namespace movaro
