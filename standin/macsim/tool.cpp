/*
 * Maps each simulated tool name to its entry function so a caller can dispatch by the name it was
 * run under. tools() holds the fixed table, and findTool searches it, giving nullptr for a name it
 * does not hold.
 */
#include "macsim/tool.h"

#include "macsim/bundle_tools.h"
#include "macsim/codesign.h"
#include "macsim/ditto.h"
#include "macsim/ifconfig.h"
#include "macsim/launchctl.h"
#include "macsim/netstat.h"
#include "macsim/networksetup.h"
#include "macsim/osascript.h"
#include "macsim/route.h"
#include "macsim/xattr.h"

namespace movaro::macsim {

const std::vector<Tool>& tools() {
  // Built once, on the first call, and returned by every later call, so a Tool pointer from
  // findTool stays valid.
  static const std::vector<Tool> all = {
      {"networksetup", &networksetupMain},
      {"route", &routeMain},
      {"netstat", &netstatMain},
      {"ifconfig", &ifconfigMain},
      {"launchctl", &launchctlMain},
      {"osascript", &osascriptMain},
      {"xattr", &xattrMain},
      {"PlistBuddy", &plistBuddyMain},
      {"stat", &statMain},
      {"open", &openMain},
      {"codesign", &codesignMain},
      {"ditto", &dittoMain},
  };
  return all;
}

const Tool* findTool(std::string_view name) {
  for (const auto& t : tools())
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace movaro::macsim
