/*
 * Tests the helper's request protocol: decodeCommand turns request bytes, from a string view or a
 * stream, into a command with cmd, config and arg or into an error, and encodeReply writes a reply
 * as one JSON line. readCommand takes one request off a socket under a byte limit and a time
 * limit. The decode table covers key case, duplicate keys, skipped fields, type errors and the
 * nesting limit. A forked child measures what one large request adds to peak memory, and Unix
 * socket pairs stand in for a client connection.
 */
#include "cmd/orvo-helper/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <istream>
#include <streambuf>
#include <vector>
#include <thread>

namespace movaro::helper {
namespace {

using namespace std::chrono_literals;

TEST(DecodeCommand, Table) {
  // Each case gives the input bytes and whether a command must come back. On success it also gives
  // the three fields expected; on failure it gives a substring the error must contain.
  struct Case {
    const char* bytes;
    bool ok;
    const char* cmd;
    const char* config;
    const char* arg;
    const char* errorHas;
  };
  // Keys match without regard to case, and a later duplicate replaces an earlier one, so "Cmd":"b"
  // wins. null, an empty object and text after the first complete value still decode to a command.
  // A field of the wrong JSON type fails with an error naming that type.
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
  // Nesting is counted from the request object: 256 levels pass, the 257th is refused.
  const std::string deepest = R"({"cmd":"status","x":)" + std::string(255, '[') + std::string(255, ']') + "}";
  // The request object is level one, so 255 brackets inside it make 256 levels, which pass, and
  // 256 brackets make 257, which fail.
  const std::string tooDeep = R"({"cmd":"status","x":)" + std::string(256, '[') + std::string(256, ']') + "}";
  // Three hundred open brackets with nothing closing them are reported as too deep rather than as
  // cut off, so the limit trips while the brackets are still opening.
  const std::string deepAndCut = std::string(300, '[');
  const Case deep[] = {
      {deepest.c_str(), true, "status", "", "", ""},
      {tooDeep.c_str(), false, "", "", "", "nesting deeper than 256 levels"},
      {deepAndCut.c_str(), false, "", "", "", "nesting deeper than 256 levels"},
  };
  // The deep cases hold c_str pointers into the strings above, which live until the end of the
  // test.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(deep), std::end(deep));
  for (const auto& c : all) {
    const auto r = decodeCommand(std::string_view(c.bytes));
    // ASSERT stops at the first case whose success or failure is wrong and prints the decoder's
    // error for it.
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

// Reads a request from memory without a copy of it.
class MemoryBuf : public std::streambuf {
 public:
  // setg points the get area straight at the caller's string, so the stream reads those bytes in
  // place; the string must outlive the buffer.
  explicit MemoryBuf(std::string& bytes) { setg(bytes.data(), bytes.data(), bytes.data() + bytes.size()); }
};

// Reads VmHWM, the peak resident size, from Linux's /proc/self/status. stol skips the spaces after
// the label and stops at the kB unit; -1 means the line was not found.
long peakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// What decoding one request adds to the peak memory of a fresh process, in KiB.
long decodePeakGrowthKiB(std::string request) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  // The decode runs in a fresh child, so earlier cases have not already raised the high-water mark
  // it is measured against.
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    MemoryBuf buf(request);
    std::istream in(&buf);
    const long before = peakKiB();
    const auto decoded = decodeCommand(in);
    // Growth is the rise in the high-water mark across one decode; it is 0 if the decode never
    // went past the earlier peak.
    const long growth = peakKiB() - before;
    (void)!write(fds[1], &growth, sizeof growth);
    _exit(decoded.command || !decoded.error.empty() ? 0 : 1);
  }
  close(fds[1]);
  long growth = -1;
  // A short read, for instance from a child that died before writing, leaves -1, which the
  // caller's ASSERT_GE rejects.
  if (read(fds[0], &growth, sizeof growth) != static_cast<ssize_t>(sizeof growth)) growth = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return growth;
}

// The root service holds up to 64 requests at once: one must never cost a large multiple of its bytes.
TEST(DecodeCommand, PeakMemoryStaysNearTheRequestSize) {
  // Each request stays 64 bytes under kMaxRequestBytes, so the closing text appended after each
  // loop still fits.
  const std::size_t size = kMaxRequestBytes - 64;
  std::string numbers = "{\"cmd\":\"status\",\"x\":[0";
  while (numbers.size() < size) numbers += ",0";
  numbers += "]}";
  std::string keys = "{";
  for (int i = 0; keys.size() < size; ++i) keys += "\"k" + std::to_string(i) + "\":0,";
  keys += "\"cmd\":\"status\"}";
  // Unclosed objects nested inside each other, cut off wherever the size runs out.
  std::string objects;
  while (objects.size() < size) objects += "{\"a\":";
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"open brackets", std::string(size, '[')},
      {"nested objects", objects},
      {"a long flat list", numbers},
      {"many keys", keys},
      {"a whole configuration", "{\"cmd\":\"start\",\"config\":\"" + std::string(size - 40, 'c') + "\"}"},
  };
  for (const auto& c : cases) {
    const long growth = decodePeakGrowthKiB(c.request);
    ASSERT_GE(growth, 0) << c.name;
    // The bound is eight times the request size in KiB; if kMaxRequestBytes were 1 MiB, growth
    // would have to stay under 8192 KiB.
    EXPECT_LT(growth, static_cast<long>(8 * kMaxRequestBytes / 1024)) << c.name << ": grew by " << growth << " KiB";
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

// A connected pair of Unix stream sockets: readCommand reads server, and the test writes client as
// a caller would.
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
  // The request arrives in four pieces 5 ms apart, split inside a key and inside a value, so
  // readCommand must keep reading until the JSON is complete.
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
    // A 5 MiB string value. readCommand stops at kMaxRequestBytes, so what it decodes ends inside
    // the string.
    std::string big = "{\"cmd\":\"" + std::string(5 * 1024 * 1024, 'x') + "\"}";
    size_t off = 0;
    while (off < big.size()) {
      // MSG_NOSIGNAL makes a send to a shut-down peer return an error instead of raising SIGPIPE
      // in the test process.
      const auto n = send(fd, big.data() + off, big.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  });
  const auto r = readCommand(p.server, kMaxRequestBytes, 60s);
  // Shutting the server end makes the writer's pending send fail, so the thread can be joined
  // though most of its data was never read.
  shutdown(p.server, SHUT_RDWR);
  writer.join();
  ASSERT_FALSE(r.command);
  ASSERT_LT(r.error.size(), 300u) << "the error must not echo the request";
  EXPECT_THAT(r.error, ::testing::HasSubstr("missing closing quote"));
}

TEST(ReadCommand, SilentClientRunsIntoTheTimeLimit) {
  Pair p;
  // Nothing is ever written, so after 50 ms readCommand returns the timeout error below.
  const auto r = readCommand(p.server, kMaxRequestBytes, 50ms);
  ASSERT_FALSE(r.command);
  EXPECT_EQ(r.error, "read: i/o timeout");
}

}  // namespace
}  // namespace movaro::helper
