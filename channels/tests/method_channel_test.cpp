/*
 * Tests MethodChannel end to end over a MessengerPair: the fixture joins an app-side and a
 * native-side channel of the same name, and each test installs a handler on one side and invokes
 * from the other. Deliveries and answers happen only while the event loop is spun, so tests wait
 * with spinUntil and use drain to flush anything else queued before counting. The cases cover
 * value fidelity, asynchronous delivery, not-implemented and error mapping, single answers, late
 * and out-of-order answers, dropped results, the awaitable form, and bad bytes in either
 * direction.
 */
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "channels/binary_messenger.h"
#include "channels/channel_error.h"
#include "channels/messenger_pair.h"
#include "channels/method_channel.h"
#include "channels/method_codec.h"
#include "channels/value_codec.h"
#include "event_loop_support.h"
#include "value_samples.h"

namespace movaro::channels {
namespace {

using testing::Awaited;
using testing::capture;
using testing::drain;
using testing::sameValue;
using testing::spinUntil;

class MethodChannelTest : public ::testing::Test {
 protected:
  // Invokes from the App side and waits for the one answer.
  MethodResponse call(const std::string& method, Value arguments = nullptr) {
    std::optional<MethodResponse> response;
    app.invoke(method, std::move(arguments), [&](MethodResponse r) { response = std::move(r); });
    // If no answer comes, this expectation fails and the fallback below returns a test_no_answer
    // error, so callers still get a response to inspect instead of reading an empty optional.
    EXPECT_TRUE(spinUntil([&] { return response.has_value(); })) << "no answer to " << method;
    return response.value_or(MethodResponse::error(ChannelError("test_no_answer")));
  }

  // Declared before the two channels because members are built in declaration order and both
  // channels take their messenger from it.
  MessengerPair pair;
  // Both channels use the same name, so an invoke from one side reaches the handler set on the
  // other.
  MethodChannel app{pair.app(), "bridge/test"};
  MethodChannel native{pair.native(), "bridge/test"};
};

TEST_F(MethodChannelTest, EveryValueCrossesAndComesBackExactly) {
  // The handler answers with the arguments it got, so each sample travels app to native and back,
  // through encode and decode twice.
  native.setMethodCallHandler(
      [](const MethodCall& call, MethodResult result) { result.success(call.arguments); });
  for (const auto& sample : testing::valueSamples()) {
    SCOPED_TRACE(sample.name);
    MethodResponse r = call("echo", sample.value);
    ASSERT_TRUE(r.isSuccess());
    // sameValue rather than ==, so a change of numeric kind, binary turning into a list, or a
    // different map key order counts as a failure.
    EXPECT_TRUE(sameValue(sample.value, r.value()));
  }
}

TEST_F(MethodChannelTest, DeliveryAndAnswerAreNeverInsideTheCall) {
  int handled = 0;
  native.setMethodCallHandler([&](const MethodCall&, MethodResult result) {
    ++handled;
    result.success(true);
  });
  std::optional<MethodResponse> response;
  app.invoke("prepare", nullptr, [&](MethodResponse r) { response = std::move(r); });
  // Right after invoke returns, neither the handler nor the callback has run; both wait for the
  // event loop.
  EXPECT_EQ(handled, 0);
  EXPECT_FALSE(response.has_value());

  ASSERT_TRUE(spinUntil([&] { return response.has_value(); }));
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(*response, MethodResponse::success(true));
}

TEST_F(MethodChannelTest, CallsGoBothWays) {
  native.setMethodCallHandler(
      [](const MethodCall& call, MethodResult result) { result.success("native got " + call.method); });
  app.setMethodCallHandler([](const MethodCall& call, MethodResult result) {
    // Reads the arguments as text, so this handler expects a string argument like the one native
    // sends below.
    result.success("app got " + call.method + " " + call.arguments.get<std::string>());
  });

  EXPECT_EQ(call("model"), MethodResponse::success("native got model"));

  std::optional<MethodResponse> fromApp;
  // The native side calls the app over the same pair, with the string as its arguments.
  native.invoke("trayOpen", "settings", [&](MethodResponse r) { fromApp = std::move(r); });
  ASSERT_TRUE(spinUntil([&] { return fromApp.has_value(); }));
  EXPECT_EQ(*fromApp, MethodResponse::success("app got trayOpen settings"));
}

TEST_F(MethodChannelTest, MissingHandlerOrUnknownMethodAnswersNotImplemented) {
  // Before any handler is set, the native side still answers, with not-implemented.
  EXPECT_TRUE(call("start").isNotImplemented()) << "no handler yet";

  native.setMethodCallHandler([](const MethodCall& call, MethodResult result) {
    if (call.method == "known") return result.success(1);
    // Throwing NotImplementedError maps to the same not-implemented answer as calling
    // result.notImplemented().
    if (call.method == "raises") throw NotImplementedError("bridge/test 不认识 " + call.method);
    result.notImplemented();
  });
  EXPECT_EQ(call("known"), MethodResponse::success(1));
  EXPECT_TRUE(call("reload").isNotImplemented());
  EXPECT_TRUE(call("raises").isNotImplemented());

  // An empty handler removes the previous one, so the channel goes back to answering
  // not-implemented.
  native.setMethodCallHandler({});
  EXPECT_TRUE(call("known").isNotImplemented()) << "handler removed";

  // A second app channel on another name: the native side has no handler for that name, so even a
  // method the bridge/test handler knows is not implemented there.
  MethodChannel other(pair.app(), "bridge/other");
  std::optional<MethodResponse> r;
  other.invoke("known", nullptr, [&](MethodResponse x) { r = std::move(x); });
  ASSERT_TRUE(spinUntil([&] { return r.has_value(); }));
  EXPECT_TRUE(r->isNotImplemented()) << "handlers are per channel name";
}

TEST_F(MethodChannelTest, HandlerFailuresReachTheCaller) {
  Value details = Value::object();
  details["exit"] = 1;
  // Four ways a handler can fail; throwing a plain int stands for any exception that is neither
  // ChannelError nor std::exception.
  native.setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
    if (call.method == "answersError") return result.error("start_failed", "配置为空");
    if (call.method == "throwsChannelError") throw ChannelError("helper_install_failed", "安装失败", details);
    if (call.method == "throwsStd") throw std::runtime_error("boom");
    throw 42;
  });

  struct Case {
    std::string method;
    ChannelError expected;
  };
  // A result.error or a thrown ChannelError reaches the caller with code, message and details
  // unchanged; a std::exception becomes kHandlerFailed carrying what(); anything else becomes
  // kHandlerFailed with the fixed text.
  const std::vector<Case> cases = {
      {"answersError", ChannelError("start_failed", "配置为空")},
      {"throwsChannelError", ChannelError("helper_install_failed", "安装失败", details)},
      {"throwsStd", ChannelError(error_code::kHandlerFailed, "boom")},
      {"throwsOther", ChannelError(error_code::kHandlerFailed, "unknown exception")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    MethodResponse r = call(c.method);
    ASSERT_TRUE(r.isError());
    EXPECT_EQ(r.error(), c.expected);
  }
}

TEST_F(MethodChannelTest, EachCallIsAnsweredExactlyOnce) {
  // Answers three times and, for one method, throws afterwards; only the first answer may reach
  // the caller.
  native.setMethodCallHandler([](const MethodCall& call, MethodResult result) {
    result.success(1);
    result.success(2);
    result.error("late", "");
    if (call.method == "thenThrows") throw std::runtime_error("after answering");
  });
  for (std::string method : {"twice", "thenThrows"}) {
    SCOPED_TRACE(method);
    testing::LogCapture log;
    int answers = 0;
    std::optional<MethodResponse> first;
    app.invoke(method, nullptr, [&](MethodResponse r) {
      ++answers;
      if (!first) first = std::move(r);
    });
    ASSERT_TRUE(spinUntil([&] { return first.has_value(); }));
    // Flushes the loop after the first answer so that any extra delivery would be counted before
    // the check.
    drain();
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(*first, MethodResponse::success(1));
    // The ignored answers are logged under the method name instead of being sent.
    EXPECT_TRUE(log.contains("second answer to " + method));
  }
}

TEST_F(MethodChannelTest, LaterAnswersGoToTheirOwnCalls) {
  std::vector<std::pair<MethodCall, MethodResult>> pending;
  // Keeps a copy of each call and its MethodResult without answering, so the answers are given
  // later, outside the handler.
  native.setMethodCallHandler(
      [&](const MethodCall& call, MethodResult result) { pending.emplace_back(call, result); });

  std::vector<std::optional<MethodResponse>> responses(3);
  for (int i = 0; i < 3; ++i) {
    // Each callback writes its own slot, so a mixed-up answer shows at the wrong index; the
    // reversed loop below answers argument 2 first with 20, which must land in responses[2].
    app.invoke("status", i, [&responses, i](MethodResponse r) { responses[i] = std::move(r); });
  }
  ASSERT_TRUE(spinUntil([&] { return pending.size() == 3; }));
  // Drains so that a premature answer would already have arrived before the check below.
  drain();
  for (const auto& r : responses) EXPECT_FALSE(r.has_value()) << "answered before the handler answered";

  // Answer from the last to the first, as completions may come.
  for (auto it = pending.rbegin(); it != pending.rend(); ++it)
    it->second.success(it->first.arguments.get<int>() * 10);
  ASSERT_TRUE(spinUntil(
      [&] { return responses[0].has_value() && responses[1].has_value() && responses[2].has_value(); }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*responses[i], MethodResponse::success(i * 10));
}

TEST_F(MethodChannelTest, ADroppedResultAnswersNoAnswer) {
  testing::LogCapture log;
  // The handler lets its MethodResult go without answering; the caller then gets a kNoAnswer error
  // and the drop is logged with method and channel name.
  native.setMethodCallHandler([](const MethodCall&, MethodResult) {});
  MethodResponse r = call("forgotten");
  ASSERT_TRUE(r.isError());
  EXPECT_EQ(r.error().code(), error_code::kNoAnswer);
  EXPECT_TRUE(log.contains("forgotten on bridge/test was dropped"));
}

TEST_F(MethodChannelTest, InvokeAsyncGivesValueOrThrows) {
  native.setMethodCallHandler([](const MethodCall& call, MethodResult result) {
    if (call.method == "directories") {
      Value dirs = Value::object();
      dirs["support"] = "/s";
      dirs["logs"] = "/l";
      return result.success(dirs);
    }
    if (call.method == "start") return result.error("helper_no_answer", "小助手没有回应", "timeout");
    result.notImplemented();
  });

  // Awaited records done plus either a value or an exception; capture feeds each invokeAsync into
  // one, and t1 to t3 are held until the test ends.
  Awaited<Value> ok, failed, missing;
  auto t1 = capture(app.invokeAsync("directories"), ok);
  auto t2 = capture(app.invokeAsync("start", Value{{"config", "{}"}}), failed);
  auto t3 = capture(app.invokeAsync("reload"), missing);
  // Not done right after the call: the awaitable resolves only when the loop runs.
  EXPECT_FALSE(ok.done);
  ASSERT_TRUE(spinUntil([&] { return ok.done && failed.done && missing.done; }));

  ASSERT_TRUE(ok.value.has_value());
  EXPECT_EQ((*ok.value)["logs"], "/l");

  // An error answer is rethrown as ChannelError with code, message and details as sent;
  // not-implemented is rethrown as NotImplementedError.
  try {
    std::rethrow_exception(failed.error);
  } catch (const ChannelError& e) {
    EXPECT_EQ(e, ChannelError("helper_no_answer", "小助手没有回应", "timeout"));
  } catch (...) {
    ADD_FAILURE() << "expected ChannelError";
  }
  EXPECT_THROW(std::rethrow_exception(missing.error), NotImplementedError);
}

TEST_F(MethodChannelTest, UnreadableCallsAndRepliesAreClearErrors) {
  bool reached = false;
  native.setMethodCallHandler([&](const MethodCall&, MethodResult result) {
    reached = true;
    result.success();
  });

  // Raw bytes straight onto the native side's method channel.
  const std::vector<Bytes> badCalls = {
      {0xff, 0x00}, {0x82, 0x65, 's'}, encodeValue(Value::array({7, nullptr}))};
  // Sent through the bare messenger, so no MethodChannel encoding is involved; every entry,
  // including a well-formed list whose first item is not text, must get a kMalformedCall reply and
  // never reach the handler.
  for (const auto& bytes : badCalls) {
    std::optional<MethodResponse> r;
    // The reply is decoded by hand with decodeResponse, since no channel is on the sending side.
    pair.app().send("bridge/test", bytes, [&](Bytes reply) { r = decodeResponse(reply); });
    ASSERT_TRUE(spinUntil([&] { return r.has_value(); }));
    ASSERT_TRUE(r->isError());
    EXPECT_EQ(r->error().code(), error_code::kMalformedCall);
  }
  EXPECT_FALSE(reached);

  // A native side that answers garbage or a wrong envelope.
  MethodChannel rawApp(pair.app(), "bridge/raw");
  // Replies that cannot be read as a response: raw bytes, a bare text value, and a one-item list
  // holding only the success tag.
  const std::vector<Bytes> badReplies = {{0x1b, 0x00}, encodeValue("ok"), encodeValue(Value::array({0}))};
  for (const auto& reply : badReplies) {
    // Replaces the native handler on each pass with one that answers the fixed bytes, so rawApp's
    // invoke sees exactly that reply and must turn it into kMalformedReply.
    pair.native().setMessageHandler("bridge/raw", [reply](Bytes, BinaryReply answer) { answer(reply); });
    std::optional<MethodResponse> r;
    rawApp.invoke("x", nullptr, [&](MethodResponse x) { r = std::move(x); });
    ASSERT_TRUE(spinUntil([&] { return r.has_value(); }));
    ASSERT_TRUE(r->isError());
    EXPECT_EQ(r->error().code(), error_code::kMalformedReply);
  }
}

TEST_F(MethodChannelTest, UnencodableValuesBecomeEncodeFailed) {
  bool reached = false;
  native.setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
    reached = true;
    // A binary value with a subtype is one the codec refuses, so this answer fails to encode on
    // the native side.
    if (call.method == "badResult") return result.success(Value::binary(Bytes{1}, 9));
    result.success();
  });

  std::optional<MethodResponse> r;
  // The arguments fail to encode on the app side; the error still comes through the callback on a
  // later loop turn, and the call never reaches native.
  app.invoke("badArgs", Value::binary(Bytes{1}, 9), [&](MethodResponse x) { r = std::move(x); });
  EXPECT_FALSE(r.has_value()) << "answered inside the call";
  ASSERT_TRUE(spinUntil([&] { return r.has_value(); }));
  ASSERT_TRUE(r->isError());
  EXPECT_EQ(r->error().code(), error_code::kEncodeFailed);
  EXPECT_FALSE(reached);

  // A result that fails to encode is reported to the caller as kEncodeFailed rather than lost.
  MethodResponse bad = call("badResult");
  ASSERT_TRUE(bad.isError());
  EXPECT_EQ(bad.error().code(), error_code::kEncodeFailed);
}

TEST_F(MethodChannelTest, CallsWithoutCallbackStillArrive) {
  std::vector<std::string> seen;
  native.setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
    seen.push_back(call.method);
    result.success();
  });
  // Invoke without a callback: the calls are still delivered, in the order sent.
  app.invoke("model", Value{{"connected", true}});
  app.invoke("labels");
  ASSERT_TRUE(spinUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"model", "labels"}));
}

}  // namespace
}  // namespace movaro::channels
