#pragma once

#include <QStringView>
#include <cstdint>
#include <optional>

namespace movaro {

// Numbers in a strict textual form (no blanks, no words, no separators), as
// provider headers must write them.
class StrictNumber {
 public:
  static std::optional<int64_t> parseInt(QStringView text);
  static std::optional<double> parseDouble(QStringView text);
};

}  // namespace movaro
