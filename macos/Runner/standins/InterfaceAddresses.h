#pragma once

#include <sys/socket.h>

#include <optional>

#include <QList>
#include <QSet>
#include <QString>

namespace movaro::macsim {
struct NetworkState;
}

namespace movaro::runner {

// One entry of the system's list of interface addresses (macOS getifaddrs): an address and its
// destination, which is the other end on a point-to-point link and the broadcast address on a
// broadcast one.
struct InterfaceAddress {
  QString name;
  std::optional<sockaddr_storage> address;
  std::optional<sockaddr_storage> destination;
};

// The system's list of interface addresses as a Mac shows it. The kernel here has the real
// links; the engine's utun exists only in the simulated Mac named by MACSIM_ROOT, so the
// interfaces that it holds and the kernel lacks are listed after the kernel's.
QList<InterfaceAddress> systemInterfaceAddresses();

// The simulated Mac's interfaces whose names are not in `present`, one entry per address.
QList<InterfaceAddress> simulatedInterfaceAddresses(const macsim::NetworkState& state,
                                                    const QSet<QString>& present);

}  // namespace movaro::runner
