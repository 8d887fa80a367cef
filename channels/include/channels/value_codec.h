#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>

#include "channels/value.h"

namespace movaro::channels {

// A value that cannot be encoded, or bytes that are not a well-formed message.
class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Lists and maps nest at most this deep; deeper input is refused rather than
// risking the stack on hostile bytes.
inline constexpr std::size_t kMaxNesting = 256;

// CBOR of one value, appended to `out`. Throws CodecError for a byte array that
// carries a subtype, a discarded value, or nesting deeper than kMaxNesting.
void appendValue(const Value& value, Bytes& out);
Bytes encodeValue(const Value& value);

// Exactly one CBOR value spanning all of `bytes`. Non-negative integers that fit
// in 64 signed bits come back as signed integers, as they were sent. Throws
// CodecError on anything malformed, truncated or followed by extra bytes.
Value decodeValue(std::span<const std::uint8_t> bytes);

}  // namespace movaro::channels
