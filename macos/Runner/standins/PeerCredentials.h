#pragma once

#include <optional>

#include <QtGlobal>

namespace movaro::runner {

// The user id of the process at the other end of a connected local (Unix) socket: LOCAL_PEERCRED
// on macOS, SO_PEERCRED here. None when the system cannot tell.
std::optional<unsigned> localPeerUid(qintptr socketDescriptor);

// This process's effective user id, the one a peer must share.
unsigned ownUid();

}  // namespace movaro::runner
