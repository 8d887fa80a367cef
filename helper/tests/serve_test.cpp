/*
 * Drives Helper end to end over Unix socket pairs. Each request is written first, serve then runs
 * on the other end, and the whole reply is read back and compared as text. Hooks replace the
 * caller-credential and console-user lookups, so caller checks, the tunnel-owner rule, per-verb
 * dispatch and the large-request memory release can run without a tunnel. Gate, busy-reply and
 * shutdown tests call Helper's methods directly. TestHelper adds only a way to mark a tunnel
 * owner.
 */
#include "cmd/orvo-helper/auth.h"
#include "cmd/orvo-helper/helper.h"
#include "cmd/orvo-helper/memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

namespace movaro::helper {
namespace {

using namespace std::chrono_literals;

class TestHelper : public Helper {
 public:
  using Helper::Helper;
  // Marks uid as the tunnel owner by setting hasOwner_ and ownerUID_ while holding mu_.
  void setOwner(uint32_t uid) {
    std::lock_guard lock(mu_);
    hasOwner_ = true;
    ownerUID_ = uid;
  }
};

// In the cases, PeerCred reads as {uid, pid, error text} and FileOwner as {uid, error text}. A
// non-empty error stands for a failed lookup.
struct Identity {
  PeerCred peer;
  FileOwner console;
};

Hooks hooksFor(const Identity& id) {
  Hooks h;
  // Both hooks return fixed identities; peerCredentials ignores the socket descriptor it is given.
  h.peerCredentials = [id](int) { return id.peer; };
  h.consoleUser = [id] { return id.console; };
  return h;
}

// Runs one exchange over a socket pair and returns everything the helper wrote.
std::string exchange(Helper& helper, const std::string& request, bool endInput = false) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  (void)!write(fds[1], request.data(), request.size());
  // Closing the write side lets the helper see end of input after a truncated request. Its reader
  // then reports a parse error instead of waiting for more bytes.
  if (endInput) shutdown(fds[1], SHUT_WR);
  // serve runs on this same thread, which is why the request has to be written before the call.
  helper.serve(fds[0]);
  std::string reply;
  char buf[4096];
  // The read loop below ends only when read returns 0 or an error. That needs the helper's end to
  // be closed or shut down.
  ssize_t n;
  while ((n = read(fds[1], buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  close(fds[1]);
  return reply;
}

// Root is accepted whether or not the console user can be read. Any other uid must equal the
// console uid. It is refused at the login window (console uid 0) and when the console owner cannot
// be read. A caller whose own credentials cannot be read is refused even with uid 0.
TEST(CallerCheck, WhoMayTalkToTheHelper) {
  struct Case {
    const char* name;
    Identity id;
    std::string reply;
  };
  const std::string versionOk = "{\"ok\":true,\"data\":\"36\"}\n";
  const Case cases[] = {
      {"root_at_login_window", {{0, 7, {}}, {0, {}}}, versionOk},
      {"root_without_console", {{0, 7, {}}, {0, "stat /dev/console: No such file"}}, versionOk},
      {"console_user", {{501, 7, {}}, {501, {}}}, versionOk},
      {"other_user",
       {{502, 7, {}}, {501, {}}},
       "{\"ok\":false,\"error\":\"unauthorized: 拒绝:调用方 uid=502(pid=7),而坐在这台机器跟前的是 uid=501 —— "
       "不是当前登录用户也不是 root,不许驱动隧道\"}\n"},
      {"login_window",
       {{501, 7, {}}, {0, {}}},
       "{\"ok\":false,\"error\":\"unauthorized: 拒绝:调用方 "
       "uid=501(pid=7),但现在没有控制台登录用户(登录窗口/无人登录)—— "
       "这种时候只接受 root\"}\n"},
      {"console_unreadable",
       {{501, 7, {}}, {0, "stat /dev/console: x"}},
       "{\"ok\":false,\"error\":\"unauthorized: 拒绝:调用方 uid=501(pid=7),而读不到当前控制台登录用户(stat "
       "/dev/console: x)—— 没法确认它是坐在这台机器跟前的人,这种时候只接受 root\"}\n"},
      {"peer_unreadable",
       {{0, 0, "getsockopt SO_PEERCRED: Bad file descriptor"}, {501, {}}},
       "{\"ok\":false,\"error\":\"unauthorized: 读不出调用方身份: getsockopt SO_PEERCRED: Bad file "
       "descriptor\"}\n"},
  };
  for (const auto& c : cases) {
    // A fresh Helper per case keeps any state from carrying over between cases.
    Helper helper({}, hooksFor(c.id));
    EXPECT_EQ(exchange(helper, R"({"cmd":"version"})"), c.reply) << c.name;
  }
}

TEST(Memory, OnlyLargeRequestsAreFollowedByARelease) {
  int releases = 0;
  Hooks hooks = hooksFor({{501, 9, {}}, {501, {}}});
  // Counts calls to the release hook.
  hooks.releaseFreedMemory = [&releases] { ++releases; };
  Helper helper({}, hooks);
  const std::string version = "{\"ok\":true,\"data\":\"36\"}\n";
  const auto withConfig = [](std::size_t bytes) {
    return nlohmann::json{{"cmd", "version"}, {"config", std::string(bytes, 'x')}}.dump();
  };
  // The name in parentheses: a std::string argument would also find std::exchange.
  EXPECT_EQ((exchange)(helper, R"({"cmd":"version"})"), version);
  // withConfig wraps the config in 29 bytes of JSON ({"cmd":"version","config":""}), so this
  // request is already longer than kLargeRequestBytes. No release here shows that the threshold is
  // not the raw request length; one more config byte, in the next call, crosses it.
  EXPECT_EQ((exchange)(helper, withConfig(kLargeRequestBytes - 1)), version);
  EXPECT_EQ(releases, 0);
  EXPECT_EQ((exchange)(helper, withConfig(kLargeRequestBytes)), version);
  EXPECT_EQ(releases, 1);
}

TEST(Dispatch, RepliesOfEachVerb) {
  struct Case {
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"cmd":"version"})", R"({"ok":true,"data":"36"})"},
      {R"({"CMD":"status"})", R"({"ok":true,"status":"stopped"})"},
      {"null", R"({"ok":false,"error":"unknown cmd: "})"},
      {R"({"cmd":"<nope>"})", R"({"ok":false,"error":"unknown cmd: \u003cnope\u003e"})"},
      {R"({"cmd":"stats"})", R"({"ok":true,"data":"0,0"})"},
      {R"({"cmd":"delays"})", R"({"ok":true,"data":"{}"})"},
      {R"({"cmd":"currentProxy"})", R"({"ok":true,"data":"{}"})"},
      {R"({"cmd":"exitIP"})", R"({"ok":true})"},
      {R"({"cmd":"urltest","arg":"a,b"})", R"({"ok":true,"data":"ok"})"},
      {R"({"cmd":"setMode","arg":"global"})", R"({"ok":true,"data":"fail"})"},
      {R"({"cmd":"stop"})", R"({"ok":true,"status":"stopped"})"},
      {R"({"cmd":"start","config":"null"})", R"({"ok":false,"error":"配置为空"})"},
  };
  for (const auto& c : cases) {
    Helper helper({}, hooksFor({{501, 9, {}}, {501, {}}}));
    EXPECT_EQ(exchange(helper, c.request), std::string(c.reply) + "\n") << c.request;
  }
}

TEST(Dispatch, BadRequestsCarryTheReadersText) {
  Helper helper({}, hooksFor({{501, 9, {}}, {501, {}}}));
  // A wrong type for cmd brings the JSON reader's own message after "bad request: ".
  EXPECT_THAT(exchange(helper, R"({"cmd":1})"),
              ::testing::StartsWith(R"({"ok":false,"error":"bad request: cannot decode number)"));
  EXPECT_THAT(exchange(helper, R"({"cmd":)", true),
              ::testing::StartsWith(R"({"ok":false,"error":"bad request: parse error)"));
}

// The owner rule applies even to root. While uid 501 owns the tunnel, both 502 (the console user
// here) and root are refused stop, setMode and clearProxy, but status and stats still answer. The
// owner itself may stop.
TEST(OwnerRule, AnotherUserMayLookButNotTouch) {
  const std::string foreign =
      "foreign_owner: 隧道正归另一个登录用户(uid=501)使用,uid=%d 不能动它 —— "
      "请让那个用户自己断开,或注销他的会话";
  // Builds the refusal for one caller by putting its uid where %d stands.
  auto expected = [&](uint32_t uid) {
    auto s = foreign;
    s.replace(s.find("%d"), 2, std::to_string(uid));
    return "{\"ok\":false,\"error\":\"" + s + "\"}\n";
  };
  for (uint32_t caller : {502u, 0u}) {
    TestHelper helper({}, hooksFor({{caller, 9, {}}, {502, {}}}));
    helper.setOwner(501);
    EXPECT_EQ(exchange(helper, R"({"cmd":"stop"})"), expected(caller)) << caller;
    EXPECT_EQ(exchange(helper, R"({"cmd":"setMode","arg":"rule"})"), expected(caller)) << caller;
    EXPECT_EQ(exchange(helper, R"({"cmd":"clearProxy"})"), expected(caller)) << caller;
    EXPECT_EQ(exchange(helper, R"({"cmd":"status"})"), "{\"ok\":true,\"status\":\"stopped\"}\n") << caller;
    EXPECT_EQ(exchange(helper, R"({"cmd":"stats"})"), "{\"ok\":true,\"data\":\"0,0\"}\n") << caller;
  }
  TestHelper helper({}, hooksFor({{501, 9, {}}, {501, {}}}));
  helper.setOwner(501);
  EXPECT_EQ(exchange(helper, R"({"cmd":"stop"})"), "{\"ok\":true,\"status\":\"stopped\"}\n");
  // After the owner's stop, recheckOwner returns no objection for uid 501.
  EXPECT_EQ(helper.recheckOwner(501, 1), "");
}

// Every verb by who may call it: while another user owns the tunnel, the verbs that change it are
// refused before they run and the others answer as for anyone.
TEST(OwnerRule, EachVerbByWhoMayCallIt) {
  struct Case {
    const char* request;
    bool ownerOnly;
  };
  const Case cases[] = {
      {R"({"cmd":"start","config":"{}"})", true},
      {R"({"cmd":"stop"})", true},
      {R"({"cmd":"setMode","arg":"rule"})", true},
      {R"({"cmd":"unfixNode"})", true},
      {R"({"cmd":"switchNode","arg":"a"})", true},
      {R"({"cmd":"clearProxy"})", true},
      {R"({"cmd":"status"})", false},
      {R"({"cmd":"version"})", false},
      {R"({"cmd":"stats"})", false},
      {R"({"cmd":"delays"})", false},
      {R"({"cmd":"exitIP"})", false},
      {R"({"cmd":"urltestCancel"})", false},
      {R"({"cmd":"currentProxy"})", false},
  };
  for (const auto& c : cases) {
    // Caller 502 is also the console user, so it passes the caller check and only the owner rule
    // can refuse it.
    TestHelper helper({}, hooksFor({{502, 9, {}}, {502, {}}}));
    helper.setOwner(501);
    const std::string reply = exchange(helper, c.request);
    if (c.ownerOnly) {
      EXPECT_THAT(reply, ::testing::StartsWith(R"({"ok":false,"error":"foreign_owner: )")) << c.request;
    } else {
      EXPECT_THAT(reply, ::testing::StartsWith(R"({"ok":true)")) << c.request;
    }
  }
}

TEST(OwnerRule, CheckTunnelOwner) {
  // Arguments read as (has owner, owner uid, caller uid). No owner, or a matching caller, gives an
  // empty string, and root gets the refusal like anyone else.
  EXPECT_EQ(checkTunnelOwner(false, 0, 5), "");
  EXPECT_EQ(checkTunnelOwner(true, 5, 5), "");
  EXPECT_THAT(checkTunnelOwner(true, 5, 0), ::testing::HasSubstr("uid=5)使用,uid=0 不能动它"));
}

// Only one gate is held at a time. A second acquire waits up to its timeout, then fails with the
// holder's kind and the wait. statusStr reads "stopped" while a "starting" gate is held, and
// "stopping" once the held gate's kind is set to that.
TEST(Gate, OneLongOperationAtATime) {
  Helper helper({}, {});
  auto first = helper.acquireGate("starting", 0ms);
  ASSERT_TRUE(first.gate);
  EXPECT_EQ(helper.statusStr(), "stopped");
  auto refused = helper.acquireGate("starting", 20ms);
  EXPECT_FALSE(refused.gate);
  EXPECT_EQ(refused.error, "上一步(starting)还在收尾,已等 20ms,请稍后再试");
  helper.setGateKind("stopping");
  EXPECT_EQ(helper.statusStr(), "stopping");

  // Releases the first gate from another thread 20ms later, so the 60s acquire below returns only
  // because of this release.
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    helper.releaseGate(first.gate);
  });
  auto second = helper.acquireGate("cleanup", 60s);  // woken by the release, not by the deadline
  releaser.join();
  ASSERT_TRUE(second.gate) << second.error;
  EXPECT_EQ(helper.statusStr(), "stopping");
  helper.releaseGate(first.gate);  // a stale gate changes nothing
  EXPECT_EQ(helper.statusStr(), "stopping");
  helper.releaseGate(second.gate);
  EXPECT_EQ(helper.statusStr(), "stopped");
}

TEST(Gate, DurationsInTheShortForm) {
  Helper helper({}, {});
  auto held = helper.acquireGate("stopping", 0ms);
  // A zero wait is printed as "0s", while a 20ms wait keeps its unit, as in the previous test.
  EXPECT_EQ(helper.acquireGate("starting", 0ms).error, "上一步(stopping)还在收尾,已等 0s,请稍后再试");
  helper.releaseGate(held.gate);
}

TEST(Busy, ReplyText) {
  Helper helper({}, {});
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  // rejectBusy writes the busy reply, with the given connection limit, straight to the descriptor.
  helper.rejectBusy(fds[0], 64);
  char buf[512];
  const auto n = read(fds[1], buf, sizeof buf);
  close(fds[1]);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            "{\"ok\":false,\"error\":\"busy: 同时在线的连接已达上限 64,请稍后再试\"}\n");
}

TEST(Shutdown, StartsAreRefusedAfterwards) {
  Helper helper({}, hooksFor({{501, 9, {}}, {501, {}}}));
  // After beginShutdown, start is refused with the exiting message even for an accepted caller.
  helper.beginShutdown();
  EXPECT_EQ(exchange(helper, R"({"cmd":"start","config":"{}"})"),
            "{\"ok\":false,\"error\":\"小助手正在退出,请稍后重试\"}\n");
}

}  // namespace
}  // namespace movaro::helper
