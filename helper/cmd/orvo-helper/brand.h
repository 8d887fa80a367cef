#pragma once

#include <string>
#include <string_view>

namespace movaro::helper {

// Build-time brand names; validated at every start.
#ifndef MOVARO_HELPER_SUPPORT_DIR_NAME
#define MOVARO_HELPER_SUPPORT_DIR_NAME "Movaro"
#endif
#ifndef MOVARO_HELPER_CORE_BIN_NAME
#define MOVARO_HELPER_CORE_BIN_NAME "movaro-core"
#endif
inline constexpr std::string_view supportDirName = MOVARO_HELPER_SUPPORT_DIR_NAME;
inline constexpr std::string_view coreBinName = MOVARO_HELPER_CORE_BIN_NAME;

// The protocol version the helper answers and prints.
inline constexpr std::string_view helperVersion = "36";

bool validNameChars(std::string_view name, bool isDirName);

// Empty when both names keep their rules; the directory name is checked first.
std::string checkBrandNames(std::string_view dirName, std::string_view coreName);

}  // namespace movaro::helper
