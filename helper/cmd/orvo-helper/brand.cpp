/*
 * Validates the build-time support directory and engine binary names. checkBrandNames tests the
 * directory name first and returns the first refusal as text, or empty when both names pass.
 */
#include "cmd/orvo-helper/brand.h"

#include "desktop/helpercfg/text.h"

namespace movaro::helper {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isLower(char c) {
  return c >= 'a' && c <= 'z';
}
bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}

}  // namespace

// A name has 1 to 64 ASCII characters. The first character must be a digit or a lowercase letter,
// and directory names may also use an uppercase letter. Later characters may also be '-', and in
// directory names '.' or '_'. For example, "Movaro" passes as a directory name but fails as a core
// name, and "-x" fails as both.
bool validNameChars(std::string_view name, bool isDirName) {
  if (name.empty() || name.size() > 64) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    bool ok = isDigit(c) || isLower(c) || (isDirName && isUpper(c));
    if (i > 0) ok = ok || c == '-' || (isDirName && (c == '.' || c == '_'));
    if (!ok) return false;
  }
  return true;
}

std::string checkBrandNames(std::string_view dirName, std::string_view coreName) {
  using helpercfg::Quote;
  if (!validNameChars(dirName, true)) {
    return "supportDirName=" + Quote(dirName) +
           " 不合法:只许一层 ASCII 名字(字母数字开头,其余字母数字或 . _ -,最长 64)";
  }
  if (!validNameChars(coreName, false)) {
    return "coreBinName=" + Quote(coreName) + " 不合法:只许小写字母、数字和 -(字母数字开头,最长 64)";
  }
  return {};
}

}  // namespace movaro::helper
