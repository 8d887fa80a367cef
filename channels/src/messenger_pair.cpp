/*
 * Connects two in-process BinaryMessenger endpoints back to back, so a message sent on one is
 * handled by the other's handler for the same channel. Each send is queued onto the peer's context
 * object, and the reply travels back through a one-shot wrapper that is queued onto the sender's
 * context. As a result, neither the handler nor the reply callback runs inside the caller's stack.
 * MessengerPair owns both endpoints, links them when constructed and unlinks them in its
 * destructor; after that, send does nothing.
 */
#include "channels/messenger_pair.h"

#include <unordered_map>

#include <QObject>
#include <QPointer>

#include "channels_log.h"

namespace movaro::channels {
namespace detail {
namespace {

// Runs `fn` later on `target`'s thread; dropped if `target` is gone by then. An
// exception must not unwind through the event loop.
template <typename Fn>
void post(QObject* target, Fn fn) {
  QMetaObject::invokeMethod(
      target,
      [fn = std::move(fn)]() mutable {
        try {
          fn();
        } catch (const std::exception& e) {
          qCWarning(lcChannels, "callback threw: %s", e.what());
        } catch (...) {
          qCWarning(lcChannels, "callback threw an unknown exception");
        }
      },
      Qt::QueuedConnection);
}

// Wraps a reply so that only its first call counts. The flag is shared by every copy of the
// wrapper, so a second call from any copy is dropped. The answer is posted to the sender's context
// and is lost if that context is destroyed first.
BinaryReply replyTo(QPointer<QObject> sender, BinaryReply onReply) {
  auto done = std::make_shared<bool>(false);
  return [sender, onReply = std::move(onReply), done](Bytes reply) {
    if (*done) return;
    *done = true;
    if (!onReply || sender.isNull()) return;
    post(sender.data(), [onReply, reply = std::move(reply)]() mutable { onReply(std::move(reply)); });
  };
}

}  // namespace

class Endpoint final : public BinaryMessenger {
 public:
  void connectTo(Endpoint* peer) { peer_ = peer; }

  void send(const std::string& channel, Bytes message, BinaryReply onReply) override {
    Endpoint* peer = peer_;
    if (!peer) return;  // the pair is being torn down
    // The QPointer lets the reply path notice that this endpoint's context was destroyed before
    // the peer answered.
    QPointer<QObject> sender(&context_);
    post(&peer->context_,
         [peer, sender, channel, message = std::move(message), onReply = std::move(onReply)]() mutable {
           peer->deliver(channel, std::move(message), replyTo(sender, std::move(onReply)));
         });
  }

  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override {
    if (handler) {
      handlers_[channel] = std::move(handler);
    } else {
      handlers_.erase(channel);
    }
  }

 private:
  void deliver(const std::string& channel, Bytes message, const BinaryReply& reply) {
    auto it = handlers_.find(channel);
    if (it == handlers_.end()) {
      // With no handler registered, the endpoint sends an empty reply, which decodeResponse reads
      // as not implemented.
      reply({});
      return;
    }
    // A copy: the handler may replace or remove itself while it runs.
    BinaryMessageHandler handler = it->second;
    try {
      handler(std::move(message), reply);
    } catch (const std::exception& e) {
      qCWarning(lcChannels, "handler of %s threw: %s", channel.c_str(), e.what());
      reply({});
    } catch (...) {
      qCWarning(lcChannels, "handler of %s threw an unknown exception", channel.c_str());
      reply({});
    }
  }

  QObject context_;
  Endpoint* peer_ = nullptr;
  std::unordered_map<std::string, BinaryMessageHandler> handlers_;
};

}  // namespace detail

MessengerPair::MessengerPair()
    : app_(std::make_unique<detail::Endpoint>()), native_(std::make_unique<detail::Endpoint>()) {
  app_->connectTo(native_.get());
  native_->connectTo(app_.get());
}

MessengerPair::~MessengerPair() {
  app_->connectTo(nullptr);
  native_->connectTo(nullptr);
}

BinaryMessenger& MessengerPair::app() {
  return *app_;
}
BinaryMessenger& MessengerPair::native() {
  return *native_;
}

}  // namespace movaro::channels
