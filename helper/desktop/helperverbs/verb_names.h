#pragma once

#include <string_view>

// The verbs of the helper's socket protocol, named once for the dispatch and the relay.
namespace movaro::helper::verb {

inline constexpr std::string_view start = "start";
inline constexpr std::string_view stop = "stop";
inline constexpr std::string_view status = "status";
inline constexpr std::string_view version = "version";
inline constexpr std::string_view clearProxy = "clearProxy";
// Relayed to the engine's controller.
inline constexpr std::string_view setMode = "setMode";
inline constexpr std::string_view unfixNode = "unfixNode";
inline constexpr std::string_view switchNode = "switchNode";
inline constexpr std::string_view stats = "stats";
inline constexpr std::string_view delays = "delays";
inline constexpr std::string_view exitIP = "exitIP";
inline constexpr std::string_view urltest = "urltest";
inline constexpr std::string_view urltestCancel = "urltestCancel";
inline constexpr std::string_view currentProxy = "currentProxy";

}  // namespace movaro::helper::verb
