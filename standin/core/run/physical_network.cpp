/*
 * Reads links and default routes from the kernel over rtnetlink, and states in short messages why
 * a named link cannot carry traffic. readKernelNetwork first runs the link dump, which fills the
 * link list and an index-to-name map. It then runs route dumps for IPv4 and IPv6, which look up
 * outgoing interface indexes in that map, so a route whose index got no name from the link dump is
 * dropped. linkProblem and networkProblem each come in two forms: one takes a snapshot, the other
 * reads a fresh one.
 */
#include "run/physical_network.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

namespace movaro::standin::run {
namespace {

// Sends one dump request and hands every answer of type `answerType` to `each`, until the end of
// the dump, an error, or a second without an answer.
template <typename Body>
void dump(std::uint16_t requestType, const Body& body, std::uint16_t answerType,
          const std::function<void(nlmsghdr*)>& each) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  // A failing socket or send returns with no answers, so callers see no links or routes rather
  // than an error.
  if (fd < 0) return;
  struct {
    nlmsghdr header;
    Body body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(Body));
  request.header.nlmsg_type = requestType;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body = body;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    ::close(fd);
    return;
  }
  std::vector<char> buffer(32768);
  for (bool done = false; !done;) {
    pollfd waiting{fd, POLLIN, 0};
    // Each batch is waited for at most 1000 ms. A time-out or poll error ends the dump with
    // whatever was read so far.
    if (::poll(&waiting, 1, 1000) != 1) break;
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    // NLMSG_OK and NLMSG_NEXT count remaining down, so the walk stops at the end of what recv
    // returned.
    int remaining = static_cast<int>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
      // An error message also ends the dump, so a request the kernel refuses yields no answers.
      if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (message->nlmsg_type == answerType) each(message);
    }
  }
  ::close(fd);
}

const KernelNetwork::Link* find(const KernelNetwork& kernel, const std::string& name) {
  const auto it = std::find_if(kernel.links.begin(), kernel.links.end(),
                               [&](const KernelNetwork::Link& link) { return link.name == name; });
  return it == kernel.links.end() ? nullptr : &*it;
}

}  // namespace

KernelNetwork readKernelNetwork() {
  KernelNetwork kernel;
  std::map<int, std::string> names;
  ifinfomsg linkRequest{};
  linkRequest.ifi_family = AF_UNSPEC;
  dump(RTM_GETLINK, linkRequest, RTM_NEWLINK, [&](nlmsghdr* message) {
    auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(message));
    int length = static_cast<int>(IFLA_PAYLOAD(message));
    for (auto* attribute = IFLA_RTA(info); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
      if (attribute->rta_type != IFLA_IFNAME) continue;
      const auto* text = static_cast<const char*>(RTA_DATA(attribute));
      // strnlen bounds the name by the attribute's payload, so a name without its NUL still ends
      // inside the message.
      const std::string name(text, ::strnlen(text, RTA_PAYLOAD(attribute)));
      kernel.links.push_back({name, (info->ifi_flags & IFF_UP) != 0, (info->ifi_flags & IFF_RUNNING) != 0});
      names[info->ifi_index] = name;
    }
  });
  const auto routeLeaves = [&](int index) {
    const auto it = names.find(index);
    if (it == names.end()) return;
    auto& links = kernel.defaultRouteLinks;
    // A link with several default routes, for example one IPv4 and one IPv6, is listed once.
    if (std::find(links.begin(), links.end(), it->second) == links.end()) links.push_back(it->second);
  };
  for (const unsigned char family : {AF_INET, AF_INET6}) {
    rtmsg routeRequest{};
    routeRequest.rtm_family = family;
    dump(RTM_GETROUTE, routeRequest, RTM_NEWROUTE, [&](nlmsghdr* message) {
      auto* route = static_cast<rtmsg*>(NLMSG_DATA(message));
      // As App counts them: unreachable, blackhole and local defaults take no traffic off the machine.
      if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST || route->rtm_table == RT_TABLE_LOCAL) return;
      int length = static_cast<int>(RTM_PAYLOAD(message));
      for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == RTA_OIF) {
          routeLeaves(*static_cast<const int*>(RTA_DATA(attribute)));
        } else if (attribute->rta_type == RTA_MULTIPATH) {
          int hops = static_cast<int>(RTA_PAYLOAD(attribute));
          // hops shrinks by each aligned hop length, so RTNH_OK stops at the end of the attribute.
          for (auto* hop = static_cast<rtnexthop*>(RTA_DATA(attribute)); RTNH_OK(hop, hops);
               hops -= static_cast<int>(RTNH_ALIGN(hop->rtnh_len)), hop = RTNH_NEXT(hop))
            routeLeaves(hop->rtnh_ifindex);
        }
      }
    });
  }
  return kernel;
}

std::string linkProblem(const std::string& name, const KernelNetwork& kernel) {
  if (name.empty()) return "没找到物理网卡";
  const auto* link = find(kernel, name);
  if (!link) return name + " 不存在";
  if (!link->up) return name + " 已关闭";
  // Checks run in order: missing, then down (no IFF_UP), then not running (no IFF_RUNNING). The
  // first one that applies gives the message.
  if (!link->running) return name + " 没有连上";
  return {};
}

// Reads a new snapshot on every call. Callers checking several names can read one snapshot and
// pass it to the other form.
std::string linkProblem(const std::string& name) {
  return linkProblem(name, readKernelNetwork());
}

std::string networkProblem(const std::string& name, const KernelNetwork& kernel) {
  if (auto problem = linkProblem(name, kernel); !problem.empty()) return problem;
  const auto& leaving = kernel.defaultRouteLinks;
  // A link that is up and running still fails here when no unicast default route leaves by it.
  if (std::find(leaving.begin(), leaving.end(), name) == leaving.end()) return "没有经 " + name + " 的默认路由";
  return {};
}

std::string networkProblem(const std::string& name) {
  return networkProblem(name, readKernelNetwork());
}

}  // namespace movaro::standin::run
