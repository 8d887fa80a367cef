/*
 * Tests HelperClient::send and its queue against scripted Unix-socket servers. A request goes out
 * as one compact JSON line. The exchange ends as connectFailed when no connection to a root-owned
 * peer is made, as noAnswer when the peer stays silent, closes early or answers with anything but
 * one whole JSON object within the size limit and time-out, and as reply otherwise. The last test
 * shows that concurrent status callers share one exchange while a stats request waits its turn,
 * with every callback run on the main thread.
 */
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "HelperTestSupport.h"

namespace movaro::runner::testing {
namespace {

using Kind = HelperReply::Kind;
using namespace std::chrono_literals;

TEST(HelperTransport, NoSocketFileIsAFailedConnect) {
  ClientRig rig;
  // With no socket file at all, the result is connectFailed, not noAnswer.
  EXPECT_EQ(rig.client->send({{"cmd", "status"}}, 3).kind, Kind::connectFailed);
}

// The address holds 104 bytes with the terminating zero: a 103-byte path is used, 104 is not.
TEST(HelperTransport, SocketPathLimit) {
  // The suffix is 51 bytes. With base "/tmp/mhl-XXXXXX" (15 chars) plus '/', the root is 16 chars
  // and gets 103 − 51 − 16 = 36 'r's, so the full path is exactly 103 bytes.
  constexpr std::size_t suffix = std::string_view("/Library/Application Support/Movaro/run/helper.sock").size();
  QTemporaryDir base(QStringLiteral("/tmp/mhl-XXXXXX"));
  for (const std::size_t length : {std::size_t{103}, std::size_t{104}}) {
    auto root = base.path() + u'/';
    root += QString(static_cast<qsizetype>(length - suffix) - root.size(), u'r');
    ClientRig rig(root);
    ASSERT_EQ(rig.socketPath().size(), length);
    ScriptedServer server(rig.socketPath(), replyWith(R"({"ok":true,"data":"36"})"));
    const auto r = rig.client->send({{"cmd", "version"}}, 3);
    if (length == 103) {
      ASSERT_EQ(r.kind, Kind::reply);
      EXPECT_EQ(r.object["data"], "36");
    } else {
      // At 104 bytes the exchange yields noAnswer, and the server records no request.
      EXPECT_EQ(r.kind, Kind::noAnswer);
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

TEST(HelperTransport, SendsOneCompactLine) {
  ClientRig rig;
  ScriptedServer server(rig.socketPath(), replyWith(R"({"ok":true})"));
  // The config value is a string holding JSON, so its quotes are escaped once in the output line.
  ASSERT_EQ(rig.client->send({{"cmd", "start"}, {"config", "{\"a\": 1}"}}, 3).kind, Kind::reply);
  ASSERT_EQ(server.requests().size(), 1u);
  // The request must be compact, without spaces between tokens, and end with a single '\n'.
  EXPECT_EQ(server.requests()[0], "{\"cmd\":\"start\",\"config\":\"{\\\"a\\\": 1}\"}\n");
}

struct AnswerCase {
  const char* name;
  ScriptedServer::Answer answer;
  Kind expected;
};

TEST(HelperTransport, AnswersThatAreNoReply) {
  // 9u << 20 is 9,437,184 bytes of 'x', over the 8 MiB cap the case names.
  const std::string big = "{\"data\":\"" + std::string(9u << 20, 'x') + "\"}";
  // Every case is noAnswer: only one complete JSON object counts as a reply, so arrays, bare
  // numbers, truncated objects, an empty close and oversize answers are all rejected.
  const std::vector<AnswerCase> cases{
      {"closes without writing", [](int, const std::string&) {}, Kind::noAnswer},
      {"array, then closes", replyWith("[1,2,3]"), Kind::noAnswer},
      {"a number, then closes", replyWith("35"), Kind::noAnswer},
      {"half an object, then closes", replyWith(R"({"ok":tr)"), Kind::noAnswer},
      {"more than 8 MiB", replyWith(big), Kind::noAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRig rig;
    ScriptedServer server(rig.socketPath(), c.answer);
    EXPECT_EQ(rig.client->send({{"cmd", "status"}}, 3).kind, c.expected);
  }
}

// A long request and a long answer each take many socket reads and writes.
TEST(HelperTransport, LongRequestsAndAnswersGoWhole) {
  ClientRig rig;
  // A 3 MiB config and a 300,000-byte answer force many partial sends and receives on both sides.
  const std::string config(3u << 20, 'c');
  const std::string data(300000, 'd');
  ScriptedServer server(rig.socketPath(), replyWith("{\"ok\":true,\"data\":\"" + data + "\"}"));
  const auto r = rig.client->send({{"cmd", "start"}, {"config", config}}, 5);
  ASSERT_EQ(r.kind, Kind::reply);
  EXPECT_EQ(r.object["data"], data);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], nlohmann::json({{"cmd", "start"}, {"config", config}}).dump() + "\n");
}

TEST(HelperTransport, PiecesMakeAReplyEvenWhileTheHelperKeepsTheConnection) {
  ClientRig rig;
  // `self` is filled in after construction because the lambda cannot name `server` while it is
  // being built. The handler only runs once the client connects, which happens after `self` is
  // set.
  ScriptedServer* self = nullptr;
  ScriptedServer server(rig.socketPath(), [&](int fd, const std::string&) {
    // The object arrives in three writes 50 ms apart, and the connection stays open after the
    // newline. The client must take the newline-terminated object without waiting for the close.
    ScriptedServer::write(fd, R"({"ok":tr)");
    std::this_thread::sleep_for(50ms);
    ScriptedServer::write(fd, R"(ue,"status":)");
    std::this_thread::sleep_for(50ms);
    ScriptedServer::write(fd, "\"running\"}\n");
    self->holdUntilPeerCloses(fd);
  });
  self = &server;
  const auto r = rig.client->send({{"cmd", "status"}}, 5);
  ASSERT_EQ(r.kind, Kind::reply);
  EXPECT_EQ(r.object["status"], "running");
}

// A silent helper and one that trickles bytes without end both end at the time-out as a whole.
TEST(HelperTransport, SilenceAndTrickleEndAtTheTimeOut) {
  // Silence holds the connection open. Trickle opens a JSON string and then sends one byte every
  // 100 ms until the server stops or the send fails.
  for (const bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "trickle" : "silence");
    ClientRig rig;
    ScriptedServer* self = nullptr;
    ScriptedServer server(rig.socketPath(), [&, trickle](int fd, const std::string&) {
      if (!trickle) return self->holdUntilPeerCloses(fd);
      ScriptedServer::write(fd, "{\"data\":\"");
      while (!self->stopping() && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(100ms);
    });
    self = &server;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.client->send({{"cmd", "status"}}, 1.9).kind, Kind::noAnswer);
    // The whole-second part of the time-out, not a per-read one that a trickle renews.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
}

// The start request carries node passwords: a helper socket served by anyone but root is refused.
TEST(HelperTransport, TalksOnlyToARootPeer) {
  // The base and every directory from it down to run are made world-writable, so the unprivileged
  // child can create its socket there. The loop walks parent paths up from run while they stay
  // under base.
  QTemporaryDir base(QStringLiteral("/tmp/mhp-XXXXXX"));
  ::chmod(base.path().toLocal8Bit().constData(), 0777);
  ClientRig rig(base.path());
  const auto run = base.path() + QStringLiteral("/Library/Application Support/Movaro/run");
  for (auto dir = run; dir.startsWith(base.path()); dir = QFileInfo(dir).path())
    ::chmod(dir.toLocal8Bit().constData(), 0777);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The child drops to a non-root gid and uid. It exits with 2 or 3 if that or the bind/listen
    // fails, and otherwise answers every connection with version 36.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", rig.socketPath().c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) _exit(3);
    (void)!::write(ready[1], "r", 1);
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) _exit(0);
      (void)!::write(c, "{\"ok\":true,\"data\":\"36\"}", 23);
      ::close(c);
    }
  }
  char r = 0;
  // Blocks until the child reports that it is listening, so the send below cannot race the bind.
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  // Although the child would answer, its owner is not root, so the client refuses it as
  // connectFailed.
  EXPECT_EQ(rig.client->send({{"cmd", "version"}}, 3).kind, Kind::connectFailed);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

// Two status callers share one exchange; a stats caller meanwhile gets its own, after it.
TEST(HelperTransport, StatusCallersShareOneExchange) {
  ClientRig rig;
  std::atomic<bool> release{false};
  // Status requests block until `release`; any other request gets the stats answer at once.
  ScriptedServer server(rig.socketPath(), [&](int fd, const std::string& request) {
    if (request.find("status") != std::string::npos) {
      while (!release) std::this_thread::sleep_for(5ms);
      ScriptedServer::write(fd, R"({"ok":true,"status":"stopped"})");
    } else {
      ScriptedServer::write(fd, R"({"ok":true,"data":"{\"up\":1}"})");
    }
  });
  std::vector<std::string> order;
  const auto mainThread = QThread::currentThread();
  bool onMain = true;
  // Every callback checks it runs on the main thread, and the "stopped" status must map to
  // disconnected with no phase.
  auto record = [&](const char* who) {
    return [&, who](HelperState s, std::optional<QString> phase) {
      onMain = onMain && QThread::currentThread() == mainThread;
      EXPECT_EQ(s, HelperState::disconnected);
      EXPECT_FALSE(phase);
      order.push_back(who);
    };
  };
  rig.client->status(record("first"));
  rig.client->status(record("second"));
  std::optional<QString> stats;
  rig.client->stats([&](std::optional<QString> s) {
    stats = s;
    order.push_back("stats");
  });
  // While status is held, only one request reaches the server: the second status shares it and
  // stats is queued behind it.
  ASSERT_TRUE(spinUntil([&] { return server.requests().size() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.requests().size(), 1u) << "stats waits behind the status exchange on the read queue";
  release = true;
  ASSERT_TRUE(spinUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "stats"}));
  EXPECT_TRUE(onMain);
  EXPECT_EQ(stats, QStringLiteral("{\"up\":1}"));
  // Stats only goes out after the status exchange finishes, so its request is second.
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_NE(server.requests()[0].find("status"), std::string::npos);
  EXPECT_NE(server.requests()[1].find("stats"), std::string::npos);
}

}  // namespace
}  // namespace movaro::runner::testing
