#pragma once

#include <cstdint>
#include <functional>

struct nlmsghdr;

namespace movaro::runner {

// Dumps of the kernel's routing tables over rtnetlink: `each` sees every answer message, until the
// kernel's end of the dump, an error, or a second without an answer. `seq` numbers the request.

// Every network interface (RTM_NEWLINK messages).
void netlinkDumpLinks(std::uint32_t seq, const std::function<void(nlmsghdr*)>& each);
// Every route of the address family `family` (RTM_NEWROUTE messages).
void netlinkDumpRoutes(unsigned char family, std::uint32_t seq, const std::function<void(nlmsghdr*)>& each);

}  // namespace movaro::runner
