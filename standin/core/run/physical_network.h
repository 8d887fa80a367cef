#pragma once

#include <string>
#include <vector>

namespace movaro::standin::run {

// The kernel's links and the links its default routes leave by, read as App's network path
// monitor reads them, so that the engine carries traffic exactly when App sees a network.
struct KernelNetwork {
  struct Link {
    std::string name;
    bool up = false;
    bool running = false;
  };
  std::vector<Link> links;
  // Links that carry a unicast default route, IPv4 or IPv6.
  std::vector<std::string> defaultRouteLinks;
};

// The kernel's view in this process's network namespace, over rtnetlink.
KernelNetwork readKernelNetwork();

// Why the link `name` cannot carry traffic (missing, down, not connected); empty when it can.
std::string linkProblem(const std::string& name, const KernelNetwork& kernel);
std::string linkProblem(const std::string& name);

// Why traffic cannot leave the machine over `name`: its link cannot carry it, or no default route
// leaves by it; empty when it can.
std::string networkProblem(const std::string& name, const KernelNetwork& kernel);
std::string networkProblem(const std::string& name);

}  // namespace movaro::standin::run
