#pragma once

#include <cstddef>
#include <cstdint>

namespace movaro::runner::fuzz {

// One input each; abort() on a broken promise of the rules. Shared by the libFuzzer programs and
// the test that replays the seeds and crash inputs.
int dnsReplyOne(const std::uint8_t* data, std::size_t size);
// Input: a flags byte (bit 0: the peer has closed), eight bytes of the body limit (little-endian,
// signed), a length byte n, n bytes of the expected text, then the reply bytes.
int httpReplyOne(const std::uint8_t* data, std::size_t size);

}  // namespace movaro::runner::fuzz
