#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <QUrl>

namespace movaro {

// On a Mac the engine's utun takes every connection of the machine while it is up. The sandbox's
// simulated Mac (MACSIM_ROOT) routes nothing, so its engine records where its traffic enters
// (tun-inbound.json: "proxy" host:port and the engine's "pid"). Development builds with a
// simulated Mac get a proxy finder that sends each request there while the recorded engine
// lives ("PROXY host:port"), else "DIRECT"; release builds and runs without one get none.
std::optional<std::function<QString(const QUrl&)>> sandboxTunnelProxyFinder();

}  // namespace movaro
