#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace movaro::sandbox {

// The nodes of the demo subscriptions: share links of the kinds App reads, each to one of the
// sandbox's TCP listeners on loopback, named with a region and its flag so that grouping shows.
struct DemoNode {
  std::string name;
  std::string region;  // two-letter code
  std::string link;
};

// The small subscription: one node per listener port (twenty ports make twenty nodes).
std::vector<DemoNode> demoNodes(const std::vector<int>& ports);
// `count` nodes over the same listeners, numbered within their region.
std::vector<DemoNode> manyNodes(int count, const std::vector<int>& ports);

// The subscription whose one node's server refuses connects at `port`.
std::vector<DemoNode> refusingNodes(int port);

// The subscription body: the links one a line, Base64-encoded as providers send them.
std::string subscriptionBody(const std::vector<DemoNode>& nodes);

using Headers = std::vector<std::pair<std::string, std::string>>;
// The provider's headers: usage with a total and an expiry `expiresIn` after `now`, a title and
// an update interval.
Headers providerHeaders(const std::string& title, std::chrono::system_clock::time_point now,
                        std::chrono::hours expiresIn);

// The counts the stand-in engine reports from its traffic_file: totals that grow at rates rising
// and falling over a minute, as a browsing session's would.
struct TrafficTotals {
  double up = 0;
  double down = 0;
};
// The totals `step` seconds later than `now` seconds after the start.
TrafficTotals advanceTraffic(TrafficTotals totals, double now, double step);

std::string base64(const std::string& bytes);

}  // namespace movaro::sandbox
