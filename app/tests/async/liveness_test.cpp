/*
 * Tests Liveness and settle. An owner holds a Liveness so that its coroutines can tell, when they
 * resume, whether the owner still exists. A watch taken from it reports true until the owner calls
 * end or is destroyed, and it keeps working after the Liveness is gone. settle awaits a task and
 * hands back its value or its exception in a Settled instead of throwing. failedWith matches a
 * settled exception against a type or any of its bases.
 */
#include "core/async/liveness.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/async/detach.h"
#include "core/async/settle.h"
#include "core/async/shared_future.h"

namespace movaro {
namespace {

TEST(Liveness, WatchesReportTheOwnerUntilItEnds) {
  Liveness liveness;
  const auto early = liveness.watch();
  EXPECT_TRUE(early);
  liveness.end();
  EXPECT_FALSE(early);
  EXPECT_FALSE(liveness.watch());  // a watch taken after the end sees it too
}

TEST(Liveness, AWatchOutlivesItsOwnerAndReportsItGone) {
  auto owner = std::make_unique<Liveness>();
  const auto watch = owner->watch();
  owner.reset();
  EXPECT_FALSE(watch);
}

// An owner whose work resumes after it may have gone; the work reports what it saw into `sink`.
struct Owner {
  Liveness alive_;
  QCoro::Task<> work(SharedFuture<int> input, int& sink) {
    // The watch is taken before suspending and stands apart from alive_, so it can still be read
    // after the owner is destroyed.
    const auto alive = alive_.watch();
    const Settled<int> got = co_await settle(awaitFuture(input));
    // If the owner went while the work was waiting, the work stops without using the result.
    if (!alive) co_return;
    // A failed input would add -1, since value is then empty.
    sink += got.value.value_or(-1);
  }
  static QCoro::Task<int> awaitFuture(SharedFuture<int> future) { co_return co_await future; }
};

TEST(Liveness, WorkResumedAfterItsOwnerWentLeavesItAlone) {
  struct Case {
    bool ownerGoes;
    int expected;
  };
  // If the owner stays, 5 reaches sink; if the owner is reset before the input completes, the
  // resumed work sees the watch false and sink stays 0.
  for (const Case& c : {Case{false, 5}, Case{true, 0}}) {
    Completer<int> input;
    int sink = 0;
    auto owner = std::make_unique<Owner>();
    detach(owner->work(input.future(), sink));
    if (c.ownerGoes) owner.reset();
    // The detached work resumes within complete, so sink can be checked right after.
    input.complete(5);
    EXPECT_EQ(sink, c.expected) << "owner goes: " << c.ownerGoes;
  }
}

QCoro::Task<std::string> valueOf(SharedFuture<std::string> future) { co_return co_await future; }
QCoro::Task<> voidOf(SharedFuture<int> future) { co_await future; }

TEST(Settle, HandsBackTheValueOfATaskThatSucceeded) {
  Completer<std::string> input;
  std::optional<Settled<std::string>> result;
  detach([](SharedFuture<std::string> f, std::optional<Settled<std::string>>& out) -> QCoro::Task<> {
    out = co_await settle(valueOf(f));
  }(input.future(), result));
  // The detached task is still suspended, so no result has been written.
  EXPECT_FALSE(result);  // still waiting
  input.complete("ready");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value, std::optional<std::string>("ready"));
  EXPECT_FALSE(result->error);
}

TEST(Settle, HandsBackTheErrorOfATaskThatFailedInsteadOfRaisingIt) {
  Completer<std::string> input;
  std::optional<Settled<std::string>> result;
  detach([](SharedFuture<std::string> f, std::optional<Settled<std::string>>& out) -> QCoro::Task<> {
    out = co_await settle(valueOf(f));
  }(input.future(), result));
  input.fail(std::make_exception_ptr(std::out_of_range("gone")));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->value);
  ASSERT_TRUE(result->error);
  // The stored exception keeps its original type.
  EXPECT_THROW(std::rethrow_exception(result->error), std::out_of_range);
}

TEST(Settle, AVoidTaskSettlesWithItsErrorOrNone) {
  for (const bool fails : {false, true}) {
    Completer<int> input;
    std::optional<Settled<void>> result;
    detach([](SharedFuture<int> f, std::optional<Settled<void>>& out) -> QCoro::Task<> {
      out = co_await settle(voidOf(f));
    }(input.future(), result));
    EXPECT_FALSE(result);
    if (fails) {
      input.fail(std::make_exception_ptr(std::runtime_error("no")));
    } else {
      input.complete(1);
    }
    ASSERT_TRUE(result);
    // For a void task, success shows only as the absence of an error.
    EXPECT_EQ(static_cast<bool>(result->error), fails);
  }
}

TEST(Settle, FailedWithTellsTheKindOfASettledError) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool outOfRange;
    bool logicError;
  };
  // out_of_range and invalid_argument both derive from logic_error, runtime_error does not, an int
  // matches no class, and a null pointer matches nothing.
  const Case cases[] = {
      {"none", nullptr, false, false},
      {"the very type", std::make_exception_ptr(std::out_of_range("index")), true, true},
      {"a sibling type", std::make_exception_ptr(std::invalid_argument("arg")), false, true},
      {"another branch", std::make_exception_ptr(std::runtime_error("io")), false, false},
      {"not an exception class", std::make_exception_ptr(42), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failedWith<std::out_of_range>(c.error), c.outOfRange);
    EXPECT_EQ(failedWith<std::logic_error>(c.error), c.logicError);  // a base catches what derives from it
  }
}

}  // namespace
}  // namespace movaro
