/*
 * Checks scanCanonicalArray against canonicalJsonEncodeUtf8. The scan should accept a text exactly
 * when it is a JSON array that the encoder would write byte for byte. It also hands each element,
 * and each object element's members, to a callback as slices of that text. A table of hand-made
 * cases pins the accepted and rejected forms. Random values are encoded and the slices the scan
 * reports are checked against them, and random edits of encoded text must either be rejected or
 * still round-trip; roundTrips is the oracle and scans a thin wrapper over the scan.
 */
#include "core/storage/canonical_json_scan.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/storage/canonical_json.h"

namespace movaro {
namespace {

using nlohmann::json;

// What the scan promises: the text is an array that parsing and encoding give back unchanged.
bool roundTrips(const std::string& text) {
  // nlohmann's parse and type errors both derive from json::exception, so malformed text or
  // invalid UTF-8 reads as false instead of failing the test.
  try {
    const json value = json::parse(text);
    // is_array is needed because the scan takes only arrays: an object such as {"a":1} also
    // encodes back to itself and would otherwise count.
    return value.is_array() && canonicalJsonEncodeUtf8(value) == text;
  } catch (const json::exception&) {
    return false;
  }
}

// With elements null the callback records nothing, and only the scan's verdict matters.
bool scans(const std::string& text, std::vector<std::string>* elements = nullptr) {
  return scanCanonicalArray(text, [&](const CanonicalElement& element) {
    if (elements) elements->emplace_back(element.text);
  });
}

struct Case {
  const char* name;
  std::string text;
  bool canonical;
};

class CanonicalScanTest : public testing::TestWithParam<Case> {};

TEST_P(CanonicalScanTest, TakesExactlyTheEncodersOwnText) {
  const Case& c = GetParam();
  // The text is streamed so that a failing case shows its bytes.
  EXPECT_EQ(scans(c.text), c.canonical) << c.text;
  // Whatever the scan takes parses and encodes back to itself.
  if (scans(c.text)) {
    // This also runs when the verdict disagreed with the table, so a wrongly accepted text shows
    // whether it at least round-trips.
    EXPECT_TRUE(roundTrips(c.text)) << c.text;
  }
}

// depth counts the outer array too: nested(3) is "[[[]]]", so nested(256) is the deepest text the
// table expects accepted and nested(257) the first rejected.
std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

// Each false case breaks one rule of the encoder's output: blanks, framing as one array, key order
// or repeats, escape forms, number forms, UTF-8 validity or depth. "utf16 key order" and "byte key
// order" hold the same two keys in opposite orders.
INSTANTIATE_TEST_SUITE_P(
    Cases, CanonicalScanTest,
    testing::Values(
        Case{"empty", "[]", true},
        Case{"objects", R"([{"a":1,"b":{"c":[true,false,null]}},{}])", true},
        Case{"scalars", R"(["x",0,-1,18446744073709551615,-9223372036854775808])", true},
        Case{"empty key first", R"([{"":1,"a":2}])", true},
        Case{"short escapes", "[\"\\\"\\\\\\b\\f\\n\\r\\t\\u0000\\u001f\x7f/\"]", true},
        Case{"utf16 key order", "[{\"\xF0\x9F\x98\x80\":1,\"\xEF\xBD\x9E\":2}]", true},
        Case{"byte key order", "[{\"\xEF\xBD\x9E\":2,\"\xF0\x9F\x98\x80\":1}]", false},
        Case{"deepest", nested(256), true},
        Case{"too deep", nested(257), false},
        Case{"blank between tokens", R"([{"a": 1}])", false},
        Case{"trailing blank", "[1] ", false},
        Case{"leading blank", " [1]", false},
        Case{"byte order mark", "\xEF\xBB\xBF[1]", false},
        Case{"not an array", R"({"a":1})", false},
        Case{"unsorted keys", R"([{"b":1,"a":2}])", false},
        Case{"repeated key", R"([{"a":1,"a":2}])", false},
        Case{"repeated empty key", R"([{"":1,"":2}])", false},
        Case{"escaped key", R"([{"\n":1}])", false},
        Case{"escaped slash", R"(["\/"])", false},
        Case{"escaped letter", R"(["\u0041"])", false},
        Case{"upper-case hex", R"(["\u001F"])", false},
        Case{"long form of a short escape", R"(["\u000a"])", false},
        Case{"raw control character", "[\"\x01\"]", false},
        Case{"negative zero", "[-0]", false},
        Case{"leading zero", "[01]", false},
        Case{"fraction", "[1.5]", false},
        Case{"exponent", "[1e2]", false},
        Case{"beyond unsigned", "[18446744073709551616]", false},
        Case{"beyond signed", "[-9223372036854775809]", false},
        Case{"overlong UTF-8", "[\"\xC0\x80\"]", false},
        Case{"surrogate in UTF-8", "[\"\xED\xA0\x80\"]", false},
        Case{"cut UTF-8", "[\"\xE6\x97\"]", false},
        Case{"unclosed", "[1,", false},
        Case{"trailing comma", "[1,]", false},
        Case{"two values", "[1][2]", false},
        Case{"empty text", "", false}),
    [](const testing::TestParamInfo<Case>& info) {
      // gtest parameter names may hold only letters, digits and underscores, so spaces and the
      // hyphen in "upper-case hex" become '_'.
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// Values of every kind the scan takes, nested a few levels, keys from a set that meets the
// UTF-16 order rule.
json randomValue(std::mt19937& random, int depth) {
  static const std::vector<std::string> keys = {"", "a", "ab", "b", "name", "tag", "type", "\xE4\xB8\xAD",
                                                "\xF0\x9F\x98\x80", "\xEF\xBD\x9E", "Z"};
  static const std::vector<std::string> strings = {"", "x", "a\"b", "back\\slash", "line\nbreak", "\x01\x1f\x7f",
                                                   "\xE9\xA6\x99\xE6\xB8\xAF 1", "\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0", "/"};
  // Past depth 3 only kinds 0 to 4 (scalars) are drawn. Called at depth 1, a value nests
  // containers at depths 1 to 3 only, well under the scan's limit.
  const int kind = static_cast<int>(random() % (depth > 3 ? 5 : 7));
  switch (kind) {
    case 0:
      return nullptr;
    case 1:
      return random() % 2 == 0;
    case 2:
      // Difference of two 32-bit mt19937 outputs, so values lie within about ±2^32 and negatives
      // occur.
      return static_cast<std::int64_t>(random()) - static_cast<std::int64_t>(random());
    case 3:
      // One of the three largest uint64 values, above int64's range, so numbers that must keep
      // their unsigned kind are covered.
      return std::uint64_t{18446744073709551615ULL} - random() % 3;
    case 4:
      return strings[random() % strings.size()];
    case 5: {
      json array = json::array();
      // random() % 4 gives 0 to 3 elements, so empty arrays occur.
      for (unsigned i = random() % 4; i > 0; --i) array.push_back(randomValue(random, depth + 1));
      return array;
    }
    default: {
      json object = json::object();
      // A repeated key draw overwrites the earlier member, so an object may end with fewer members
      // than draws.
      for (unsigned i = random() % 5; i > 0; --i) object[keys[random() % keys.size()]] = randomValue(random, depth + 1);
      return object;
    }
  }
}

TEST(CanonicalScan, TakesEncodedValuesAndHandsOutTheirElementsAndMembers) {
  // A fixed seed makes all 300 rounds the same on every run, so a failure reproduces.
  std::mt19937 random(20261215);
  for (int round = 0; round < 300; ++round) {
    json list = json::array();
    // Zero to five top-level values, so the empty array "[]" is scanned as well.
    for (unsigned i = random() % 6; i > 0; --i) list.push_back(randomValue(random, 1));
    const std::string text = canonicalJsonEncodeUtf8(list);
    std::vector<std::string> elements;
    std::vector<std::vector<std::string>> keys;
    const bool taken = scanCanonicalArray(text, [&](const CanonicalElement& element) {
      elements.emplace_back(element.text);
      keys.emplace_back();
      for (const CanonicalMember& member : element.members) {
        keys.back().emplace_back(member.key);
        // A member's text is its quoted key, a colon and its value with nothing between. Comparing
        // with the raw key works here because no drawn key needs an escape.
        EXPECT_EQ(member.text, "\"" + std::string(member.key) + "\":" + std::string(member.value));
        // Each member value is itself canonical text and re-encodes to itself.
        EXPECT_EQ(canonicalJsonEncodeUtf8(json::parse(member.value)), member.value);
      }
    });
    ASSERT_TRUE(taken) << text;
    // One callback per top-level element, and no more.
    ASSERT_EQ(elements.size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Each element slice equals that element encoded alone, so the scan cut the text at element
      // boundaries.
      EXPECT_EQ(elements[i], canonicalJsonEncodeUtf8(list[i]));
      // Every member, each once, in the order of the element's text.
      EXPECT_EQ(keys[i].size(), list[i].is_object() ? list[i].size() : 0u) << elements[i];
      // Each search starts one byte past the previous match, so the keys must be found at
      // increasing positions in the element's text.
      std::size_t from = 0;
      for (const std::string& key : keys[i]) {
        ASSERT_TRUE(list[i].contains(key));
        const std::size_t at = elements[i].find("\"" + key + "\":", from);
        ASSERT_NE(at, std::string::npos) << key;
        from = at + 1;
      }
    }
  }
}

TEST(CanonicalScan, NeverTakesATextThatDoesNotComeBackUnchanged) {
  std::mt19937 random(41);
  const std::string alphabet = "[]{}\",:\\ 0-1.e5tnfu\x7f\x01\xC3\xA9\xF0\x9F\x98\x80";
  int taken = 0;
  for (int round = 0; round < 3000; ++round) {
    json list = json::array();
    for (unsigned i = 1 + random() % 3; i > 0; --i) list.push_back(randomValue(random, 1));
    std::string text = canonicalJsonEncodeUtf8(list);
    // One to three edits: a byte dropped, replaced or added.
    for (unsigned edits = 1 + random() % 3; edits > 0 && !text.empty(); --edits) {
      const std::size_t at = random() % text.size();
      switch (random() % 3) {
        case 0:
          text.erase(at, 1);
          break;
        case 1:
          text[at] = alphabet[random() % alphabet.size()];
          break;
        default:
          text.insert(at, 1, alphabet[random() % alphabet.size()]);
      }
    }
    // The property is one-way: most edits are rightly rejected, and only an accepted text is held
    // to the round trip.
    if (scans(text)) {
      ++taken;
      EXPECT_TRUE(roundTrips(text)) << text;
    }
  }
  // Some edits leave canonical text behind (a digit for a digit); the check above met them.
  EXPECT_GT(taken, 0);
}

TEST(CanonicalScan, ElementObjectsListTheirMembersInOrder) {
  const std::string text = R"([{"name":"HK","server":"hk.example.net","tag":"a\"b","tls":{"enabled":true}},[1],"s"])";
  std::vector<CanonicalElement> seen;
  ASSERT_TRUE(scanCanonicalArray(text, [&](const CanonicalElement& element) { seen.push_back(element); }));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].object);
  ASSERT_EQ(seen[0].members.size(), 4u);
  // Members keep the text's order (name, server, tag, tls), so index 2 is tag. Its value is the
  // raw slice with quotes and escape intact.
  EXPECT_EQ(seen[0].members[2].key, "tag");
  EXPECT_EQ(seen[0].members[2].value, R"("a\"b")");
  EXPECT_EQ(seen[0].members[3].text, R"("tls":{"enabled":true})");
  // find looks up a member by key and gives nullptr when none has it, as for "type".
  ASSERT_NE(seen[0].find("server"), nullptr);
  EXPECT_EQ(seen[0].find("server")->value, R"("hk.example.net")");
  EXPECT_EQ(seen[0].find("type"), nullptr);
  // canonicalStringValue turns a string value's slice into its content, undoing the \" escape.
  EXPECT_EQ(canonicalStringValue(seen[0].members[2].value), "a\"b");
  EXPECT_EQ(canonicalStringValue(seen[0].members[0].value), "HK");
  // An array element is not an object and reports no members.
  EXPECT_FALSE(seen[1].object);
  EXPECT_TRUE(seen[1].members.empty());
  EXPECT_EQ(seen[2].text, R"("s")");
}

TEST(CanonicalJson, AnObjectWithOneMemberGivenAsText) {
  const json object = {{"b", 1}, {"outbounds", "replaced"}, {"a", {{"d", 2}, {"c", 3}}}, {"z", nullptr}};
  const std::string outbounds = R"([{"name":"x"},2])";
  json expected = object;
  expected["outbounds"] = json::parse(outbounds);
  // The three-argument form encodes the object as if the named member's value were the given text
  // parsed. The result is sorted with the rest of the object. The second check shows the member is
  // added when the object lacks it.
  EXPECT_EQ(canonicalJsonEncodeUtf8(object, "outbounds", outbounds), canonicalJsonEncodeUtf8(expected));
  EXPECT_EQ(canonicalJsonEncodeUtf8(json::object(), "k", "[]"), R"({"k":[]})");
}

}  // namespace
}  // namespace movaro
