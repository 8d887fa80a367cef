// The channel codec: bytes from the other side of a channel, read as one value, a call, a reply
// and a stream message. What reads is written again to the same bytes as its own first writing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "channels/method_codec.h"
#include "channels/value_codec.h"

using namespace movaro::channels;

namespace {

void require(bool promise) {
  if (!promise) std::abort();
}

template <typename Decode, typename Encode>
void roundTrip(std::span<const std::uint8_t> bytes, Decode decode, Encode encode) {
  Bytes first;
  try {
    first = encode(decode(bytes));
  } catch (const CodecError&) {
    return;
  }
  require(encode(decode(first)) == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  roundTrip(bytes, decodeValue, [](const Value& value) { return encodeValue(value); });
  roundTrip(bytes, decodeMethodCall,
            [](MethodCall call) { return encodeMethodCall(std::move(call.method), std::move(call.arguments)); });
  roundTrip(bytes, decodeResponse, [](MethodResponse response) { return encodeResponse(std::move(response)); });
  roundTrip(bytes, decodeStreamMessage, [](StreamMessage message) { return encodeStreamMessage(std::move(message)); });
  return 0;
}
