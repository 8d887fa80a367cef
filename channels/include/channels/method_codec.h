#pragma once

#include <span>
#include <string>

#include "channels/method_call.h"
#include "channels/method_response.h"
#include "channels/stream_message.h"
#include "channels/value.h"

namespace movaro::channels {

// The standard method codec: each message is one CBOR value (value_codec.h).
//   call:            [method, arguments]
//   success / event: [0, value]
//   error:           [1, code, message, details]
//   not-implemented: [2]   (an empty reply means the same: no handler)
//   end of stream:   [3]
// Encoders throw CodecError when a value cannot be encoded; decoders throw
// CodecError on malformed bytes or a wrong envelope shape.

Bytes encodeMethodCall(std::string method, Value arguments);
MethodCall decodeMethodCall(std::span<const std::uint8_t> bytes);

Bytes encodeResponse(MethodResponse response);
MethodResponse decodeResponse(std::span<const std::uint8_t> bytes);

Bytes encodeStreamMessage(StreamMessage message);
StreamMessage decodeStreamMessage(std::span<const std::uint8_t> bytes);

}  // namespace movaro::channels
