#pragma once

#include <string>
#include <vector>

namespace movaro::standin::run {

class TunStateFile;

// The default route over a physical interface (not a utun), as the routing table shows it; empty
// fields when there is none.
struct PhysicalDefault {
  std::string gateway;
  std::string interface;
};
PhysicalDefault physicalDefault();

// The virtual interface's changes to the machine, made through the system tools and recorded in
// the snapshot before each one is made, so that a crash at any point leaves an accurate record.
class TunSetup {
 public:
  explicit TunSetup(TunStateFile& state) : state_(state) {}

  // Creates the next free utun with the prefixes' host addresses; returns an error text.
  std::string createAdapter(const std::string& v4Prefix, const std::string& v6Prefix, int mtu);
  // The interface-scoped default, the LAN exclusions and host routes to the servers over the
  // physical gateway, then the split default routes over the utun.
  std::string installRoutes(const std::vector<std::string>& serverAddrs);
  // Every enabled service's DNS set to `addr`, the earlier servers recorded.
  std::string hijackDns(const std::string& addr);

  // Undoes everything; what could not be undone stays in the snapshot for the helper.
  bool undo();

 private:
  TunStateFile& state_;
  bool splitInstalled_ = false;
};

}  // namespace movaro::standin::run
