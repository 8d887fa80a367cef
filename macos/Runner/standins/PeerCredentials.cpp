#include "PeerCredentials.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace movaro::runner {

std::optional<unsigned> localPeerUid(qintptr socketDescriptor) {
  if (socketDescriptor < 0) return std::nullopt;
#if defined(__APPLE__)
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(static_cast<int>(socketDescriptor), &uid, &gid) != 0) return std::nullopt;
  return static_cast<unsigned>(uid);
#else
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (::getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials)
    return std::nullopt;
  return static_cast<unsigned>(credentials.uid);
#endif
}

unsigned ownUid() { return static_cast<unsigned>(::geteuid()); }

}  // namespace movaro::runner
