/*
 * The libFuzzer entry point; each input goes to httpReplyOne.
 */
#include "ProbeFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return movaro::runner::fuzz::httpReplyOne(data, size);
}
