/*
 * Golden tests pin Sanitize byte for byte. Sanitize filters a business JSON configuration down to
 * the keys that may be passed to the privileged kernel. Each case parses its input, runs Sanitize
 * with a provider directory and a geo directory, and compares the Encode text of the result and
 * the ordered list of notes. The same harness also checks that the input is left unchanged.
 * Separate tests cover a non-object root, SetControlled, ProviderCachePath and the fixed list of
 * allowed top-level keys.
 */
#include "desktop/helpercfg/sanitize.h"
#include "desktop/helpercfg/encode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace movaro::helper::helpercfg {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

// Shared ending of each note about a non-canonical spelling of an allowed key, such as "Rules" for
// rules. It says the helper accepts only canonical key names.
const std::string kNonCanonicalTail = " 的非规范写法(大小写/分隔符/Unicode 折叠不同),特权小助手只认规范键名";

// One golden case. output is the exact compact text Encode must produce, with keys in sorted order
// as the goldens show ("A" before "a", "opts" before "tag"). notes must match in count and in
// order.
struct Golden {
  const char* name;
  const char* input;
  // With "/p", each provider path with content, including one spelled "Path", becomes
  // "/p/<digest>.cache". Entries with the same name share one file, and a blank path such as "  "
  // is dropped without a note. An empty string means there is no directory, so paths are removed
  // with a note instead.
  std::string providerDir;
  // With "/g", geo_dir is set to it even when the input gives another value (the kelvin case
  // replaces "/evil"). When it is empty, geox_url and geo_auto_update are dropped and no geo_dir
  // is added.
  std::string geoDir;
  const char* output;
  std::vector<std::string> notes;
};

class SanitizeGolden : public ::testing::TestWithParam<Golden> {};

TEST_P(SanitizeGolden, OutputAndNotesMatchByteForByte) {
  const auto& g = GetParam();
  const auto input = json::parse(g.input);
  // The const copy holds the json value as it was before the call, so the last check catches any
  // in-place edit made by Sanitize.
  const auto before = input;
  // Trace of top_level_keys: of ten keys, only mode and rules survive. "Rules", "TUN" and
  // "allow-lan" get the non-canonical note. listen and external_controller_unix get their own
  // reasons. bar and foo are named together in one unknown-key note. tun is dropped with no note
  // at all.
  const auto result = Sanitize(input, g.providerDir, g.geoDir);
  // In xdrive_blocks, blocks are found at any depth (outbounds[3].opts.x_drive). Only
  // outbounds[1], spelled xdrive with service "template", keeps its block, extra fields included.
  // An emptied parent such as opts stays as {}.
  EXPECT_EQ(Encode(result.config), g.output);
  EXPECT_EQ(result.notes, g.notes);
  EXPECT_EQ(input, before) << "the input must stay unchanged";
}

// The lambda turns each case's name into the test-name suffix. gtest requires these suffixes to be
// unique and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Filter, SanitizeGolden,
    ::testing::Values(
        Golden{"top_level_keys",
               R"({"Rules":[],"allow-lan":true,"tun":{"x":1},"TUN":{},"foo":1,"bar":2,"mode":"rule",
                   "listen":":7890","rules":["a"],"external_controller_unix":"/tmp/c"})",
               "",
               "",
               R"({"mode":"rule","rules":["a"]})",
               {"业务配置里的 \"Rules\" 已被丢弃:它是 rules" + kNonCanonicalTail,
                "业务配置里的 \"TUN\" 已被丢弃:它是 tun" + kNonCanonicalTail,
                "业务配置里的 \"allow-lan\" 已被丢弃:它是 allow_lan" + kNonCanonicalTail,
                "业务配置里的 external_controller_unix "
                "已被丢弃:控制面只留小助手自己开的那一口,不许再开第二个入口",
                "业务配置里的 listen "
                "已被丢弃:小助手不接受业务配置指定的本地代理监听口(需要本地口时由小助手自己在回环上开)",
                "业务配置里这些字段小助手不认识,已【整个丢弃】(白名单之外一律不下发给特权内核):bar、foo"}},
        Golden{"kelvin_sign_variant",
               "{\"\u212Aeep\":1,\"geo_dir\":\"/evil\"}",
               "",
               "/g",
               R"({"geo_dir":"/g"})",
               {"业务配置里的 geo_dir 已被丢弃:geo 目录由小助手钉死在受控目录里,不接受业务配置指定的路径",
                "业务配置里这些字段小助手不认识,已【整个丢弃】(白名单之外一律不下发给特权内核):\u212Aeep"}},
        Golden{
            "dns_nested_and_hosts_files",
            R"({"dns":{"fake_ip_state_path":"/x","Fake-IP-State-Path":"/y","cache_state_path":"/z",
                   "servers":[{"address":"","hosts_files":["a"]},{"address":"1.1.1.1","hosts_files":["b"]},
                              {"hosts_files":["c"]},{"address":" ","Hosts-Files":["e"]}],
                   "fallback_filter":{"hosts_files":["d"]}}})",
            "",
            "",
            R"({"dns":{"fallback_filter":{},"servers":[{"address":"hosts"},{"address":"1.1.1.1"},{"address":"hosts"},{"address":"hosts"}]}})",
            {"业务配置里的 dns.cache_state_path 已被丢弃:DNS 缓存的持久化路径由小助手决定(跟随注入的 "
             "fake_ip_state_path / state_path),不接受业务配置指定的落盘路径",
             "业务配置里的 dns.\"Fake-IP-State-Path\"(内核按 fake_ip_state_path 解析)已被丢弃:fake-ip "
             "池的持久化路径由小助手决定(跟随 state_path),不接受业务配置指定的落盘路径",
             "业务配置里的 dns.fake_ip_state_path 已被丢弃:fake-ip 池的持久化路径由小助手决定(跟随 "
             "state_path),不接受业务配置指定的落盘路径",
             "业务配置里的 dns.fallback_filter.hosts_files 已被丢弃:preferred_by 引用的 hosts "
             "文件相对特权内核的工作目录读取,特权小助手不替业务配置读取本地文件,已摘掉",
             "业务配置里的 dns.servers[0].hosts_files 已被丢弃:hosts server 的 hosts "
             "文件相对特权内核的工作目录读取,特权小助手不替业务配置读取本地文件,已摘掉(只用 predefined / "
             "系统 "
             "hosts)",
             "业务配置里的 dns.servers[1].hosts_files 已被丢弃:hosts server 的 hosts "
             "文件相对特权内核的工作目录读取,特权小助手不替业务配置读取本地文件,已摘掉(只用 predefined / "
             "系统 "
             "hosts)",
             "业务配置里的 dns.servers[2].hosts_files 已被丢弃:hosts server 的 hosts "
             "文件相对特权内核的工作目录读取,特权小助手不替业务配置读取本地文件,已摘掉(只用 predefined / "
             "系统 "
             "hosts)",
             "业务配置里的 dns.servers[3].Hosts-Files 已被丢弃:hosts server 的 hosts "
             "文件相对特权内核的工作目录读取,特权小助手不替业务配置读取本地文件,已摘掉(只用 predefined / "
             "系统 "
             "hosts)"}},
        Golden{"dns_as_list_gets_the_other_reason",
               R"({"dns":[{"hosts_files":["a"],"address":""}]})",
               "",
               "",
               R"({"dns":[{"address":""}]})",
               {"业务配置里的 dns[0].hosts_files 已被丢弃:preferred_by 引用的 hosts "
                "文件相对特权内核的工作目录读取,特权小助手不替业务配置读取本地文件,已摘掉"}},
        Golden{
            "xdrive_blocks",
            R"({"outbounds":[{"tag":"a","xdrive":{"service":"local"}},{"tag":"b","xdrive":{"service":"template","x":1}},
                   {"tag":"c","XDrive":{"service":"Template"}},{"tag":"d","opts":{"x_drive":"s"}}]})",
            "",
            "",
            R"({"outbounds":[{"tag":"a"},{"tag":"b","xdrive":{"service":"template","x":1}},{"tag":"c"},{"opts":{},"tag":"d"}]})",
            {"业务配置里的 outbounds[0].xdrive 已被丢弃:XDRIVE 只放行 service=template;service=local "
             "会让特权内核在业务配置指定的目录里建目录、写入和删除文件",
             "业务配置里的 outbounds[2].XDrive 已被丢弃:XDRIVE 只放行 service=template;service=local "
             "会让特权内核在业务配置指定的目录里建目录、写入和删除文件",
             "业务配置里的 outbounds[3].opts.x_drive 已被丢弃:XDRIVE 只放行 service=template;service=local "
             "会让特权内核在业务配置指定的目录里建目录、写入和删除文件"}},
        Golden{
            "providers_with_directory",
            R"({"proxy_providers":[{"name":"A","path":"./a.yaml","initial_path":"x","url":"u"},{"name":"A","Path":"b"},
                   "str",{"path":"c"},{"name":"n","path":"  "}]})",
            "/p",
            "",
            R"({"proxy_providers":[{"name":"A","path":"/p/559aead08264d5795d3909718cdd05ab.cache","url":"u"},)"
            R"({"name":"A","path":"/p/559aead08264d5795d3909718cdd05ab.cache"},"str",)"
            R"({"path":"/p/ea46599a238699be9409316928670559.cache"},{"name":"n"}]})",
            {"proxy_providers[A] 的 initial_path 已被丢弃:特权小助手不替业务配置读取本地文件(initial_path "
             "相对的是特权内核的工作目录),已改为首启直接拉取",
             "proxy_providers[A] 的 path 已被强制改写成 /p/559aead08264d5795d3909718cdd05ab.cache —— "
             "小助手不允许特权内核往业务配置指定的路径写文件、也不替它读业务配置指定的文件",
             "proxy_providers[A] 的 path 已被强制改写成 /p/559aead08264d5795d3909718cdd05ab.cache —— "
             "小助手不允许特权内核往业务配置指定的路径写文件、也不替它读业务配置指定的文件",
             "proxy_providers[#3] 的 path 已被强制改写成 /p/ea46599a238699be9409316928670559.cache —— "
             "小助手不允许特权内核往业务配置指定的路径写文件、也不替它读业务配置指定的文件"}},
        Golden{
            "providers_without_directory",
            R"({"rule_providers":[{"name":"r","path":"/etc/passwd","Initial-Path":"/etc/shadow"}],"rule_providers_x":1})",
            "",
            "",
            R"({"rule_providers":[{"name":"r"}]})",
            {"rule_providers[r] 的 Initial-Path 已被丢弃:特权小助手不替业务配置读取本地文件(initial_path "
             "相对的是特权内核的工作目录),已改为首启直接拉取",
             "rule_providers[r] 的 path 已被去掉(小助手手里还没有受控的 provider 目录):URL 型 provider "
             "照常工作,只是不落盘缓存",
             "业务配置里这些字段小助手不认识,已【整个丢弃】(白名单之外一律不下发给特权内核):rule_providers_"
             "x"}},
        Golden{
            "providers_as_a_map_with_directory",
            R"({"rule_providers":{"a":{"path":"/etc/x","initial_path":"/etc/y","url":"u"},"A":{"type":"http"},"s":"str"}})",
            "/p",
            "",
            R"({"rule_providers":{"A":{"type":"http"},"a":{"path":"/p/ca978112ca1bbdcafac231b39a23dc4d.cache","url":"u"},)"
            R"("s":"str"}})",
            {"rule_providers[a] 的 initial_path 已被丢弃:特权小助手不替业务配置读取本地文件(initial_path "
             "相对的是特权内核的工作目录),已改为首启直接拉取",
             "rule_providers[a] 的 path 已被强制改写成 /p/ca978112ca1bbdcafac231b39a23dc4d.cache —— "
             "小助手不允许特权内核往业务配置指定的路径写文件、也不替它读业务配置指定的文件"}},
        Golden{
            "providers_as_a_map_without_directory",
            R"({"proxy_providers":{"p":{"Path":"/etc/passwd","url":"u"}}})",
            "",
            "",
            R"({"proxy_providers":{"p":{"url":"u"}}})",
            {"proxy_providers[p] 的 path 已被去掉(小助手手里还没有受控的 provider 目录):URL 型 provider "
             "照常工作,只是不落盘缓存"}},
        Golden{"geo_keys_without_directory",
               R"({"geox_url":{"a":"http://x"},"geo_auto_update":true})",
               "",
               "",
               R"({})",
               {"业务配置里的 geo_auto_update 已被丢弃:小助手手里没有受控的 geo "
                "目录,不能让内核按业务配置给的地址往磁盘下载文件",
                "业务配置里的 geox_url 已被丢弃:小助手手里没有受控的 geo "
                "目录,不能让内核按业务配置给的地址往磁盘下载文件"}},
        Golden{"geo_keys_with_directory",
               R"({"geox_url":{"a":"http://x"}})",
               "",
               "/g",
               R"({"geo_dir":"/g","geox_url":{"a":"http://x"}})",
               {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A root that is not an object, here an empty array, gives an empty object rather than an error.
// The notes are not checked.
TEST(Sanitize, NonObjectInputGivesAnEmptyConfiguration) {
  EXPECT_EQ(Encode(Sanitize(json::array(), "", "").config), "{}");
}

TEST(SetControlled, ReplacesEveryVariant) {
  auto dns = json::parse(R"({"Fake_IP_State_Path":"/a","fake-ip-state-path":"/b","x":1})");
  // Both variant spellings are removed and the canonical key is written once. The unrelated key x
  // is left as it was.
  SetControlled(dns, "fake_ip_state_path", "/s/fakeip");
  EXPECT_EQ(Encode(dns), R"({"fake_ip_state_path":"/s/fakeip","x":1})");
}

TEST(ProviderCachePath, HashesTheNameAndUsesTheJoin) {
  // A trailing slash on the directory does not lead to a double slash. The file name is a
  // 32-hex-digit digest plus ".cache", the same one the golden cases expect for provider "A".
  EXPECT_EQ(ProviderCachePath("/p/", "A"), "/p/559aead08264d5795d3909718cdd05ab.cache");
  // An injected join receives the directory and the file name separately, so its output shows the
  // two parts the default join combines.
  EXPECT_EQ(
      ProviderCachePath("/p", "#1", [](const std::string& d, const std::string& n) { return d + "|" + n; }),
      "/p|0b0fa0b2280a09639e2059e56c8fa932.cache");
}

// The list has a fixed size and order, 48 entries from outbounds to tcp_max_seg. Adding or
// removing an allowed key changes this count.
TEST(AllowedKeys, FortyEightInTheirOrder) {
  const auto& keys = allowedTopLevelKeys();
  ASSERT_EQ(keys.size(), 48u);
  EXPECT_EQ(keys.front(), "outbounds");
  EXPECT_EQ(keys.back(), "tcp_max_seg");
}

}  // namespace
}  // namespace movaro::helper::helpercfg
