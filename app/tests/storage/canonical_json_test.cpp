/*
 * Checks canonicalJsonEncode (QString) and canonicalJsonEncodeUtf8 (std::string) on both
 * ordered_json and plain json input. Object keys are sorted at every level in UTF-16 order, arrays
 * keep their order, no blanks are written and integers stay apart from floats. The escapes form a
 * fixed set, and malformed UTF-8 throws nlohmann's type_error. The same output must come from
 * either input container, and 100000 levels of nesting must encode.
 */
#include "core/storage/canonical_json.h"

#include <string>

#include <QString>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/small_stack.h"

namespace movaro {
namespace {

struct Case {
  const char* name;
  const char* input;
  const char* expected;
};

class CanonicalJsonTest : public testing::TestWithParam<Case> {};

TEST_P(CanonicalJsonTest, SortsEveryLevelAndKeepsNumberKinds) {
  const Case& c = GetParam();
  // Parsed as ordered_json so that the input order survives until the encoder sorts it.
  const auto value = nlohmann::ordered_json::parse(c.input);
  EXPECT_EQ(canonicalJsonEncode(value), QString::fromUtf8(c.expected));
  // Plain json keeps object keys in a byte-sorted std::map, so this call checks that the encoder
  // reorders them by UTF-16 whatever order arrives.
  EXPECT_EQ(canonicalJsonEncode(nlohmann::json::parse(c.input)), QString::fromUtf8(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CanonicalJsonTest,
    testing::Values(
        Case{"nested", R"({"b": 1, "a": {"d": [{"f": 1, "e": 2}], "c": null}})",
             R"({"a":{"c":null,"d":[{"e":2,"f":1}]},"b":1})"},
        Case{"numbers", R"({"i": 24, "f": 24.0, "big": 9223372036854775807, "neg": -9223372036854775808})",
             R"({"big":9223372036854775807,"f":24.0,"i":24,"neg":-9223372036854775808})"},
        Case{"escaping", "{\"s\": \"a\\\"b\\\\c\\n\\u0001\\u00e9\"}", "{\"s\":\"a\\\"b\\\\c\\n\\u0001\xC3\xA9\"}"},
        Case{"arrays keep order", R"([3, {"z": true, "y": false}, [2, 1]])", R"([3,{"y":false,"z":true},[2,1]])"},
        Case{"empty", R"({"a": {}, "b": []})", R"({"a":{},"b":[]})"},
        Case{"escapes of every control", "[\"\\b\\f\\n\\r\\t\\u001f\\u0000\u007f/\"]",
             "[\"\\b\\f\\n\\r\\t\\u001f\\u0000\x7f/\"]"},
        Case{"floats", R"([1.5, -0.0, 1e100, 5e-324, 0.1, 1E2, 9007199254740993.0])",
             R"([1.5,-0.0,1e+100,5e-324,0.1,100.0,9.007199254740992e+15])"},
        Case{"integers", R"([0, -1, 18446744073709551615, -9223372036854775807])",
             R"([0,-1,18446744073709551615,-9223372036854775807])"},
        Case{"prefix keys", R"({"ab": 1, "a": 2, "": 3, "b": 4})", R"({"":3,"a":2,"ab":1,"b":4})"},
        // The rule holds behind a shared prefix, and between a supplementary character and U+E000.
        Case{"utf16 order after a prefix", "{\"k\xEE\x80\x80\": 1, \"k\xF4\x8F\xBF\xBF\": 2, \"k\xED\x9F\xBF\": 3}",
             "{\"k\xED\x9F\xBF\":3,\"k\xF4\x8F\xBF\xBF\":2,\"k\xEE\x80\x80\":1}"},
        Case{"same lead byte", "{\"\xF0\x9F\x98\x81\": 1, \"\xF0\x9F\x98\x80\": 2, \"\xEF\xBD\x9F\": 3, \"\xEF\xBD\x9E\": 4}",
             "{\"\xF0\x9F\x98\x80\":2,\"\xF0\x9F\x98\x81\":1,\"\xEF\xBD\x9E\":4,\"\xEF\xBD\x9F\":3}"},
        Case{"scalars alone", R"("x")", R"("x")"},
        // U+1F600 is a surrogate pair (D83D DE00) in UTF-16 and sorts before U+FF5E; by UTF-8 bytes
        // or code points it would sort after it.
        Case{"utf16 order", "{\"\xEF\xBD\x9E\": 1, \"\xF0\x9F\x98\x80\": 2, \"Z\": 3, \"a\": 4}",
             "{\"Z\":3,\"a\":4,\"\xF0\x9F\x98\x80\":2,\"\xEF\xBD\x9E\":1}"}),
    [](const testing::TestParamInfo<Case>& info) {
      // Same name sanitising as in the scan test.
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(CanonicalJson, EqualContentGivesEqualText) {
  const auto a = nlohmann::ordered_json::parse(R"({"x": {"p": 1, "q": [1, {"m": 1, "n": 2}]}, "w": "t"})");
  const auto b = nlohmann::ordered_json::parse(R"({"w": "t", "x": {"q": [1, {"n": 2, "m": 1}], "p": 1}})");
  EXPECT_EQ(canonicalJsonEncode(a), canonicalJsonEncode(b));
  // The UTF-8 and QString forms of the same content agree byte for byte.
  EXPECT_EQ(canonicalJsonEncodeUtf8(a), canonicalJsonEncode(b).toStdString());
}

TEST(CanonicalJson, MalformedUtf8FailsAsTheWriterDoes) {
  // The string ends in a cut multi-byte sequence, and the next key is one invalid byte; each must
  // throw the type_error that nlohmann's dump raises for invalid UTF-8.
  nlohmann::json value = {{"k", std::string("a\xC3")}};
  EXPECT_THROW(canonicalJsonEncodeUtf8(value), nlohmann::json::type_error);
  nlohmann::json badKey = nlohmann::json::object();
  badKey[std::string("\xFF")] = 1;
  EXPECT_THROW(canonicalJsonEncodeUtf8(badKey), nlohmann::json::type_error);
}

TEST(CanonicalJson, DeepNestingDoesNotReachTheStack) {
  constexpr int kDepth = 100000;
  // Both inputs are built by walking a pointer down, not by recursion. Arrays use ordered_json and
  // objects plain json, so both containers are covered.
  nlohmann::ordered_json arrays = nlohmann::ordered_json::array();
  nlohmann::ordered_json* at = &arrays;
  for (int i = 1; i < kDepth; ++i) {
    at->push_back(nlohmann::ordered_json::array());
    at = &at->back();
  }
  nlohmann::json objects = nlohmann::json::object();
  nlohmann::json* in = &objects;
  // Each step stores a new empty object under "a" and moves into it.
  for (int i = 1; i < kDepth; ++i) in = &((*in)["a"] = nlohmann::json::object());
  std::string arraysText;
  std::string objectsText;
  test_support::onSmallStack([&] {
    arraysText = canonicalJsonEncodeUtf8(arrays);
    objectsText = canonicalJsonEncodeUtf8(objects);
  });
  EXPECT_EQ(arraysText, std::string(kDepth, '[') + std::string(kDepth, ']'));
  std::string expected;
  // The kDepth-1 outer objects each open with {"a": and close with }, around the innermost {}. For
  // kDepth 3 this gives {"a":{"a":{}}}.
  for (int i = 1; i < kDepth; ++i) expected += "{\"a\":";
  expected += "{}" + std::string(kDepth - 1, '}');
  EXPECT_EQ(objectsText, expected);
}

}  // namespace
}  // namespace movaro
