/*
 * Pins down the byte-level formatting the helper produces: how Encode writes numbers, strings and
 * object key order, how FoldKey and EqualFold compare keys, and how TrimSpace and Quote treat
 * text. Each case is parsed with nlohmann::json and checked against an exact expected string, so
 * any change in spelling or escaping shows up.
 */
#include "desktop/helpercfg/encode.h"
#include "desktop/helpercfg/fold_key.h"
#include "desktop/helpercfg/text.h"

#include <gtest/gtest.h>

namespace movaro::helper::helpercfg {
namespace {

using nlohmann::json;

TEST(Encode, NumbersAndEscapesAreWrittenTheHelpersWay) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {R"(1.0)", "1"},
      {R"(-0.0)", "-0"},
      {R"(2.5)", "2.5"},
      {R"(0.1)", "0.1"},
      {R"(1e20)", "100000000000000000000"},
      {R"(1e21)", "1e+21"},
      {R"(0.000001)", "0.000001"},
      {R"(0.0000001)", "1e-7"},
      {R"(1.5e-10)", "1.5e-10"},
      {R"(123456789.125)", "123456789.125"},
      {R"(9007199254740993)", "9007199254740993"},
      {R"(18446744073709551615)", "18446744073709551615"},
      {R"(-9223372036854775808)", "-9223372036854775808"},
      {R"("a<b>&c")", R"("a\u003cb\u003e\u0026c")"},
      {R"("中文 ✓ 😀")", "\"中文 ✓ 😀\""},
      {R"("q\"\\\n\t\r\b\f\u0001\u001f")", R"("q\"\\\n\t\r\b\f\u0001\u001f")"},
      {R"("\u2028/")", "\"\u2028/\""},
      {R"({"b":1,"a":[true,null,{"z":"<"}]})", R"({"a":[true,null,{"z":"\u003c"}],"b":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(json::parse(c.input)), c.expected) << c.input;
  }
}

TEST(Encode, OrderedValuesKeepTheirFieldOrder) {
  nlohmann::ordered_json j;
  j["ok"] = false;
  j["error"] = "x";
  j["a"] = 1;
  EXPECT_EQ(Encode(j), R"({"ok":false,"error":"x","a":1})");
}

TEST(Encode, BrokenUtf8BecomesReplacementCharacter) {
  json j = std::string(
      "a\xff"
      "b");
  // The invalid byte 0xFF is replaced by U+FFFD, encoded as EF BF BD, and the valid characters
  // around it are kept.
  EXPECT_EQ(Encode(j),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(FoldKey, UsesTheSmallestMemberOfEachSimpleFoldSet) {
  struct Case {
    const char* key;
    const char* folded;
  };
  // Underscores and hyphens are removed, and each character maps to the lowest code point among
  // its case variants. For ASCII that is the uppercase letter, so the Kelvin sign and 'k' both
  // give 'K', and final and medial sigma both give capital Sigma.
  const Case cases[] = {
      {"allow_lan", "ALLOWLAN"},
      {"allow-lan", "ALLOWLAN"},
      {"Allow__LAN", "ALLOWLAN"},
      {"k", "K"},
      {"\u212A", "K"},       // Kelvin sign
      {"\u017F", "S"},       // long s
      {"\u1E9E", "\u00DF"},  // capital sharp s folds to sharp s, the smaller one
      {"\u03C2\u03C3", "\u03A3\u03A3"},
      {"\u00B5", "\u00B5"},  // micro sign is the smallest of {µ, Μ, μ}
      {"", ""},
      {"_-", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FoldKey(c.key), c.folded) << c.key;
}

TEST(FoldKey, EqualFoldIgnoresCaseButNotSeparators) {
  EXPECT_TRUE(EqualFold("cmd", "CMD"));
  EXPECT_TRUE(EqualFold("Config", "cONFIG"));
  // EqualFold folds case only, so a hyphen still makes the keys differ, unlike FoldKey.
  EXPECT_FALSE(EqualFold("c-md", "cmd"));
  EXPECT_FALSE(EqualFold("cmdx", "cmd"));
}

TEST(Text, TrimAndQuote) {
  // TrimSpace also strips Unicode spaces such as U+3000. Quote writes invalid bytes and control
  // characters as \x escapes and keeps valid UTF-8 as it is.
  EXPECT_EQ(TrimSpace(" \t\u3000x y\n"), "x y");
  EXPECT_EQ(TrimSpace("  "), "");
  EXPECT_EQ(Quote("a\"b\\c\n中"), "\"a\\\"b\\\\c\\n中\"");
  EXPECT_EQ(Quote(std::string("\x01\xff", 2)), "\"\\x01\\xff\"");
}

}  // namespace
}  // namespace movaro::helper::helpercfg
