#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace movaro::standin {

// One share link read into an engine outbound, or the reason it was not understood. Reasons
// never quote the link: links carry passwords and keys.
struct ShareLinkResult {
  std::optional<nlohmann::ordered_json> outbound;
  std::string reason;
};

ShareLinkResult parseShareLink(std::string_view link);

// The SIP008 server object of a Shadowsocks online configuration, read like an ss link.
ShareLinkResult parseSip008Server(const nlohmann::json& server);

// Node types that the stand-in engine can run (the type words of its outbounds).
bool isSupportedNodeType(std::string_view type);

// Shadowsocks methods the engine knows, and the key check of the 2022 ones.
bool isKnownShadowsocksMethod(std::string_view method);
// Empty when the password fits the method, else the reason.
std::string checkShadowsocksPassword(std::string_view method, std::string_view password);

}  // namespace movaro::standin
