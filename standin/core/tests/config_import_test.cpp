/*
 * Tests importConfig and yamlToJson on Clash YAML, on engine JSON, and on hostile input. The
 * helpers re-parse the importConfig result from its dump and look up warnings by path. The cases
 * check which nodes become outbounds, which warning code each skipped node gets, and that YAML
 * core-schema types survive. They also check that alias bombs, self-referring anchors, nesting
 * past kMaxNesting and out-of-range numbers are refused with a UserError whose message carries the
 * expected reason.
 */
#include <gtest/gtest.h>

#include <string>

#include "config_import.h"
#include "text_util.h"
#include "user_error.h"
#include "yaml_json.h"

namespace movaro::standin {
namespace {

using nlohmann::json;

// Round-trips through dump, so the tests compare plain json whatever type importConfig returns.
json imported(const std::string& text) { return json::parse(importConfig(text).dump()); }

// Returns the first warning with a matching path, or null, which compares unequal to any expected
// code.
json warningFor(const json& answer, const std::string& path) {
  for (const auto& w : answer["warnings"]) {
    if (w["path"] == path) return w;
  }
  return nullptr;
}

// The seven proxies cover a good ss node, a vmess node with ws and tls, an out-of-scope type, an
// unknown type, one without a server, one built from a merge key, and one without a name; six come
// back as outbounds.
TEST(ConfigImport, ReadsClashYamlAndFlagsWhatItCannotRun) {
  const std::string yaml = R"(
port: 7890
base: &base {server: a.example.com, port: 443}
proxies:
  - {name: ss1, type: ss, server: 1.2.3.4, port: "8388", cipher: aes-128-gcm, password: "0123"}
  - name: vm1
    type: vmess
    server: v.example.com
    port: 443
    uuid: b831381d-6324-4d53-ad4f-8cda48b30811
    alterId: 0
    network: ws
    tls: true
    ws-opts: {path: /ws, headers: {Host: h.example.com}}
  - {name: old, type: ssr, server: r.example.com, port: 1}
  - {name: odd, type: teleport, server: t.example.com, port: 1}
  - {name: broken, type: trojan, port: 443}
  - {<<: *base, name: merged, type: trojan, password: pw}
  - {type: ss, server: x.example.com, port: 1}
proxy-providers:
  p1: {type: http, url: "https://example.com/p"}
)";
  const json answer = imported(yaml);
  const json& outbounds = answer["config"]["outbounds"];
  ASSERT_EQ(outbounds.size(), 6u);
  // The port, given as the string "8388", must come back as the number 8388, and cipher must come
  // back as method.
  EXPECT_EQ(outbounds[0], json({{"type", "shadowsocks"}, {"name", "ss1"}, {"server", "1.2.3.4"}, {"server_port", 8388},
                                {"method", "aes-128-gcm"}, {"password", "0123"}}));
  EXPECT_EQ(outbounds[1]["transport"], json({{"type", "ws"}, {"path", "/ws"}, {"headers", {{"Host", "h.example.com"}}}}));
  // With tls set and no server name given, the server address is expected as the name.
  EXPECT_EQ(outbounds[1]["tls"]["server_name"], "v.example.com");
  EXPECT_EQ(outbounds[5]["server"], "a.example.com");  // from the merge key
  EXPECT_EQ(warningFor(answer, "proxies/old")["code"], "import.node.type_out_of_scope");
  EXPECT_EQ(warningFor(answer, "proxies/odd")["code"], "import.node.type_unsupported");
  EXPECT_EQ(warningFor(answer, "proxies/broken")["code"], "import.node.decode_failed");
  // The nameless proxy is reported under "proxies/", with nothing after the slash.
  EXPECT_EQ(warningFor(answer, "proxies/")["code"], "import.node.decode_failed");
  // What the engine skipped stays in the outbounds: App leaves those out by the warnings.
  EXPECT_EQ(outbounds[2]["name"], "old");
  // Keys that are not nodes, such as proxy-providers, are passed through.
  EXPECT_EQ(answer["config"]["proxy-providers"]["p1"]["type"], "http");
  for (const auto& w : answer["warnings"]) {
    // Every warning must carry all six fields as strings.
    for (const char* key : {"code", "path", "severity", "behavior", "message", "source"}) EXPECT_TRUE(w[key].is_string());
  }
}

// In engine JSON, tag becomes name; the unknown type and the vless node without a port are
// dropped, each with a warning, while direct is kept.
TEST(ConfigImport, ReadsJsonOutboundsAndKeepsNonNodes) {
  const json answer = imported(R"({"outbounds":[
      {"type":"direct","tag":"DIRECT"},
      {"type":"trojan","tag":"t1","server":"t.example.com","server_port":443,"password":"pw"},
      {"type":"teleport","tag":"t2","server":"x","server_port":1},
      {"type":"vless","tag":"t3","server":"x"}]})");
  const json& outbounds = answer["config"]["outbounds"];
  ASSERT_EQ(outbounds.size(), 2u);
  EXPECT_EQ(outbounds[0], json({{"type", "direct"}, {"name", "DIRECT"}}));
  EXPECT_EQ(outbounds[1]["name"], "t1");
  EXPECT_FALSE(outbounds[1].contains("tag"));
  EXPECT_EQ(answer["warnings"].size(), 2u);
}

TEST(ConfigImport, RefusesWhatIsNoConfiguration) {
  // Empty text, cut-off JSON, a top-level array, a map with nothing to import, and broken YAML
  // must each be refused.
  for (const char* text : {"", "{\"a\":", "[1,2]", "just: words\n", "key: [unclosed\n"}) {
    EXPECT_THROW(importConfig(text), UserError) << text;
  }
  try {
    importConfig("a: 1\nb: [unclosed\nc: 2\n");
    FAIL();
  } catch (const UserError& error) {
    // The message for broken YAML must point to a line.
    EXPECT_NE(std::string(error.what()).find("行"), std::string::npos) << error.what();
  }
}

TEST(YamlToJson, KeepsTheCoreSchemaTypes) {
  // Quoted values stay strings, 0x1F reads as 31, ~ reads as null, and unquoted true reads as a
  // boolean.
  const json value = yamlToJson("a: 1\nb: '1'\nc: 1.5\nd: true\ne: ~\nf: 0x1F\ng: text\nh: -7\ni: \"true\"\n");
  EXPECT_EQ(value, json({{"a", 1}, {"b", "1"}, {"c", 1.5}, {"d", true}, {"e", nullptr}, {"f", 31}, {"g", "text"},
                         {"h", -7}, {"i", "true"}}));
  EXPECT_TRUE(value["a"].is_number_integer());
}

TEST(YamlToJson, StopsAnAliasBomb) {
  // Nine anchors, each listing the previous one ten times, so full expansion of the last would
  // hold 10^9 copies of x.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char previous = 'a';
  for (char name = 'b'; name <= 'i'; ++name) {
    bomb += std::string(1, name) + ": &" + name + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + previous;
    bomb += "]\n";
    previous = name;
  }
  EXPECT_THROW(yamlToJson(bomb), UserError);
}

TEST(YamlToJson, RefusesAnAnchorThatRefersToItself) {
  const struct {
    const char* text;
    const char* reasonPart;
  } cases[] = {
      {"&a [*a]", "成环"},
      {"&a {b: *a}", "成环"},
      {"proxies: &a [*a]", "成环"},
      {"x: &a [1, {y: [*a]}]", "成环"},
      {"&a {<<: *a}", "成环"},
      {"&a {? *a : 1}", "成环"},
  };
  // The cycles run through a list, a map value, a nested list, a merge key and a complex key, and
  // all must give the same reason.
  for (const auto& c : cases) {
    try {
      yamlToJson(c.text);
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const UserError& error) {
      EXPECT_NE(std::string(error.what()).find(c.reasonPart), std::string::npos) << c.text << ": " << error.what();
    }
  }
  // The 16-byte body as App hands it on.
  EXPECT_THROW(importConfig("proxies: &a [*a]"), UserError);
  // An alias that names a sibling is no cycle.
  EXPECT_EQ(yamlToJson("a: &a [1]\nb: [*a, *a]\n"), json({{"a", {1}}, {"b", {{1}, {1}}}}));
}

// Aliases nest without the parser's own depth guard seeing it: anchor k names a list around anchor k - 1.
TEST(YamlToJson, RefusesNestingBeyondTheLimitAndReadsItUpToThere) {
  // chain(n) builds n anchors, each a one-element list around the previous one, so the last anchor
  // expands to n nested lists.
  const auto chain = [](size_t anchors) {
    std::string text = "a0: &a0 [x]\n";
    for (size_t k = 1; k < anchors; ++k) {
      text += "a" + std::to_string(k) + ": &a" + std::to_string(k) + " [*a" + std::to_string(k - 1) + "]\n";
    }
    return text;
  };
  // The last anchor's list sits kMaxNesting deep counting the document's own map.
  EXPECT_NO_THROW(yamlToJson(chain(kMaxNesting - 1)));
  try {
    // One more anchor puts the deepest list one level past the limit.
    yamlToJson(chain(kMaxNesting));
    ADD_FAILURE() << "accepted";
  } catch (const UserError& error) {
    EXPECT_NE(std::string(error.what()).find("嵌套太深"), std::string::npos) << error.what();
  }
  // Nesting written out is refused as well, whichever reader counts it first.
  EXPECT_THROW(yamlToJson("a: " + std::string(kMaxNesting + 1, '[') + std::string(kMaxNesting + 1, ']')), UserError);
}

TEST(ConfigImport, RefusesJsonNestedBeyondTheLimit) {
  // deep(n) puts n nested arrays under providers, which is n + 1 levels counting the outer object.
  const auto deep = [](size_t depth) {
    return R"({"proxies":[],"providers":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The found input: seventy thousand brackets, left open.
  const std::string found = R"({"proxies":[],"providers":)" + std::string(70000, '[');
  // deep(kMaxNesting) is kMaxNesting + 1 levels, one past the limit; the unclosed input and 70000
  // levels must fail with the same reason.
  for (const std::string& text : {found, deep(70000), deep(kMaxNesting)}) {
    try {
      importConfig(text);
      ADD_FAILURE() << "accepted " << text.size() << " bytes";
    } catch (const UserError& error) {
      EXPECT_NE(std::string(error.what()).find("嵌套太深"), std::string::npos) << error.what();
    }
  }
  // Up to the limit the providers come back as given.
  const json answer = imported(deep(kMaxNesting - 1));
  // kMaxNesting levels in all, counting the outer object, are accepted, and the arrays come back
  // unchanged.
  EXPECT_EQ(answer["config"]["providers"].dump(), std::string(kMaxNesting - 1, '[') + std::string(kMaxNesting - 1, ']'));
  // Brackets inside strings do not count.
  EXPECT_NO_THROW(imported(R"({"proxies":[],"providers":{"a":")" + std::string(1000, '[') + "\"}}"));
}

TEST(ConfigImport, RefusesANumberBeyondADoubleAsInvalidJson) {
  // 1e999 overflows a double, both in a node's port and at top level, and both cases must be
  // reported as invalid JSON.
  for (const char* text : {R"({"proxies":[{"name":"a","type":"ss","port":1e999}]})", R"({"outbounds":[],"x":-1e999})"}) {
    try {
      importConfig(text);
      ADD_FAILURE() << text;
    } catch (const UserError& error) {
      EXPECT_NE(std::string(error.what()).find("不是有效的 JSON"), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace movaro::standin
