#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into their corpus folders.

Run from anywhere; existing seeds of the same name are overwritten, other files (inputs that once
failed, kept as regressions) are left alone.
"""
import base64
import json
import os
import struct

root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

UUID = "b831381d-6324-4d53-ad4f-8cda48b30811"
KEY32 = "Sr46nuUZ%2FIRGswXZ%2Ba%2Fc3ygbO5oUN30u%2FSlxIdYPVZc%3D"


def write(folder, name, data):
    path = os.path.join(root, folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(path, "wb") as f:
        f.write(data)


def b64(text):
    return base64.b64encode(text.encode()).decode()


vmess = b64(json.dumps({"v": "2", "ps": "香港 01", "add": "v.example.com", "port": "443", "id": UUID, "aid": "0",
                        "net": "ws", "host": "h.example.com", "path": "/ws", "tls": "tls"}, ensure_ascii=False))
LINKS = {
    "ss": "ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#HK%20%E9%A6%99%E6%B8%AF",
    "ss2022": "ss://2022-blake3-aes-128-gcm:7V1zaz%2BT1%2BXRw7M8i4b0kQ%3D%3D@[2001:db8::1]:443/"
              "?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dx.com#n",
    "ss_legacy": "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwd0BleGFtcGxlLmNvbTo4Mzg4#old",
    "vmess": "vmess://" + vmess,
    "vless": "vless://" + UUID + "@vl.example.com:443?security=reality&pbk=abc&sid=12&type=grpc&serviceName=g"
             "&flow=xtls-rprx-vision&fp=chrome#%E6%97%A5%E6%9C%AC%2002",
    "vless_ws": "vless://" + UUID + "@w.example.com:8443?security=tls&sni=s.example.com&type=ws&path=%2Fray"
                "&host=h.example.com&alpn=h2,http/1.1#ws",
    "trojan": "trojan://p%40ss@t.example.com:443?sni=s.com&allowInsecure=1#tr",
    "hysteria2": "hysteria2://auth@h.example.com:443,5000-6000/?obfs=salamander&obfs-password=o&sni=h.example.com#hy",
    "hy2": "hy2://auth@h.example.com:8443/?mport=20000-30000&insecure=1#hy2",
    "tuic": "tuic://" + UUID + ":pw@tu.example.com:443?congestion_control=bbr&udp_relay_mode=quic&alpn=h3#tu",
    "socks": "socks://dTpw@127.0.0.1:1080#so",
    "socks5": "socks5://user:pass@s.example.com:1080#s5",
    "http": "http://u:p@p.example.com:8080#plain",
    "https": "https://u:p@p.example.com#ht",
    "wireguard": "wireguard://" + KEY32 + "@w.example.com:51820?publickey=" + KEY32 +
                 "&address=10.0.0.2,fd00::2&reserved=1,2,3&mtu=1420#wg",
}
STATUS = "STATUS=↑:1.5GB,↓:20.3GB,TOT:100GB;Expires:2026-03-01\nREMARKS=我的机场\n"

CLASH = """port: 7890
mode: rule
base: &base {server: a.example.com, port: 443}
proxies:
  - {name: ss1, type: ss, server: 1.2.3.4, port: "8388", cipher: aes-128-gcm, password: "0123"}
  - name: vm1
    type: vmess
    server: v.example.com
    port: 443
    uuid: %s
    alterId: 0
    cipher: auto
    network: ws
    tls: true
    ws-opts: {path: /ws, headers: {Host: h.example.com}}
  - {name: tr, type: trojan, server: t.example.com, port: 443, password: pw, sni: t.example.com, skip-cert-verify: true}
  - {name: hy, type: hysteria2, server: h.example.com, port: 443, password: pw, obfs: salamander, obfs-password: o}
  - {name: vl, type: vless, server: r.example.com, port: 443, uuid: %s, tls: true, network: grpc,
     grpc-opts: {grpc-service-name: g}, reality-opts: {public-key: abc, short-id: "12"}, client-fingerprint: chrome}
  - {name: tu, type: tuic, server: tu.example.com, port: 443, uuid: %s, password: pw, alpn: [h3]}
  - {name: wg, type: wireguard, server: w.example.com, port: 51820, private-key: a, public-key: b, ip: 10.0.0.2}
  - {name: old, type: ssr, server: r.example.com, port: 1}
  - {<<: *base, name: merged, type: trojan, password: pw}
proxy-groups:
  - {name: PROXY, type: select, proxies: [ss1, vm1, tr]}
proxy-providers:
  p1: {type: http, url: "https://example.com/p", interval: 3600}
rules:
  - DOMAIN-SUFFIX,example.com,PROXY
  - MATCH,DIRECT
""" % (UUID, UUID, UUID)

SINGBOX = json.dumps({"log": {"level": "info"}, "outbounds": [
    {"type": "direct", "tag": "DIRECT"},
    {"type": "selector", "tag": "proxy", "outbounds": ["t1", "s1"]},
    {"type": "trojan", "tag": "t1", "server": "t.example.com", "server_port": 443, "password": "pw",
     "tls": {"enabled": True, "server_name": "t.example.com"}},
    {"type": "shadowsocks", "tag": "s1", "server": "1.2.3.4", "server_port": 8388, "method": "aes-256-gcm",
     "password": "pw"},
    {"type": "vless", "tag": "v1", "server": "v.example.com", "server_port": 443, "uuid": UUID,
     "transport": {"type": "ws", "path": "/ws"}},
    {"type": "teleport", "tag": "odd", "server": "x", "server_port": 1}]}, indent=2)

SIP008 = json.dumps({"version": 1, "servers": [
    {"id": "1", "remarks": "s1", "server": "s.example.com", "server_port": 8388, "password": "pw",
     "method": "aes-128-gcm"},
    {"id": "2", "remarks": "s2", "server": "s.example.com", "server_port": 8389, "password": "pw",
     "method": "chacha20-ietf-poly1305", "plugin": "obfs-local", "plugin_opts": "obfs=http;obfs-host=x.com"}]})


def bodies(folder):
    plain = "\n".join(LINKS.values()) + "\n"
    write(folder, "links_every_scheme", plain)
    write(folder, "links_base64", base64.encodebytes(plain.encode()).decode())
    write(folder, "links_base64_urlsafe_unpadded", base64.urlsafe_b64encode(plain.encode()).decode().rstrip("="))
    write(folder, "links_with_status", STATUS + "\r\n".join(list(LINKS.values())[:4]) + "\r\n")
    write(folder, "links_comments_and_junk", "# 订阅\n// note\n\nfoo://x\n" + LINKS["trojan"] + "\nnot a link\n")
    for name, link in LINKS.items():
        write(folder, "link_" + name, link + "\n")
    write(folder, "sip008", SIP008)
    write(folder, "sip008_base64", b64(SIP008))
    write(folder, "clash_yaml", CLASH)
    write(folder, "clash_yaml_base64", b64(CLASH))
    write(folder, "singbox_json", SINGBOX)
    write(folder, "utf8_bom_links", "\ufeff" + LINKS["ss"] + "\n")
    # Forms providers publish: ss Base64 with "%3D" padding or "/", Base64 of text with a byte-order
    # mark, and the line ends and blanks App splits at.
    write(folder, "links_ss_padding_escaped", "ss://YWVzLTI1Ni1nY206cGFzczE%3D@1.2.3.4:8388#pad\n")
    write(folder, "links_ss_base64_slash", "ss://YWVzLTEyOC1nY206cHc/Pg==@1.2.3.4:8388/?plugin=obfs-local#slash\n")
    write(folder, "links_base64_bom", b64("\ufeff" + LINKS["ss"] + "\n" + LINKS["trojan"] + "\n"))
    write(folder, "links_unicode_line_ends",
          "\u00a0" + "\u2028".join([LINKS["ss"], LINKS["trojan"]]) + "\u0085" + LINKS["vless"] + "\v" +
          LINKS["hy2"] + "\f\u3000" + LINKS["tuic"] + "\u2029")
    # Inputs that once brought the engine down.
    write(folder, "found_hy2_port_list_of_commas", "hy2://p@h:,")
    write(folder, "found_hy2_port_list_of_commas_base64", b64("hy2://p@h:,"))
    write(folder, "found_yaml_self_alias", "proxies: &a [*a]")
    write(folder, "found_yaml_self_alias_map", "&a {b: *a}")
    write(folder, "found_json_deep", '{"proxies":[],"providers":' + "[" * 70000)
    write(folder, "found_json_number_overflow", '{"proxies":[{"name":"a","type":"ss","port":1e999}]}')


def engine_answers(folder):
    outbounds = [
        {"type": "shadowsocks", "name": "HK 01", "server": "1.2.3.4", "server_port": 8388, "method": "aes-256-gcm",
         "password": "pw"},
        {"type": "vmess", "name": "香港 01", "server": "v.example.com", "server_port": 443, "uuid": UUID},
        {"type": "trojan", "name": "HK 01", "server": "t.example.com", "server_port": 443, "password": "pw"},
        {"type": "direct", "name": "DIRECT"},
        {"type": "shadowsocks", "name": "剩余流量：1 GB", "server": "1.1.1.1", "server_port": 1, "method": "none"},
    ]
    write(folder, "outbounds", json.dumps(outbounds, ensure_ascii=False))
    write(folder, "links_and_outbounds", "\n".join(LINKS.values()) + "\0" + json.dumps(outbounds, ensure_ascii=False))
    answer = {"config": {"outbounds": outbounds, "proxy-providers": {"p1": {"type": "http"}}},
              "warnings": [{"code": "import.node.type_out_of_scope", "path": "proxies/old", "severity": "warning",
                            "behavior": "skip", "message": "不支持", "source": "proxies"},
                           {"code": "import.node.decode_failed", "path": "proxies/HK 01", "severity": "warning",
                            "behavior": "skip", "message": "缺少 server", "source": "proxies"}]}
    write(folder, "import_answer", json.dumps(answer, ensure_ascii=False))
    write(folder, "import_answer_empty", '{"config":{"outbounds":[]},"warnings":[]}')
    write(folder, "urltest_lines", '{"node":"HK 01","delay":123}\n{"node":"香港 01","delay":45.5}\n'
                                   '{"node":"x","delay":-1,"error":"timeout"}\n{"done":true,"total":3,"timeout":false}\n')
    write(folder, "ntp_ok", '{"ok":true,"seconds":0.532,"server":"127.0.0.1:123"}')
    write(folder, "ntp_failed", '{"ok":false,"error":"timeout"}')
    write(folder, "version", "movaro-core version 1.19.2\nrevision: 3af09c1d\n")
    write(folder, "number_overflow", '{"config":{"outbounds":[{"mtu":1e999}]}}')
    write(folder, "nested", "[" * 300 + "]" * 300)


def headers(folder):
    write(folder, "full_headers",
          "subscription-userinfo: upload=1234; download=5678901234; total=107374182400; expire=1767225600\n"
          "profile-title: base64:5oiR55qE5py65Zy6\n"
          "content-disposition: attachment; filename*=UTF-8''%E6%88%91%E7%9A%84.yaml\n"
          "profile-update-interval: 24\n")
    write(folder, "userinfo_ms", "subscription-userinfo: upload=0;download=0;total=0;expire=1767225600000\n")
    write(folder, "userinfo_floats", "subscription-userinfo: upload=1.5e3; download=2E9; total=1e12; expire=0")
    write(folder, "disposition_plain", "content-disposition: inline; filename=\"clash config.yaml\"\n"
                                       "profile-title: My Airport\n")
    write(folder, "disposition_latin1", "content-disposition: attachment; filename*=iso-8859-1'en'%A3%20rates.txt")
    write(folder, "generic_title", "profile-title: Clash\nprofile-update-interval: 0\n")
    write(folder, "status_body", STATUS)
    write(folder, "status_base64", b64(STATUS + LINKS["ss"] + "\n"))


def import_links(folder):
    sub = "https://sub.example.com/api/v1/client/subscribe?token=abc123"
    from urllib.parse import quote
    for name, text in {
        "movaro_import": "movaro://import?url=" + quote(sub, safe=""),
        "clash_install": "clash://install-config?url=" + quote(sub, safe="") + "&name=Air",
        "singbox_profile": "sing-box://import-remote-profile?url=" + quote(sub, safe="") + "#Air",
        "double_encoded": "movaro://import?url=" + quote(quote(sub, safe=""), safe=""),
        "missing_url": "movaro://import?name=x",
        "unknown_scheme": "foo://bar",
        "plain_https": sub,
        "plain_http_port": "http://sub.example.com:8080/s",
        "idn_host": "https://例子.测试/订阅?token=1",
        "ipv6_host": "https://[2001:db8::1]:8443/s",
        "user_info": "https://user:pw@sub.example.com/s",
        "port_overflow": "https://sub.example.com:99999999999/s",
        "overlong_label": "https://" + "例" * 70 + ".example/s",
        "share_link": LINKS["vless"],
        "share_link_vmess": LINKS["vmess"],
        "share_link_no_fragment": "trojan://pw@t.example.com:443",
    }.items():
        write(folder, name, text)


def manifests(folder):
    payload = {"schema": 1, "published_at": "2025-03-01T08:00:00Z",
               "manifest_urls": ["https://updates.example.test/manifest.json"],
               "platforms": {
                   "macos": {"version": "1.2.0", "build": 7, "min_build": 2, "rollout": 50, "size": 1000,
                             "sha256": "a" * 64, "urls": ["https://dl.example.test/a.zip"],
                             "notes": {"en": "Fixes.", "zh-Hans": "修复。"}},
                   "windows": {"version": "1.2.0", "build": 7, "size": 1, "sha256": "b" * 64, "urls": []},
                   "ios": {"version": "1.2.0", "build": 7, "store_url": "https://apps.example.test/app",
                           "rollout": 100}}}
    text = json.dumps(payload, ensure_ascii=False)
    write(folder, "payload", text)
    write(folder, "payload_minimal", '{"published_at":"2025-03-01T08:00:00Z","platforms":{}}')
    write(folder, "payload_newer_schema", '{"schema":2,"published_at":"2025-03-01T08:00:00Z","platforms":{}}')
    write(folder, "payload_fraction", '{"schema":1,"published_at":"2025-03-01T08:00:00.250Z","platforms":{}}')
    write(folder, "envelope_unknown_key", json.dumps({"payload": base64.b64encode(text.encode()).decode(),
                                                      "sig": base64.b64encode(b"\0" * 64).decode(), "kid": "other"}))
    write(folder, "envelope_number_overflow",
          '{"payload":"' + base64.b64encode(text.encode()).decode() + '","sig":"","kid":"movaro-fuzz-1","n":1e999}')
    write(folder, "payload_number_overflow", '{"schema":1e999,"published_at":"2025-03-01T08:00:00Z","platforms":{}}')


def state_files(folder):
    state = {"schemaVersion": 1, "subscriptions": [{
        "id": "ID-1", "url": "https://a.example/sub",
        "nodes": [{"tag": "HK 01", "displayName": "香港 01", "rawLink": "vmess://x"},
                  {"tag": "JP", "displayName": "日本"}],
        "outboundsJson": '[{"type":"vmess","tag":"HK 01"}]',
        "userInfo": {"upload": 1, "download": 2, "total": 9223372036854775807, "expire": None, "expireNever": True},
        "userInfoFetchedAt": 1700000000123,
        "profile": {"title": "Title", "updateIntervalHours": 12},
        "statusInfo": {"upload": None, "download": 5, "total": 10, "remaining": 3, "expire": "2026-02-28",
                       "remarksTitle": "R"},
        "customName": "Mine", "customNameSource": "edited", "lastRefreshedAt": 1, "autoUpdate": False,
        "frequencyHours": 48}],
        "selectedTag": "HK 01",
        "userRules": [{"id": "r1", "domain": "*.a.example", "action": "direct"},
                      {"id": "r2", "domain": "", "action": "proxy"}],
        "subscriptionFetchRevision": -7}
    write(folder, "plain_state", b"\x01" + json.dumps(state, ensure_ascii=False).encode())
    write(folder, "plain_empty_object", b"\x01{}")
    write(folder, "plain_newer_schema", b'\x01{"schemaVersion":9,"subscriptions":[]}')
    write(folder, "plain_not_object", b"\x01[1,2]")
    key = b"state-key-v1"
    header = b"MVST" + bytes([1, len(key)]) + key
    write(folder, "file_header_only", b"\x00" + header)
    write(folder, "file_sealed_elsewhere", b"\x00" + header + b"\x01" * 12 + b"ciphertext" + b"\0" * 16)
    write(folder, "file_bad_magic", b"\x00MVSX\x01\x01k")


def preferences(folder):
    prefs = {"movaro.theme": "system", "movaro.mode": "smart", "movaro.ruleSource": "builtin",
             "movaro.automaticSelection": True, "movaro.autoConnect": False, "movaro.launchAtLogin": True,
             "movaro.keepRunningOnClose": True, "movaro.connectionMethod": "tun",
             "movaro.autoSelectFastestOnLaunch": False, "movaro.network.allowLocalNetwork": True,
             "movaro.language": "zh-Hant", "movaro.notifications.enabled": True,
             "other.count": 42, "other.big": 18446744073709551615, "other.ratio": 0.5,
             "other.list": ["a", "b"], "other.map": {"k": "v"}}
    write(folder, "preferences", json.dumps(prefs, indent=2, ensure_ascii=False) + "\n")
    write(folder, "wrong_types", '{"movaro.theme": true, "movaro.autoConnect": "true", "movaro.mode": 1}')
    write(folder, "empty", "")
    write(folder, "not_object", "[]")


def core_texts(folder):
    with open(os.path.join(root, "app/l10n/catalogue/zh.json"), encoding="utf-8") as f:
        catalogue = json.load(f)
    import re
    rows = [v for k, v in catalogue["texts"].items() if k.startswith("core") and isinstance(v, str)]
    for i, row in enumerate(rows[:80]):
        filled = re.sub(r"\{(\w+)\}", lambda m: "香港 01" if not m.group(1).startswith("reason") else "请求超时", row)
        write(folder, "row_%02d" % i, filled)
    write(folder, "composite", "订阅解析失败：无法连接订阅服务器：请求超时 · 超时\n详情：未知原因")
    write(folder, "sentences", "操作没有完成，请稍后重试。" * 20 + "未知原因")
    write(folder, "found_nested_reasons", "订阅解析失败：" * 2000 + "未知原因")


def cbor_head(major, value):
    if value < 24:
        return bytes([major << 5 | value])
    if value < 256:
        return bytes([major << 5 | 24, value])
    if value < 65536:
        return bytes([major << 5 | 25]) + struct.pack(">H", value)
    if value < 2 ** 32:
        return bytes([major << 5 | 26]) + struct.pack(">I", value)
    return bytes([major << 5 | 27]) + struct.pack(">Q", value)


def cbor(value):
    if value is None:
        return b"\xf6"
    if value is True:
        return b"\xf5"
    if value is False:
        return b"\xf4"
    if isinstance(value, int):
        return cbor_head(0, value) if value >= 0 else cbor_head(1, -1 - value)
    if isinstance(value, float):
        return b"\xfb" + struct.pack(">d", value)
    if isinstance(value, bytes):
        return cbor_head(2, len(value)) + value
    if isinstance(value, str):
        data = value.encode()
        return cbor_head(3, len(data)) + data
    if isinstance(value, list):
        return cbor_head(4, len(value)) + b"".join(cbor(v) for v in value)
    if isinstance(value, dict):
        return cbor_head(5, len(value)) + b"".join(cbor(k) + cbor(v) for k, v in value.items())
    raise TypeError(value)


def channel_messages(folder):
    status = {"state": "connected", "since": 1700000000123, "node": "香港 01", "rx": 2 ** 40, "ratio": 0.25,
              "tags": ["a", "b"], "icon": b"\x89PNG", "none": None, "ok": True}
    write(folder, "call_status", cbor(["bridge.status", status]))
    write(folder, "call_no_arguments", cbor(["bridge.stop", None]))
    write(folder, "success", cbor([0, status]))
    write(folder, "error", cbor([1, "helper_unreachable", "助手没有响应", {"errno": -111}]))
    write(folder, "not_implemented", cbor([2]))
    write(folder, "end_of_stream", cbor([3]))
    write(folder, "event", cbor([0, {"event": "phase", "phase": "starting"}]))
    write(folder, "negative_and_large", cbor([0, [-1, -2 ** 63, 2 ** 63 - 1, 2 ** 64 - 1, -0.0, 1e308]]))
    write(folder, "deep", b"\x81" * 300 + b"\xf6")
    write(folder, "empty", b"")


def helper_requests(folder):
    config = {"log": {"level": "info"}, "inbounds": [{"type": "tun", "tag": "tun-in"}],
              "outbounds": [{"type": "direct", "tag": "direct"}], "experimental": {"clash_api": {}},
              "dns": {"servers": [{"tag": "remote", "address": "tls://8.8.8.8"}]},
              "route": {"rules": [{"domain_suffix": ["example.com"], "outbound": "direct"}]}}
    write(folder, "start", json.dumps({"cmd": "start", "config": json.dumps(config), "arg": "tun"}))
    write(folder, "status", '{"cmd":"status"}\n')
    write(folder, "stop", '{"CMD":"stop","Arg":""}')
    write(folder, "config_only", json.dumps(config))
    write(folder, "fast_config", json.dumps({"mode": "fast", "outbounds": [{"type": "direct", "tag": "d"}],
                                             "proxy_providers": {"p": {"path": "/etc/passwd"}}}))
    write(folder, "deep", '{"cmd":"start","config":' + "[" * 300 + "]" * 300 + "}")
    write(folder, "not_json", "GET / HTTP/1.1\r\n\r\n")


bodies("app/fuzz/corpus/subscription_body")
bodies("standin/core/fuzz/corpus/parse_subscription")
bodies("standin/core/fuzz/corpus/import_config")
engine_answers("app/fuzz/corpus/engine_answers")
headers("app/fuzz/corpus/subscription_headers")
import_links("app/fuzz/corpus/import_links")
manifests("app/fuzz/corpus/update_manifest")
state_files("app/fuzz/corpus/state_file")
preferences("app/fuzz/corpus/preferences_file")
core_texts("app/fuzz/corpus/core_texts")
channel_messages("channels/fuzz/corpus")
helper_requests("helper/fuzz/corpus")
