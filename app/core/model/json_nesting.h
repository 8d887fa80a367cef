#pragma once

#include <cstddef>
#include <string_view>

namespace movaro {

// JSON that App takes from outside (the engine's answers, the state file) may nest
// arrays and objects at most this deep; the channel codec and the helper hold the same limit.
inline constexpr std::size_t kMaxJsonNesting = 256;

// Whether `text` opens more than kMaxJsonNesting arrays and objects inside each other. A linear scan
// that skips strings, run before parsing so that no later step can be handed a deeper value; for
// text that is not JSON the answer does not matter, the parser refuses it anyway.
inline bool jsonNestsTooDeep(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonNesting) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace movaro
