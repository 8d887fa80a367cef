// The run's local inbound: every request goes through the node in use, or fails as it would.
#include "run/proxy_inbound.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "loopback.h"
#include "run/physical_network.h"

namespace movaro::standin::run {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TcpListener;

// Binds to loopback port 0 and listens with a backlog of 16, aborting if bind or listen fails; the
// caller owns the returned descriptor.
int listenLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) std::abort();
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

// A target on loopback that answers each connection with "seen:" and the first bytes it got.
class Target {
 public:
  // port_ is declared before fd_, so its default of 0 is applied first and listenLoopback then
  // overwrites it; swapping the two declarations would reset the port to 0 after binding.
  Target() : fd_(listenLoopback(&port_)) {
    thread_ = std::thread([this] {
      while (true) {
        // accept4 fails once the destructor shuts the listening socket down, and that failure is
        // what ends the thread.
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // Counted before reading, so a connection that sends nothing still counts; tests use a
        // count of 0 to prove nothing reached the target.
        ++connections_;
        char buffer[4096];
        // Only the first recv is stored and echoed; later bytes on the same connection are never
        // read.
        const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n > 0) {
          std::lock_guard lock(mu_);
          first_.assign(buffer, static_cast<size_t>(n));
          const std::string answer = "seen:" + first_;
          ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        ::close(c);
      }
    });
  }
  // shutdown rather than close wakes the blocked accept4 while the descriptor stays valid until
  // after join.
  ~Target() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }
  std::string first() {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  int port_ = 0;
  int fd_;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::string first_;
  std::thread thread_;
};

// Sends `request` (and then `more`) to the inbound and reads until it closes.
std::string talk(int port, const std::string& request, const std::string& more = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  // A 20-second receive timeout bounds the read loop if the inbound never closes the connection.
  timeval wait{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buffer[4096];
  // `more` is held back until the reply contains a blank line ending its headers, so after a
  // CONNECT it travels through the established tunnel instead of with the request.
  bool sentMore = more.empty();
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means the peer closed; a negative value covers both errors and the receive timeout.
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
    if (!sentMore && got.find("\r\n\r\n") != std::string::npos) {
      ::send(fd, more.data(), more.size(), MSG_NOSIGNAL);
      sentMore = true;
    }
  }
  ::close(fd);
  return got;
}

// Members are built in declaration order, so everything the inbound's callbacks read exists before
// inbound, and inbound, declared last, is destroyed first.
struct Fixture {
  TcpListener openNode;
  int refusedNodePort = testing::closedTcpPort();
  Target target;
  ProxyInbound::Route route;
  std::string network;  // the physical network's problem, empty when usable
  std::mutex mu;
  std::string log;
  int port = 0;
  // The callbacks give the inbound the current route, the physical network's problem (empty when
  // usable) and a sink for log lines, each under mu.
  ProxyInbound inbound{listenLoopback(&port),
                       [this] {
                         std::lock_guard lock(mu);
                         return route;
                       },
                       [this] {
                         std::lock_guard lock(mu);
                         return network;
                       },
                       [this](std::string_view line) {
                         std::lock_guard lock(mu);
                         log += std::string(line) + "\n";
                       }};

  void through(int nodePort) {
    std::lock_guard lock(mu);
    // Resetting route first clears direct and problem left from an earlier setting.
    route = {};
    route.node = "n1";
    route.host = "127.0.0.1";
    route.port = nodePort;
  }
  // "hello" is sent only after the proxy's reply headers, so "seen:hello" in the answer shows the
  // tunnel carried bytes to the target.
  std::string connect() {
    return talk(port, "CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\n", "hello");
  }
};

TEST(ProxyInbound, CarriesARequestWhenTheNodeTakesAConnection) {
  Fixture f;
  f.through(f.openNode.port());
  const std::string answer = f.connect();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(answer, HasSubstr("seen:hello"));
  EXPECT_EQ(f.target.connections(), 1);
}

TEST(ProxyInbound, FailsTheRequestWhenTheNodeRefusesItsConnection) {
  Fixture f;
  f.through(f.refusedNodePort);
  const std::string answer = f.connect();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 502"));
  EXPECT_THAT(answer, HasSubstr("connection refused"));
  EXPECT_EQ(f.target.connections(), 0) << "the request must not reach its target past a dead node";
  EXPECT_THAT(f.log, HasSubstr("节点 n1 连不上"));
}

TEST(ProxyInbound, FailsTheRequestWithoutAUsablePhysicalNetwork) {
  Fixture f;
  f.through(f.openNode.port());
  f.network = "en0 已关闭";
  const std::string answer = f.connect();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 502"));
  EXPECT_THAT(answer, HasSubstr("没有可用的网络: en0 已关闭"));
  EXPECT_EQ(f.target.connections(), 0);
}

// No through() call, so route holds only a node name and a problem; the inbound must refuse
// without dialing anything.
TEST(ProxyInbound, FailsTheRequestWhenTheNodeInUseCannotBeTried) {
  Fixture f;
  f.route.node = "no-server";
  f.route.problem = "节点没有服务器地址或端口";
  EXPECT_THAT(f.connect(), StartsWith("HTTP/1.1 502"));
  EXPECT_EQ(f.target.connections(), 0);
}

// Direct mode must ignore both the refused node and the broken network and still reach the target.
TEST(ProxyInbound, DirectModeGoesStraightToTheTarget) {
  Fixture f;
  f.through(f.refusedNodePort);
  f.route.direct = true;
  f.network = "en0 已关闭";
  EXPECT_THAT(f.connect(), HasSubstr("seen:hello"));
}

// The absolute-form URI must be rewritten to origin form with the rest forwarded unchanged; the
// answer comes from the target's echo, so it begins with seen:.
TEST(ProxyInbound, SendsAPlainRequestOnInOriginForm) {
  Fixture f;
  f.through(f.openNode.port());
  const std::string answer =
      talk(f.port, "GET http://127.0.0.1:" + std::to_string(f.target.port()) +
                           "/generate_204?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_THAT(answer, StartsWith("seen:GET /generate_204?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
}

// An origin-form request line names no target to proxy to, so it gets 400 and never reaches the
// target.
TEST(ProxyInbound, RefusesWhatIsNoProxyRequest) {
  Fixture f;
  f.through(f.openNode.port());
  EXPECT_THAT(talk(f.port, "GET /local HTTP/1.1\r\n\r\n"), StartsWith("HTTP/1.1 400"));
  EXPECT_EQ(f.target.connections(), 0);
}

// Relies on the host having a link named lo and none named mvnolink9.
TEST(LinkProblem, TellsAMissingLinkFromAWorkingOne) {
  EXPECT_EQ(linkProblem("lo"), "");
  EXPECT_EQ(linkProblem("mvnolink9"), "mvnolink9 不存在");
  EXPECT_EQ(linkProblem(""), "没找到物理网卡");
}

}  // namespace
}  // namespace movaro::standin::run
