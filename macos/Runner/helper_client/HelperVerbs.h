#pragma once

// The verbs Movaro sends on the helper's command socket, named once.
namespace movaro::runner::helper_verb {

inline constexpr char status[] = "status";
inline constexpr char start[] = "start";
inline constexpr char stop[] = "stop";
inline constexpr char version[] = "version";
inline constexpr char stats[] = "stats";
inline constexpr char delays[] = "delays";
inline constexpr char currentProxy[] = "currentProxy";
inline constexpr char switchNode[] = "switchNode";
inline constexpr char setMode[] = "setMode";
inline constexpr char urltest[] = "urltest";
inline constexpr char urltestCancel[] = "urltestCancel";

}  // namespace movaro::runner::helper_verb
