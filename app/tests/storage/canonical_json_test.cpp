#include "core/storage/canonical_json.h"

#include <QString>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
        // U+1F600 is a surrogate pair (D83D DE00) in UTF-16 and sorts before U+FF5E; by UTF-8 bytes
        // or code points it would sort after it.
        Case{"utf16 order", "{\"\xEF\xBD\x9E\": 1, \"\xF0\x9F\x98\x80\": 2, \"Z\": 3, \"a\": 4}",
             "{\"Z\":3,\"a\":4,\"\xF0\x9F\x98\x80\":2,\"\xEF\xBD\x9E\":1}"}),
    [](const testing::TestParamInfo<Case>& info) {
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
  EXPECT_EQ(canonicalJsonEncodeUtf8(a), canonicalJsonEncode(b).toStdString());
}

}  // namespace
}  // namespace movaro
