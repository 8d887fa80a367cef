/*
 * Builds demo subscription data: nodes spread over eight regions by their share, each with a
 * protocol link to a loopback port, plus the base64 subscription body, provider headers and a
 * traffic curve. demoNodes and manyNodes name the nodes and call linkOf for their links, and
 * subscriptionBody encodes those links. advanceTraffic takes and returns running totals, so a
 * caller can step it repeatedly.
 */
#include "demo_catalogue.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace movaro::sandbox {

namespace {

// One region: a code, a flag and a place used to build node names, and its share; the shares in
// kRegions add up to 20.
struct Region {
  const char* code;
  const char* flag;
  const char* place;
  int share;  // nodes of the twenty
};

// Twenty nodes over eight regions, most where most providers have them.
constexpr std::array<Region, 8> kRegions{{
    {"HK", "🇭🇰", "香港", 4},
    {"JP", "🇯🇵", "日本 东京", 4},
    {"US", "🇺🇸", "美国 洛杉矶", 4},
    {"SG", "🇸🇬", "新加坡", 3},
    {"TW", "🇹🇼", "台湾", 2},
    {"KR", "🇰🇷", "韩国 首尔", 1},
    {"GB", "🇬🇧", "英国 伦敦", 1},
    {"DE", "🇩🇪", "德国 法兰克福", 1},
}};

constexpr const char* kHost = "127.0.0.1";

// Keeps letters, digits and -._~ as they are and writes every other byte, including each UTF-8
// byte of a name, as %XX; a space becomes %20.
std::string percentEncoded(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// A fixed, valid UUID per node, so that links stay the same from run to run.
std::string uuidOf(int serial) {
  char text[40];
  // The serial fills the last twelve hex digits, so serial 5 ends in 000000000005.
  std::snprintf(text, sizeof text, "6f1c2d3e-4a5b-4c6d-8e7f-%012x", serial);
  return text;
}

// The four kinds in turn: each one's link in the form providers use.
std::string linkOf(int serial, const std::string& name, int port) {
  const std::string where = std::string(kHost) + ":" + std::to_string(port);
  // Serials 0, 1, 2 and 3 give ss, vmess, vless and trojan links, and then the cycle repeats.
  switch (serial % 4) {
    case 0:
      return "ss://" + base64("chacha20-ietf-poly1305:demo-" + std::to_string(serial)) + "@" + where + "#" +
             percentEncoded(name);
    case 1: {
      const nlohmann::ordered_json vmess{{"v", "2"},   {"ps", name},  {"add", kHost},
                                         {"port", std::to_string(port)}, {"id", uuidOf(serial)},
                                         {"aid", "0"}, {"net", "tcp"}, {"type", "none"}, {"tls", ""}};
      return "vmess://" + base64(vmess.dump());
    }
    case 2:
      return "vless://" + uuidOf(serial) + "@" + where + "?encryption=none&security=tls&sni=localhost&type=tcp#" +
             percentEncoded(name);
    default:
      return "trojan://demo-" + std::to_string(serial) + "@" + where + "?sni=localhost#" + percentEncoded(name);
  }
}

std::string numbered(int n, int width) {
  // Pads with leading zeros up to width and leaves a longer number whole: numbered(7, 2) is "07"
  // and numbered(123, 2) is "123".
  std::string digits = std::to_string(n);
  while (static_cast<int>(digits.size()) < width) digits.insert(digits.begin(), '0');
  return digits;
}

}  // namespace

std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each full three-byte group becomes four characters, and a last one or two bytes are padded
  // with '='; for example, "ab" gives "YWI=".
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::vector<DemoNode> demoNodes(const std::vector<int>& ports) {
  std::vector<DemoNode> nodes;
  int serial = 0;
  // Makes one node per port: the region sweep repeats until every port has a node, and serial
  // keeps counting so the link kinds keep rotating. No ports gives no nodes.
  while (nodes.size() < ports.size()) {
    for (const Region& region : kRegions) {
      for (int i = 1; i <= region.share && nodes.size() < ports.size(); ++i) {
        const std::string name = std::string(region.flag) + " " + region.place + " " + numbered(i, 2);
        nodes.push_back({name, region.code, linkOf(serial, name, ports[nodes.size()])});
        ++serial;
      }
    }
  }
  return nodes;
}

std::vector<DemoNode> manyNodes(int count, const std::vector<int>& ports) {
  std::vector<DemoNode> nodes;
  // Without ports, the modulo below would divide by zero.
  if (ports.empty()) return nodes;
  nodes.reserve(static_cast<size_t>(count));
  std::array<int, kRegions.size()> numbers{};
  for (int serial = 0; serial < count; ++serial) {
    // Regions in proportion to their share of the twenty.
    size_t r = 0;
    // Slots 0-3 are HK, 4-7 JP, 8-11 US, 12-14 SG and 15-16 TW, then one each for KR, GB and DE;
    // for example, serial 13 lands on SG.
    int slot = serial % 20;
    while (slot >= kRegions[r].share) slot -= kRegions[r++].share;
    const Region& region = kRegions[r];
    const std::string name = std::string(region.flag) + " " + region.place + " " + numbered(++numbers[r], 4);
    // Each region numbers its own nodes from 0001, and the ports are reused in turn when count
    // exceeds their number.
    nodes.push_back({name, region.code, linkOf(serial, name, ports[static_cast<size_t>(serial) % ports.size()])});
  }
  return nodes;
}

std::vector<DemoNode> refusingNodes(int port) {
  const std::string name = "🇸🇬 新加坡 拒绝连接";
  return {{name, "SG", linkOf(0, name, port)}};
}

std::string subscriptionBody(const std::vector<DemoNode>& nodes) {
  std::string lines;
  for (const auto& node : nodes) lines += node.link + "\n";
  // Every link ends with a newline, the last one included, before the whole list is encoded.
  return base64(lines);
}

Headers providerHeaders(const std::string& title, std::chrono::system_clock::time_point now,
                        std::chrono::hours expiresIn) {
  constexpr long long kGiB = 1024LL * 1024 * 1024;
  const long long expire =
      std::chrono::duration_cast<std::chrono::seconds>((now + expiresIn).time_since_epoch()).count();
  // Reports 1.5 GiB up, 37 GiB down and 200 GiB in total, given in bytes, with the expiry as Unix
  // seconds of now plus expiresIn.
  return {
      {"subscription-userinfo", "upload=" + std::to_string(3 * kGiB / 2) + "; download=" + std::to_string(37 * kGiB) +
                                    "; total=" + std::to_string(200 * kGiB) + "; expire=" + std::to_string(expire)},
      {"profile-title", "base64:" + base64(title)},
      {"profile-update-interval", "24"},
  };
}

TrafficTotals advanceTraffic(TrafficTotals totals, double now, double step) {
  // wave stays between 0 and 1, so down grows by 150e3 to 2.55e6 per unit of step and up by 20e3
  // to 280e3, moving opposite to down; at now = 0, wave is 0.5.
  const double wave = 0.5 + 0.5 * std::sin(now * 2 * M_PI / 60) * std::cos(now * 2 * M_PI / 7);
  totals.down += step * (150e3 + 2.4e6 * wave);
  totals.up += step * (20e3 + 260e3 * (1 - wave));
  return totals;
}

}  // namespace movaro::sandbox
