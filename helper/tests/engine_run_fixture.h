// The helper's run tests: the shared sandbox and a configuration as App sends it.
#pragma once

#include "sandbox/helper_sandbox.h"

namespace movaro::helper::testing {

// A configuration as App sends it: one node whose server is an address, so the engine adds a
// host route for it.
inline std::string tunConfig() {
  return nlohmann::json{{"mode", "rule"},
                        {"outbounds", {{{"type", "shadowsocks"}, {"tag", "n1"}, {"server", "203.0.113.9"}, {"server_port", 443}}}}}
      .dump();
}

}  // namespace movaro::helper::testing
