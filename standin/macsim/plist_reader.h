#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace movaro::macsim {

// What launchctl reads of a launchd property list (XML form): the top dictionary's texts, text
// arrays and text dictionaries. Other value kinds are skipped.
struct LaunchPlist {
  std::map<std::string, std::string> strings;
  std::map<std::string, std::vector<std::string>> arrays;
  std::map<std::string, std::map<std::string, std::string>> dicts;
  std::map<std::string, long long> integers;
};

// Empty when the text is not an XML property list with a dictionary at its top.
std::optional<LaunchPlist> parseLaunchPlist(const std::string& xml);

}  // namespace movaro::macsim
