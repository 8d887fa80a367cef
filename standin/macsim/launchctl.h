#pragma once

namespace movaro::macsim {

struct Invocation;

// /bin/launchctl: bootstrap, bootout and print of system daemons (launchd.json).
int launchctlMain(const Invocation& inv);

}  // namespace movaro::macsim
