// Checks the catalogue data (keys.json and one file per language) against the
// rules its texts follow in every language: every key present, the placeholders
// of the Simplified Chinese source, the plural forms of each language, the
// punctuation and names that stay fixed, and no text left in another language.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace movaro::l10n::lint {

using Json = nlohmann::ordered_json;

// One finding: the language, the key ("-" for the language file as a whole)
// and the rule it breaks.
struct Finding {
  std::string language;
  std::string key;
  std::string rule;

  bool operator==(const Finding&) const = default;
  auto operator<=>(const Finding&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Finding& f);

// The data files as read: keys.json and each language file by its locale name.
struct Catalogue {
  Json keys;
  std::map<std::string, Json> languages;
};

// Reads keys.json and every other *.json file of a directory.
Catalogue loadCatalogue(const std::filesystem::path& dir);

// The characters of the Simplified script: those the Simplified-to-Traditional
// character table converts and does not list among their own Traditional forms.
// Each entry is one character in UTF-8.
using SimplifiedCharacters = std::set<std::string>;

// Reads the table from an OpenCC character dictionary (STCharacters.ocd2).
SimplifiedCharacters loadSimplifiedCharacters(const std::filesystem::path& ocd2);

// Every finding of the catalogue, sorted.
std::vector<Finding> lintCatalogue(const Catalogue& catalogue, const SimplifiedCharacters& simplified);

}  // namespace movaro::l10n::lint
