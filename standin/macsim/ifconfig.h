#pragma once

namespace movaro::macsim {

struct Invocation;

// ifconfig: list interfaces (no argument, -a, -l, or a name) in macOS's format, and change one:
// create, destroy, inet, inet6, mtu, up, down.
int ifconfigMain(const Invocation& inv);

}  // namespace movaro::macsim
