#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/value.h"

namespace movaro::channels::testing {

struct ValueSample {
  std::string name;
  Value value;
};

// One of every kind of value the channels carry, with the edges that matter.
std::vector<ValueSample> valueSamples();

// Same value, same types all the way down (1 apart from 1.0, signed apart from
// unsigned, binary apart from list), map keys in the same order.
::testing::AssertionResult sameValue(const Value& expected, const Value& actual);

// A list nested `depth` levels deep.
Value nestedLists(std::size_t depth);

}  // namespace movaro::channels::testing
