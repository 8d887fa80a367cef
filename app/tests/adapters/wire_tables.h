#pragma once

#include <string>
#include <vector>

#include "channels/value.h"
#include "scripted_peer.h"

namespace movaro::test_support {

// One row of a channel's wire table: a call as App makes it and a good native answer. The rows
// are plain data, so that the native servers can be replayed against them.
struct WireRow {
  std::string channel;
  std::string method;
  channels::Value arguments;
  channels::Value answer;
};

std::vector<WireRow> vpnWireTable();
std::vector<WireRow> secureWireTable();
std::vector<WireRow> trayWireTable();
std::vector<WireRow> notifyWireTable();
// The events the native side sends on bridge/events.
std::vector<channels::Value> eventsWireTable();
// Calls the native side makes on bridge/tray: method and argument.
std::vector<std::pair<std::string, channels::Value>> trayNativeCalls();

// Scripts every row's good answer.
void scriptGood(ScriptedPeer& peer, const std::vector<WireRow>& rows);

// Answers no adapter can read as a good one: wrong types, null, not implemented, channel errors
// with every code the native side uses, undecodable bytes. Never-answers are tested apart.
std::vector<PeerAnswer> badAnswers();
// The channel error codes of the native side.
std::vector<std::string> nativeErrorCodes();

}  // namespace movaro::test_support
