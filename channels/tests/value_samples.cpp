/*
 * Builds the shared test values and the comparison the codec and channel tests use. valueSamples
 * gives named values covering each kind and its edges, sameValue checks that two values have the
 * same type at every level, the same map key order and the same float bits, and nestedLists builds
 * lists nested to a given depth for the limit tests.
 */
#include "value_samples.h"

#include <bit>
#include <cstdint>
#include <limits>

namespace movaro::channels::testing {

std::vector<ValueSample> valueSamples() {
  // Keys are inserted out of alphabetical order so a codec or comparison that sorted keys would be
  // caught.
  Value ordered = Value::object();
  ordered["zeta"] = 1;
  ordered["alpha"] = 2;
  ordered["中文"] = 3;
  ordered["mid"] = 4;

  // A key present with a null value, followed by another key.
  Value withNull = Value::object();
  withNull["present"] = nullptr;
  withNull["after"] = "x";

  Bytes allBytes;
  // Every byte value from 0 through 255 once, in order.
  for (int i = 0; i < 256; ++i) allBytes.push_back(static_cast<std::uint8_t>(i));

  // A nested map shaped like a menu: a list of maps mixing text with emoji, booleans, integers,
  // doubles, binary and null.
  Value menu = Value::object();
  menu["title"] = "沐岚";
  menu["items"] = Value::array();
  for (int i = 0; i < 3; ++i) {
    Value item = Value::object();
    item["label"] = "节点 " + std::to_string(i) + " 🇭🇰";
    item["enabled"] = i % 2 == 0;
    item["latencyMs"] = i * 100;
    item["weight"] = i + 0.5;
    item["icon"] = Value::binary(Bytes{0x89, 'P', 'N', 'G', static_cast<std::uint8_t>(i)});
    item["badge"] = nullptr;
    menu["items"].push_back(item);
  }

  // Integer edges at both ends of int64 plus uint64 max, doubles including -0.0 and one at the
  // int64 limit, text with an embedded NUL built with an explicit length, and empty text, bytes,
  // list and map.
  return {
      {"null", nullptr},
      {"true", true},
      {"false", false},
      {"zero", 0},
      {"minus_one", -1},
      {"int64_max", std::numeric_limits<std::int64_t>::max()},
      {"int64_min", std::numeric_limits<std::int64_t>::min()},
      {"uint64_max", std::numeric_limits<std::uint64_t>::max()},
      {"double_one", 1.0},
      {"double_fraction", 0.1},
      {"double_negative_zero", -0.0},
      {"double_large", 1e300},
      {"double_int64_limit", 9223372036854775807.0},
      {"empty_text", ""},
      {"chinese_and_emoji", "沐岚 · 已连接 🚀👨‍👩‍👧 \u00e9"},
      {"text_with_nul", std::string("a\0b", 3)},
      {"empty_bytes", Value::binary(Bytes{})},
      {"all_bytes", Value::binary(allBytes)},
      {"list_of_numbers", Value::array({1, 2, 3})},
      {"empty_list", Value::array()},
      {"empty_map", Value::object()},
      {"map_in_insertion_order", ordered},
      {"map_with_null_value", withNull},
      {"nested_menu", menu},
  };
}

::testing::AssertionResult sameValue(const Value& expected, const Value& actual) {
  // Checked first, so 1 and 1.0, or signed and unsigned integers, are told apart before any value
  // comparison.
  if (expected.type() != actual.type()) {
    return ::testing::AssertionFailure()
           << "type " << expected.type_name() << " became " << actual.type_name() << " (" << expected.dump()
           << " vs " << actual.dump() << ")";
  }
  switch (expected.type()) {
    case Value::value_t::object: {
      if (expected.size() != actual.size()) return ::testing::AssertionFailure() << "map sizes differ";
      // Walks both maps in step, so the same keys in another order fail at the first mismatch.
      auto a = actual.begin();
      for (auto e = expected.begin(); e != expected.end(); ++e, ++a) {
        if (e.key() != a.key()) {
          return ::testing::AssertionFailure() << "key order: expected " << e.key() << ", got " << a.key();
        }
        // A failure from below gets the key appended, building a path to where the values differ.
        if (auto r = sameValue(e.value(), a.value()); !r) return r << " at key " << e.key();
      }
      return ::testing::AssertionSuccess();
    }
    case Value::value_t::array: {
      if (expected.size() != actual.size()) return ::testing::AssertionFailure() << "list sizes differ";
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (auto r = sameValue(expected[i], actual[i]); !r) return r << " at index " << i;
      }
      return ::testing::AssertionSuccess();
    }
    case Value::value_t::number_float:
      // Bitwise, so that -0.0 stays apart from 0.0.
      if (std::bit_cast<std::uint64_t>(expected.get<double>()) !=
          std::bit_cast<std::uint64_t>(actual.get<double>())) {
        return ::testing::AssertionFailure() << expected.dump() << " became " << actual.dump();
      }
      return ::testing::AssertionSuccess();
    // All other kinds, such as text, booleans, integers and binary, use the value's own equality.
    default:
      if (expected != actual)
        return ::testing::AssertionFailure() << expected.dump() << " became " << actual.dump();
      return ::testing::AssertionSuccess();
  }
}

// Depth 1 gives an empty list and each further level wraps it once, so depth 3 is [[[]]]; depth 0
// also gives an empty list.
Value nestedLists(std::size_t depth) {
  Value v = Value::array();
  for (std::size_t i = 1; i < depth; ++i) {
    Value outer = Value::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

}  // namespace movaro::channels::testing
