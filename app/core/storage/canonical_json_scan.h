#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace movaro {

// A member of an element object: its key as written (never one with an escape), the whole
// `"key":value` and the value alone, all views into the scanned text.
struct CanonicalMember {
  std::string_view key;
  std::string_view text;
  std::string_view value;
};

// One element of a scanned array; `members` is filled for an object only, in text order (which is
// key order).
struct CanonicalElement {
  std::string_view text;
  bool object = false;
  std::vector<CanonicalMember> members;

  // The member with `key`, or null.
  const CanonicalMember* find(std::string_view key) const;
};

// Whether `text` is a JSON array written exactly as canonicalJsonEncode writes the value it
// holds, so that parsing and encoding it again gives the same bytes; `visit` sees its elements in
// order meanwhile. Stored catalogues are written that way, which lets large ones be worked on
// without building the value. False for any other text, including some the encoder could write
// (numbers with a fraction or exponent, keys with escapes, nesting beyond the readers' limit): the
// caller then drops what it was given and takes the general path.
bool scanCanonicalArray(std::string_view text, const std::function<void(const CanonicalElement&)>& visit);

// The text of a JSON string value as the scan accepted it (quotes included), unescaped.
std::string canonicalStringValue(std::string_view quoted);

}  // namespace movaro
