/*
 * Runs a plain HTTP proxy on an already listening socket. An acceptor thread takes connections,
 * and each one is served on its own detached thread. The request head is read and parsed, then the
 * route and network callbacks decide whether traffic may go out, and a node in use is first probed
 * over TCP. The target is then opened directly by openTcp and bytes are relayed both ways. Route,
 * network, node and target failures are logged and answered with a 502 whose text gives the
 * reason.
 */
#include "run/proxy_inbound.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "tcp_probe.h"
#include "text_util.h"

namespace movaro::standin::run {

// Owned jointly by the ProxyInbound and every thread it starts, so connection threads keep it
// alive after the ProxyInbound is destroyed. fd is the listening socket, which only the destructor
// closes.
struct ProxyInbound::State {
  int fd = -1;
  RouteSource route;
  NetworkCheck network;
  Log log;
  std::thread acceptor;
};

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxHead = 64 * 1024;
constexpr auto kNodeTimeout = 5s;
constexpr auto kTargetTimeout = 10s;

struct Request {
  bool tunnel = false;  // CONNECT
  std::string host;
  int port = 0;
  std::string head;  // what the target gets first (absolute form rewritten to origin form)
};

// Retries after EINTR and after partial sends. MSG_NOSIGNAL turns a closed peer into a false
// result instead of a SIGPIPE.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sends a complete plain-text response marked Connection: close. Its write result is ignored
// because the connection ends right after.
void reply(int fd, int status, const char* word, const std::string& text) {
  writeAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + word +
                   "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
                   "\r\nConnection: close\r\n\r\n" + text);
}

// "host:port" or "[v6]:port".
bool splitAuthority(std::string_view authority, int defaultPort, std::string& host, int& port) {
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(authority.substr(1, close - 1));
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      portText = after.substr(1);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = std::string(authority.substr(0, colon));
    portText = authority.substr(colon + 1);
  } else {
    host = std::string(authority);
  }
  // A target without a port keeps defaultPort. CONNECT passes 0, so a bare 'host' fails the final
  // port check.
  port = defaultPort;
  if (!portText.empty()) {
    const auto parsed = parsePort(portText);
    if (!parsed) return false;
    port = *parsed;
  }
  return !host.empty() && port > 0;
}

std::optional<Request> parseHead(const std::string& head) {
  const size_t lineEnd = head.find("\r\n");
  const std::string line = head.substr(0, lineEnd);
  const size_t first = line.find(' ');
  const size_t second = line.rfind(' ');
  if (first == std::string::npos || second <= first) return std::nullopt;
  const std::string method = line.substr(0, first);
  const std::string target = line.substr(first + 1, second - first - 1);
  const std::string version = line.substr(second + 1);
  Request request;
  if (method == "CONNECT") {
    request.tunnel = true;
    if (!splitAuthority(target, 0, request.host, request.port)) return std::nullopt;
    return request;
  }
  if (!startsWith(toLower(target), "http://")) return std::nullopt;
  const std::string rest = target.substr(7);
  const size_t slash = rest.find('/');
  if (!splitAuthority(std::string_view(rest).substr(0, slash), 80, request.host, request.port)) return std::nullopt;
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  request.head = method + " " + path + " " + version + head.substr(lineEnd);
  return request;
}

void relay(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  const int peer[2] = {b, a};
  char buffer[16384];
  // open counts the directions still reading. When one side ends, the other side's write half is
  // shut so it sees end of file. Relaying goes on until both sides have ended or a write fails.
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::shutdown(peer[i], SHUT_WR);
        fds[i].fd = -1;
        --open;
        continue;
      }
      if (!writeAll(peer[i], std::string_view(buffer, static_cast<size_t>(n)))) return;
    }
  }
}

void serve(const std::shared_ptr<ProxyInbound::State>& state, int client) {
  // A 30-second receive time-out bounds how long a client may take to send its head.
  timeval wait{30, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string head;
  char buffer[4096];
  size_t end = std::string::npos;
  // Reads until the blank line that ends the head, or until 64 KiB have arrived. Bytes read past
  // the blank line are kept in early and sent to the target before relaying.
  while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < kMaxHead) {
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buffer, static_cast<size_t>(n));
  }
  if (end == std::string::npos) return reply(client, 431, "Request Header Fields Too Large", "请求头太长");
  const std::string early = head.substr(end + 4);
  head.resize(end + 4);
  const auto request = parseHead(head);
  if (!request) return reply(client, 400, "Bad Request", "不是代理请求");

  const auto route = state->route();
  std::string why;
  // For a route that is not direct, the checks run in order (route problem, network, node
  // reachability) and the first failure becomes the reason. A direct route skips all three.
  if (!route.direct) {
    if (!route.problem.empty()) {
      why = "节点 " + route.node + " 不能用: " + route.problem;
    } else if (const auto network = state->network(); !network.empty()) {
      why = "没有可用的网络: " + network;
    } else if (const auto node = probeTcp(route.host, route.port, kNodeTimeout); !node.ok) {
      why = "节点 " + route.node + " 连不上: " + node.reason;
    }
  }
  int target = -1;
  if (why.empty()) {
    std::string reason;
    target = openTcp(request->host, request->port, kTargetTimeout, reason);
    if (target < 0) why = "目标连不上: " + reason;
  }
  if (!why.empty()) {
    state->log("代理请求失败: " + why);
    return reply(client, 502, "Bad Gateway", why);
  }
  // The receive time-out is cleared before relaying, so an idle but open tunnel is not cut after
  // 30 seconds.
  timeval none{0, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  // CONNECT gets the 200 reply, and the client then talks through the tunnel. A plain request
  // instead has its rewritten head sent to the target.
  const bool sent = request->tunnel ? writeAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")
                                    : writeAll(target, request->head);
  if (sent && writeAll(target, early)) relay(client, target);
  ::close(target);
}

}  // namespace

ProxyInbound::ProxyInbound(int fd, RouteSource route, NetworkCheck network, Log log)
    : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->route = std::move(route);
  state_->network = std::move(network);
  state_->log = std::move(log);
  state_->acceptor = std::thread([state = state_] {
    while (true) {
      // Loops until accept fails with anything other than EINTR or ECONNABORTED, such as after the
      // destructor shuts the listening socket down.
      const int client = ::accept4(state->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread([state, client] {
        serve(state, client);
        ::close(client);
      }).detach();
    }
  });
}

// Shutting the socket down first wakes the blocked accept so that join returns. The socket is
// closed only after the acceptor has stopped using it. Connections already being served keep
// running.
ProxyInbound::~ProxyInbound() {
  ::shutdown(state_->fd, SHUT_RDWR);
  state_->acceptor.join();
  ::close(state_->fd);
}

}  // namespace movaro::standin::run
