/*
 * Implements a named method channel on top of a BinaryMessenger. A call is encoded as method and
 * arguments, sent, and the reply bytes are decoded into a MethodResponse for the caller. invoke
 * takes a callback; invokeAsync wraps it in a coroutine that throws the ChannelError for an error
 * reply and NotImplementedError for not-implemented. On the receiving side, setMethodCallHandler
 * installs a message handler that decodes each call, gives the user handler a MethodResult backed
 * by a shared ResultState, and turns exceptions from the handler into error replies unless it
 * already answered.
 */
#include "channels/method_channel.h"

#include <coroutine>
#include <optional>

#include <QCoreApplication>

#include "channels/binary_messenger.h"
#include "channels/channel_error.h"
#include "channels/method_codec.h"
#include "channels/value_codec.h"
#include "channels_log.h"
#include "result_state.h"

namespace movaro::channels {
namespace {

// The awaiter lives in the coroutine frame, so the callback's captured this stays valid until
// resume. The callback stores the response before resuming, so await_resume always finds one.
struct ResponseAwaiter {
  const MethodChannel& channel;
  std::string method;
  Value arguments;
  std::optional<MethodResponse> response;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    channel.invoke(std::move(method), std::move(arguments), [this, handle](MethodResponse r) {
      response = std::move(r);
      handle.resume();
    });
  }
  MethodResponse await_resume() { return std::move(*response); }
};

// A handler that throws after answering keeps its first answer; the exception is only logged.
void answerAfterThrow(detail::ResultState& state, MethodResponse response, const char* what) {
  if (state.answered) {
    qCWarning(lcChannels, "handler of %s on %s threw after answering: %s", state.method.c_str(),
              state.channel.c_str(), what);
    return;
  }
  state.answer(std::move(response));
}

}  // namespace

MethodChannel::MethodChannel(BinaryMessenger& messenger, std::string name)
    : messenger_(&messenger), name_(std::move(name)) {}

void MethodChannel::invoke(std::string method, Value arguments, ResponseCallback onResponse) const {
  Bytes message;
  try {
    message = encodeMethodCall(method, std::move(arguments));
  } catch (const CodecError& e) {
    qCWarning(lcChannels, "arguments of %s on %s cannot be encoded: %s", method.c_str(), name_.c_str(),
              e.what());
    // An encode failure still reaches the caller through the application object's event queue, so
    // in this case the callback never runs inside invoke. With no application instance, the
    // callback is dropped.
    if (onResponse && QCoreApplication::instance()) {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [onResponse = std::move(onResponse), error = ChannelError(error_code::kEncodeFailed, e.what())] {
            onResponse(MethodResponse::error(error));
          },
          Qt::QueuedConnection);
    }
    return;
  }
  // Without onResponse, the reply callback stays empty and the answer is never decoded.
  BinaryReply onReply;
  if (onResponse) {
    onReply = [onResponse = std::move(onResponse), channel = name_, method](Bytes reply) {
      std::optional<MethodResponse> response;
      try {
        response = decodeResponse(reply);
      } catch (const CodecError& e) {
        qCWarning(lcChannels, "unreadable answer to %s on %s: %s", method.c_str(), channel.c_str(), e.what());
        response = MethodResponse::error(ChannelError(error_code::kMalformedReply, e.what()));
      }
      // A reply that cannot be decoded becomes a kMalformedReply error, so the caller still gets a
      // response once the reply arrives.
      onResponse(std::move(*response));
    };
  }
  messenger_->send(name_, std::move(message), std::move(onReply));
}

QCoro::Task<Value> MethodChannel::invokeAsync(std::string method, Value arguments) const {
  const std::string channel = name_;
  const std::string methodName = method;
  // A named awaiter: g++ 12 mishandles non-trivial temporaries in a co_await operand.
  ResponseAwaiter awaiter{*this, std::move(method), std::move(arguments), std::nullopt};
  MethodResponse response = co_await awaiter;
  switch (response.kind()) {
    case MethodResponse::Kind::success:
      co_return response.takeValue();
    case MethodResponse::Kind::error:
      throw response.error();
    case MethodResponse::Kind::notImplemented:
      break;
  }
  // Reached only for a not-implemented reply.
  throw NotImplementedError(channel, methodName);
}

void MethodChannel::setMethodCallHandler(CallHandler handler) const {
  if (!handler) {
    messenger_->setMessageHandler(name_, {});
    return;
  }
  messenger_->setMessageHandler(
      name_, [channel = name_, handler = std::move(handler)](Bytes message, BinaryReply reply) {
        std::optional<MethodCall> call;
        try {
          call = decodeMethodCall(message);
        } catch (const CodecError& e) {
          qCWarning(lcChannels, "unreadable call on %s: %s", channel.c_str(), e.what());
          reply(encodeResponse(MethodResponse::error(ChannelError(error_code::kMalformedCall, e.what()))));
          return;
        }
        // The state owns the reply; if every MethodResult copy is dropped without an answer, its
        // destructor answers with kNoAnswer.
        auto state = std::make_shared<detail::ResultState>(std::move(reply), channel, call->method);
        try {
          // Each exception kind maps to its own reply: NotImplementedError to not-implemented,
          // ChannelError as thrown, and anything else to kHandlerFailed.
          handler(*call, MethodResult(state));
        } catch (const NotImplementedError& e) {
          answerAfterThrow(*state, MethodResponse::notImplemented(), e.what());
        } catch (const ChannelError& e) {
          answerAfterThrow(*state, MethodResponse::error(e), e.what());
        } catch (const std::exception& e) {
          answerAfterThrow(*state, MethodResponse::error(ChannelError(error_code::kHandlerFailed, e.what())),
                           e.what());
        } catch (...) {
          answerAfterThrow(
              *state, MethodResponse::error(ChannelError(error_code::kHandlerFailed, "unknown exception")),
              "unknown exception");
        }
      });
}

}  // namespace movaro::channels
