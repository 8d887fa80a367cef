// Lints the catalogue data files and prints each finding as language, key and
// rule, one a line.
//
// usage: movaro_catalogue_lint <catalogue dir> <STCharacters.ocd2>

#include "catalogue_lint.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " <catalogue dir> <STCharacters.ocd2>\n";
    return 2;
  }
  try {
    using namespace movaro::l10n::lint;
    const auto findings = lintCatalogue(loadCatalogue(argv[1]), loadSimplifiedCharacters(argv[2]));
    for (const Finding& f : findings) std::cout << f << "\n";
    std::cout << findings.size() << " findings\n";
    return findings.empty() ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "catalogue lint: " << e.what() << "\n";
    return 2;
  }
}
