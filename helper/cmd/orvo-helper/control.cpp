/*
 * Relays a verb to the engine's controller over a Unix socket. ControlPlane lives as long as its
 * owner and holds the socket transport, an 8-second client, a 90-second client, the rate sampler
 * and the latency tracker. Each call of control builds a fresh Client and Verbs around those
 * shared parts and runs a single verb.
 */
#include "cmd/orvo-helper/control.h"

#include "cmd/orvo-helper/log.h"
#include "desktop/helperverbs/client.h"
#include "desktop/helperverbs/verbs.h"

namespace movaro::helper {

ControlPlane::ControlPlane(std::string sock)
    : controlSock(std::move(sock)),
      transport(std::make_shared<helperverbs::UnixTransport>(controlSock)),
      shortClient(transport, kShortRequestLimit),
      longClient(transport, kLongRequestLimit) {}

std::optional<std::string> control(ControlPlane& plane, const std::string& verb, const std::string& arg,
                                   const SpawnFn& spawn) {
  auto client = std::make_shared<helperverbs::Client>();
  // Without a socket path there is nowhere to connect; never fall back to the placeholder host.
  client->endpoint = [sock = plane.controlSock] {
    return helperverbs::Endpoint{sock.empty() ? std::string() : std::string(kControllerBaseUrl), {}};
  };
  // The Client keeps raw pointers into plane, so plane must outlive every use of the Client,
  // including tasks started through spawn.
  client->shortClient = &plane.shortClient;
  client->longClient = &plane.longClient;

  helperverbs::Verbs verbs;
  verbs.backend = client;
  verbs.rate = &plane.rate;
  verbs.lat = &plane.tracker;
  verbs.logf = [](const std::string& line) { logLine(line); };
  if (spawn) {
    // Tasks that a verb starts in the background are wrapped so any exception is logged under the
    // task's name instead of leaving the thread.
    verbs.spawn = [spawn](const std::string& name, std::function<void()> task) {
      spawn([name, task = std::move(task)] {
        try {
          task();
        } catch (const std::exception& e) {
          logLine(name + " 异常: " + e.what());
        } catch (...) {
          logLine(name + " 异常: unknown");
        }
      });
    };
  }
  return verbs.Do(verb, arg);
}

}  // namespace movaro::helper
