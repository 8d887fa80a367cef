#pragma once

#include <cstdint>

// Plain data of the message catalogue, as the build generates it from the
// files in l10n/catalogue.

namespace movaro::l10n {

enum class MessageForm : std::uint8_t {
  absent,  // the language has no text of its own; the language it extends answers
  text,    // constant pieces and "{param}" marks, joined by concatenation
  plural,  // `text` is the "other" form; `one`, `few`, `many` may be null
  select,  // `text` is an ICU MessageFormat select pattern
};

struct CatalogueMessage {
  MessageForm form;
  const char16_t* text;
  const char16_t* one;
  const char16_t* few;
  const char16_t* many;
};

enum class ParamType : std::uint8_t { text, integer };

struct MessageInfo {
  const char16_t* key;
  std::uint8_t paramCount;
  const char16_t* params[3];
  // The "{name}" marks of the text belong to the text itself.
  bool literal;
  // The text carries a build constant ("${name}") that is filled at run time.
  bool hasConstants;
};

}  // namespace movaro::l10n
