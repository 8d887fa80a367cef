#pragma once

#include "desktop/helperdelay/tracker.h"
#include "desktop/helperverbs/rate_sampler.h"
#include "desktop/helperverbs/transport.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace movaro::helper {

// The base URL of the engine's controller: plain HTTP with a host that is never resolved, since
// every connection goes to the controller socket.
inline constexpr const char* kControllerBaseUrl = "http://movaro-core";

inline constexpr auto kShortRequestLimit = std::chrono::seconds(8);
inline constexpr auto kLongRequestLimit = std::chrono::seconds(90);

// What the helper keeps for the relayed verbs for its whole life: the transport to the
// controller socket with its two clients, the rate sampler and the latency tracker.
struct ControlPlane {
  explicit ControlPlane(std::string controlSock);

  std::string controlSock;
  std::shared_ptr<helperverbs::UnixTransport> transport;
  helperverbs::HttpClient shortClient;
  helperverbs::HttpClient longClient;
  helperverbs::RateSampler rate;
  helperdelay::Tracker tracker;
};

using SpawnFn = std::function<void(std::function<void()> task)>;

// Runs one relayed verb against the engine's controller; none when the verb is not relayed.
std::optional<std::string> control(ControlPlane& plane, const std::string& verb, const std::string& arg,
                                   const SpawnFn& spawn);

}  // namespace movaro::helper
