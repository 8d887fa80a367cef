/*
 * Asks the kernel's routing netlink for a full dump of links or routes and hands each matching
 * message to a callback. dumpOf lays a header and a body into one zeroed request; dump sends it on
 * a fresh socket, then reads datagrams until the kernel marks the end or an error, a second passes
 * without data, or a read fails. Fd closes the socket on every return.
 */
#include "Netlink.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <vector>

#include "Fd.h"

namespace movaro::runner {

namespace {

void dump(const void* request, std::size_t length, std::uint16_t answerType,
                 const std::function<void(nlmsghdr*)>& each) {
  const Fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  // A socket or send failure returns quietly, and `each` is never called.
  if (fd.get() < 0) return;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // A zeroed address, nl_pid 0, is the kernel.
  if (sendto(fd.get(), request, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return;
  // On the heap: new memory is aligned for any header, and every thread of the process would
  // otherwise carry (and touch) a buffer of its own.
  std::vector<char> buffer(32768);
  bool done = false;
  while (!done) {
    pollfd waiting{fd.get(), POLLIN, 0};
    if (poll(&waiting, 1, 1000) != 1) break;
    const ssize_t got = recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    // NLMSG_OK and NLMSG_NEXT step only through the bytes received, so a truncated message ends
    // the walk.
    int remaining = static_cast<int>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
      if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      // Messages of other types are dropped.
      if (message->nlmsg_type == answerType) each(message);
    }
  }
}

// A dump request: the header and the body of the asked message type.
template <typename Body>
void dumpOf(std::uint16_t requestType, const Body& body, std::uint32_t seq, std::uint16_t answerType,
            const std::function<void(nlmsghdr*)>& each) {
  struct {
    nlmsghdr header;
    Body body;
  } request{};
  // NLMSG_LENGTH covers header plus body, so no attributes follow.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(Body));
  request.header.nlmsg_type = requestType;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = seq;
  request.body = body;
  dump(&request, request.header.nlmsg_len, answerType, each);
}

}  // namespace

void netlinkDumpLinks(std::uint32_t seq, const std::function<void(nlmsghdr*)>& each) {
  ifinfomsg info{};
  info.ifi_family = AF_UNSPEC;
  dumpOf(RTM_GETLINK, info, seq, RTM_NEWLINK, each);
}

void netlinkDumpRoutes(unsigned char family, std::uint32_t seq, const std::function<void(nlmsghdr*)>& each) {
  rtmsg route{};
  route.rtm_family = family;
  dumpOf(RTM_GETROUTE, route, seq, RTM_NEWROUTE, each);
}

}  // namespace movaro::runner
