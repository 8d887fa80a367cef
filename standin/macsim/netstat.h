#pragma once

namespace movaro::macsim {

struct Invocation;

// netstat -rn [-f inet|inet6]: the routing tables in macOS's layout.
int netstatMain(const Invocation& inv);

}  // namespace movaro::macsim
