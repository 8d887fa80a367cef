#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "controller/controller.h"

namespace movaro::standin::run {

// The local mixed inbound as an HTTP proxy (CONNECT, and requests in absolute form). A request
// leaves the way the route says: straight out in direct mode; otherwise through the node, so the
// node's server must take a connection first (the demo's nodes only accept and close, so the
// request itself then goes on to its target from here), and the machine needs a usable physical
// network. When either fails, the request fails with 502 and the reason, as with a real engine.
class ProxyInbound {
 public:
  using Route = controller::Controller::Route;
  using RouteSource = std::function<Route()>;
  // Empty while the physical network can carry the node's traffic, else why it cannot.
  using NetworkCheck = std::function<std::string()>;
  using Log = std::function<void(std::string_view line)>;

  // Serves the listening socket `fd` (taken over) on threads of its own.
  ProxyInbound(int fd, RouteSource route, NetworkCheck network, Log log);
  ~ProxyInbound();
  ProxyInbound(const ProxyInbound&) = delete;
  ProxyInbound& operator=(const ProxyInbound&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace movaro::standin::run
