#include "cmd/orvo-helper/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace movaro::helper {
namespace {

using namespace std::chrono_literals;

TEST(DecodeCommand, Table) {
  struct Case {
    const char* bytes;
    bool ok;
    const char* cmd;
    const char* config;
    const char* arg;
    const char* errorHas;
  };
  const Case cases[] = {
      {R"({"cmd":"version"})", true, "version", "", "", ""},
      {R"({"CMD":"status","Config":"{}","ARG":"x"})", true, "status", "{}", "x", ""},
      {R"({"cmd":"a","Cmd":"b"})", true, "b", "", "", ""},
      {R"({"cmd":"stop","other":[1,{"x":null}]})", true, "stop", "", "", ""},
      {"null", true, "", "", "", ""},
      {R"({})", true, "", "", "", ""},
      {R"({"cmd":"version"} trailing garbage)", true, "version", "", "", ""},
      {R"({"cmd":5})", false, "", "", "", "number"},
      {R"({"arg":null})", false, "", "", "", "null"},
      {R"({"config":{"a":1}})", false, "", "", "", "object"},
      {R"([1,2])", false, "", "", "", "array"},
      {R"("version")", false, "", "", "", "string"},
      {R"({"cmd":"version")", false, "", "", "", "end of input"},
      {"", false, "", "", "", "end of input"},
      {"{cmd:1}", false, "", "", "", "syntax error"},
  };
  for (const auto& c : cases) {
    const auto r = decodeCommand(std::string_view(c.bytes));
    ASSERT_EQ(r.command.has_value(), c.ok) << c.bytes << " -> " << r.error;
    if (c.ok) {
      EXPECT_EQ(r.command->cmd, c.cmd) << c.bytes;
      EXPECT_EQ(r.command->config, c.config) << c.bytes;
      EXPECT_EQ(r.command->arg, c.arg) << c.bytes;
    } else {
      EXPECT_THAT(r.error, ::testing::HasSubstr(c.errorHas)) << c.bytes;
    }
  }
}

TEST(EncodeReply, FieldOrderAndEscapes) {
  EXPECT_EQ(encodeReply({true, {}, "36", {}, {}}), "{\"ok\":true,\"data\":\"36\"}\n");
  EXPECT_EQ(encodeReply({true, "running", {}, {}, "ready"}),
            "{\"ok\":true,\"status\":\"running\",\"phase\":\"ready\"}\n");
  EXPECT_EQ(encodeReply(Reply::failure("unknown cmd: <&>")),
            "{\"ok\":false,\"error\":\"unknown cmd: \\u003c\\u0026\\u003e\"}\n");
  EXPECT_EQ(encodeReply({true, "s", "d", "e", "p"}),
            "{\"ok\":true,\"status\":\"s\",\"data\":\"d\",\"error\":\"e\",\"phase\":\"p\"}\n");
}

struct Pair {
  int server = -1;
  int client = -1;
  Pair() {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    server = fds[0];
    client = fds[1];
  }
  ~Pair() {
    close(server);
    if (client >= 0) close(client);
  }
};

TEST(ReadCommand, ReturnsWithoutWaitingForTheSenderToClose) {
  Pair p;
  const std::string req = "{\"cmd\":\"status\"}\n";
  ASSERT_EQ(write(p.client, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // The client keeps its side open; a long limit shows nothing waits for it.
  const auto r = readCommand(p.server, kMaxRequestBytes, 60s);
  ASSERT_TRUE(r.command) << r.error;
  EXPECT_EQ(r.command->cmd, "status");
}

TEST(ReadCommand, RequestSplitAcrossWrites) {
  Pair p;
  std::thread writer([fd = p.client] {
    for (const char* part : {"{\"cm", "d\":\"ver", "sion\"", "}"}) {
      (void)!write(fd, part, strlen(part));
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto r = readCommand(p.server, kMaxRequestBytes, 60s);
  writer.join();
  ASSERT_TRUE(r.command) << r.error;
  EXPECT_EQ(r.command->cmd, "version");
}

TEST(ReadCommand, OversizedRequestReadsAsTruncated) {
  Pair p;
  std::thread writer([fd = p.client] {
    std::string big = "{\"cmd\":\"" + std::string(5 * 1024 * 1024, 'x') + "\"}";
    size_t off = 0;
    while (off < big.size()) {
      const auto n = send(fd, big.data() + off, big.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  });
  const auto r = readCommand(p.server, kMaxRequestBytes, 60s);
  shutdown(p.server, SHUT_RDWR);
  writer.join();
  ASSERT_FALSE(r.command);
  ASSERT_LT(r.error.size(), 300u) << "the error must not echo the request";
  EXPECT_THAT(r.error, ::testing::HasSubstr("missing closing quote"));
}

TEST(ReadCommand, SilentClientRunsIntoTheTimeLimit) {
  Pair p;
  const auto r = readCommand(p.server, kMaxRequestBytes, 50ms);
  ASSERT_FALSE(r.command);
  EXPECT_EQ(r.error, "read: i/o timeout");
}

}  // namespace
}  // namespace movaro::helper
