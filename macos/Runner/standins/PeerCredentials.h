#pragma once

#include <optional>

#include <QtGlobal>

namespace movaro::runner {

// The user id of the process at the other end of a connected local (Unix) socket: LOCAL_PEERCRED
// on macOS, SO_PEERCRED here. None when the system cannot tell.
std::optional<unsigned> localPeerUid(qintptr socketDescriptor);

// The process id of the other end's process (for a client: the one that listened): LOCAL_PEERPID
// on macOS, SO_PEERCRED here. None when the system cannot tell.
std::optional<qint64> localPeerPid(qintptr socketDescriptor);

// Whether a process with this id exists and has not ended (one that has ended but was not yet
// reaped by its parent does not run).
bool processRuns(qint64 pid);

// This process's effective user id, the one a peer must share.
unsigned ownUid();

}  // namespace movaro::runner
