#include <gtest/gtest.h>

#include <string>

#include "config_import.h"
#include "user_error.h"
#include "yaml_json.h"

namespace movaro::standin {
namespace {

using nlohmann::json;

json imported(const std::string& text) { return json::parse(importConfig(text).dump()); }

json warningFor(const json& answer, const std::string& path) {
  for (const auto& w : answer["warnings"]) {
    if (w["path"] == path) return w;
  }
  return nullptr;
}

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
  EXPECT_EQ(outbounds[0], json({{"type", "shadowsocks"}, {"name", "ss1"}, {"server", "1.2.3.4"}, {"server_port", 8388},
                                {"method", "aes-128-gcm"}, {"password", "0123"}}));
  EXPECT_EQ(outbounds[1]["transport"], json({{"type", "ws"}, {"path", "/ws"}, {"headers", {{"Host", "h.example.com"}}}}));
  EXPECT_EQ(outbounds[1]["tls"]["server_name"], "v.example.com");
  EXPECT_EQ(outbounds[5]["server"], "a.example.com");  // from the merge key
  EXPECT_EQ(warningFor(answer, "proxies/old")["code"], "import.node.type_out_of_scope");
  EXPECT_EQ(warningFor(answer, "proxies/odd")["code"], "import.node.type_unsupported");
  EXPECT_EQ(warningFor(answer, "proxies/broken")["code"], "import.node.decode_failed");
  EXPECT_EQ(warningFor(answer, "proxies/")["code"], "import.node.decode_failed");
  // What the engine skipped stays in the outbounds: App leaves those out by the warnings.
  EXPECT_EQ(outbounds[2]["name"], "old");
  EXPECT_EQ(answer["config"]["proxy-providers"]["p1"]["type"], "http");
  for (const auto& w : answer["warnings"]) {
    for (const char* key : {"code", "path", "severity", "behavior", "message", "source"}) EXPECT_TRUE(w[key].is_string());
  }
}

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
  for (const char* text : {"", "{\"a\":", "[1,2]", "just: words\n", "key: [unclosed\n"}) {
    EXPECT_THROW(importConfig(text), UserError) << text;
  }
  try {
    importConfig("a: 1\nb: [unclosed\nc: 2\n");
    FAIL();
  } catch (const UserError& error) {
    EXPECT_NE(std::string(error.what()).find("行"), std::string::npos) << error.what();
  }
}

TEST(YamlToJson, KeepsTheCoreSchemaTypes) {
  const json value = yamlToJson("a: 1\nb: '1'\nc: 1.5\nd: true\ne: ~\nf: 0x1F\ng: text\nh: -7\ni: \"true\"\n");
  EXPECT_EQ(value, json({{"a", 1}, {"b", "1"}, {"c", 1.5}, {"d", true}, {"e", nullptr}, {"f", 31}, {"g", "text"},
                         {"h", -7}, {"i", "true"}}));
  EXPECT_TRUE(value["a"].is_number_integer());
}

TEST(YamlToJson, StopsAnAliasBomb) {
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

}  // namespace
}  // namespace movaro::standin
