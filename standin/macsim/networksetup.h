#pragma once

namespace movaro::macsim {

struct Invocation;

// /usr/sbin/networksetup: network services, their web proxies and DNS servers.
int networksetupMain(const Invocation& inv);

}  // namespace movaro::macsim
