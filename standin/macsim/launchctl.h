#pragma once

namespace movaro::macsim {

struct Invocation;

// /bin/launchctl: bootstrap, bootout and print of system daemons, and the user's disabled
// services (print-disabled, enable, disable), in launchd.json.
int launchctlMain(const Invocation& inv);

}  // namespace movaro::macsim
