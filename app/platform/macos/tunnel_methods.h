/*
 * Gives each tunnel channel method its wire name as a constant, so callers and answering handlers
 * spell the same method the same way. A mistyped constant fails to compile, where a mistyped
 * string literal would only go unmatched at run time. Being inline constexpr char arrays, they
 * have one definition across all translation units that include this header.
 */
#pragma once

// The methods of the tunnel channel bridge/vpn, named once for App's calls and Movaro's answers.
namespace movaro::tunnel_method {

inline constexpr char prepare[] = "prepare";
inline constexpr char start[] = "start";
inline constexpr char stop[] = "stop";
inline constexpr char abortStart[] = "abortStart";
inline constexpr char statusReport[] = "statusReport";
inline constexpr char switchNode[] = "switchNode";
inline constexpr char setMode[] = "setMode";
inline constexpr char stats[] = "stats";
inline constexpr char urltest[] = "urltest";
inline constexpr char urltestCancel[] = "urltestCancel";
inline constexpr char delays[] = "delays";
inline constexpr char neLog[] = "neLog";
inline constexpr char environmentReport[] = "environmentReport";
inline constexpr char helperProbe[] = "helperProbe";
inline constexpr char physicalProbe[] = "physicalProbe";
inline constexpr char detectNetworkConflicts[] = "detectNetworkConflicts";
inline constexpr char currentNetwork[] = "currentNetwork";
inline constexpr char directories[] = "directories";
inline constexpr char corePath[] = "corePath";
inline constexpr char appVersion[] = "appVersion";
inline constexpr char readCrashLog[] = "readCrashLog";

}  // namespace movaro::tunnel_method
