/*
 * Tests the value codec alone: every sample round-trips with its exact kind, the nesting limit
 * holds on both encode and decode, binary values with a subtype are refused, and malformed,
 * truncated or random input either decodes or throws CodecError, never anything else.
 */
#include <random>

#include <gtest/gtest.h>

#include "channels/value_codec.h"
#include "value_samples.h"

namespace movaro::channels {
namespace {

using testing::nestedLists;
using testing::sameValue;
using testing::valueSamples;

TEST(ValueCodec, EveryValueKindRoundTripsExactly) {
  for (const auto& sample : valueSamples()) {
    SCOPED_TRACE(sample.name);
    EXPECT_TRUE(sameValue(sample.value, decodeValue(encodeValue(sample.value))));
  }
}

// Packs every sample into one map, then checks the kinds a less strict codec would merge.
TEST(ValueCodec, AllSamplesTogetherKeepMapOrderNullsAndBinary) {
  Value all = Value::object();
  for (const auto& sample : valueSamples()) all[sample.name] = sample.value;
  Value back = decodeValue(encodeValue(all));
  ASSERT_TRUE(sameValue(all, back));

  // The kinds that a looser codec would fold together.
  EXPECT_TRUE(back.contains("null") && back["null"].is_null());
  // Decoding must not invent keys that the map did not have next to its null-valued one.
  EXPECT_FALSE(back["map_with_null_value"].contains("absent"));
  EXPECT_TRUE(back["list_of_numbers"].is_array());
  EXPECT_TRUE(back["all_bytes"].is_binary());
  // 0 must come back as a signed integer, not as unsigned.
  EXPECT_TRUE(back["zero"].is_number_integer() && !back["zero"].is_number_unsigned());
  EXPECT_TRUE(back["double_one"].is_number_float());
  std::vector<std::string> keys;
  for (const auto& item : back["map_in_insertion_order"].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "中文", "mid"}));
}

TEST(ValueCodec, NestingUpToTheLimitRoundTripsAndBeyondIsRefused) {
  EXPECT_TRUE(sameValue(nestedLists(kMaxNesting), decodeValue(encodeValue(nestedLists(kMaxNesting)))));
  // One level past the limit is refused on encode.
  EXPECT_THROW(encodeValue(nestedLists(kMaxNesting + 1)), CodecError);

  Bytes tooDeep(kMaxNesting, 0x81);  // one-item lists...
  tooDeep.push_back(0x80);           // ...around an empty one
  // kMaxNesting one-item lists around an empty list is one level deeper than allowed, so decode
  // refuses it too.
  EXPECT_THROW(decodeValue(tooDeep), CodecError);
}

TEST(ValueCodec, ByteArrayWithSubtypeIsRefusedOnEncode) {
  EXPECT_THROW(encodeValue(Value::binary(Bytes{1, 2}, 7)), CodecError);
  Value inside = Value::object();
  inside["k"] = Value::array({1, Value::binary(Bytes{1}, 1)});
  EXPECT_THROW(encodeValue(inside), CodecError);
}

struct Malformed {
  std::string name;
  Bytes bytes;
};

TEST(ValueCodec, MalformedBytesGiveCodecError) {
  Bytes hugeClaim{0x9b, 0xff, 0xff, 0xff, 0xff,
                  0xff, 0xff, 0xff, 0xff};  // list of 2^64-1 items, none present
  // Far deeper than the limit; it must be refused by the depth check rather than decoded.
  Bytes stackBomb(200000, 0x81);
  const std::vector<Malformed> cases = {
      {"empty", {}},
      {"lone_break", {0xff}},
      {"truncated_text", {0x63, 'a'}},
      {"truncated_int64", {0x1b, 0x00, 0x01}},
      {"truncated_bytes", {0x45, 1, 2}},
      {"map_with_integer_key", {0xa1, 0x01, 0x02}},
      {"map_missing_value", {0xa1, 0x61, 'k'}},
      {"tagged_value", {0xc1, 0x01}},
      {"reserved_additional_info", {0x1c}},
      {"trailing_bytes", {0x01, 0x02}},
      {"unterminated_indefinite_list", {0x9f, 0x01}},
      {"huge_length_claim", hugeClaim},
      {"stack_bomb", stackBomb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(decodeValue(c.bytes), CodecError);
  }
}

TEST(ValueCodec, EveryTruncationOfAMessageIsAnError) {
  Value all = Value::object();
  for (const auto& sample : valueSamples()) all[sample.name] = sample.value;
  const Bytes bytes = encodeValue(all);
  // Every strict prefix, from empty up to one byte short, must throw; n stops before bytes.size(),
  // which would be the full valid message.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_THROW(decodeValue(std::span(bytes.data(), n)), CodecError) << "prefix of " << n << " bytes";
  }
}

TEST(ValueCodec, GarbageEitherDecodesOrGivesCodecError) {
  Value all = Value::object();
  for (const auto& sample : valueSamples()) all[sample.name] = sample.value;
  const Bytes valid = encodeValue(all);

  // Fixed seed, so every run tries the same inputs and a failure repeats.
  std::mt19937 random(20240601);
  // Decoded, or refused with CodecError; anything else is a fault.
  auto survives = [](const Bytes& bytes) {
    try {
      (void)decodeValue(bytes);
    } catch (const CodecError&) {
    } catch (...) {
      return false;
    }
    return true;
  };
  for (int round = 0; round < 3000; ++round) {
    // A random length from 0 to 63, filled with random bytes.
    Bytes garbage(random() % 64);
    for (auto& b : garbage) b = static_cast<std::uint8_t>(random());
    EXPECT_TRUE(survives(garbage));

    Bytes mutated = valid;
    // Changes one byte of a valid message; the result may still decode, which is fine.
    mutated[random() % mutated.size()] = static_cast<std::uint8_t>(random());
    EXPECT_TRUE(survives(mutated));
  }
}

}  // namespace
}  // namespace movaro::channels
