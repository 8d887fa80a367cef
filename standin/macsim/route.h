#pragma once

namespace movaro::macsim {

struct Invocation;

// route [-n] add|delete [-inet6] [-net|-host] destination gateway|-interface name [-ifscope name]
int routeMain(const Invocation& inv);

}  // namespace movaro::macsim
